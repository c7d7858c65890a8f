// test-label: render
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/base/test_support.h"
#include "core/render/override.h"
#include "core/render/yaml_merge.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::render {
namespace {

using test_support::en;
using test_support::zh;

using namespace std::chrono_literals;

// Answers a fixed outcome and records what it was asked to run.
class FakeRunner : public ScriptRunner {
 public:
  // Unless a test sets it, the runner succeeds with empty output, which the parser answers as
  // WorkerFailed because there is no result line.
  std::expected<std::string, ScriptError> outcome = std::string();
  // The recording fields are mutable because run() is const in the interface.
  mutable int calls = 0;
  mutable std::string last_script;
  mutable Deadline last_kill_at{};

  // The configuration parameter has no name because it is not recorded; tests see only the script,
  // the deadline and the number of calls.
  std::expected<std::string, ScriptError> run(std::string_view script, std::string_view,
                                              Deadline kill_at) const override {
    ++calls;
    last_script = std::string(script);
    last_kill_at = kill_at;
    return outcome;
  }
};

// The leading line feed puts the marker at the start of a line whatever comes before it, so two of
// these can be joined to make output with two result lines.
std::string result_line(std::string_view json) { return "\nVELMORAN_SCRIPT_RESULT " + std::string(json) + "\n"; }

// Runs overrides against the fake runner on a clock that stands still at 100 s, and gives back
// failures as text so that tests can compare strings.
struct Fixture : ::testing::Test {
  FakeRunner runner;
  Deadline now = Deadline{} + 100s;
  // env keeps a reference to runner, which is declared above it and so outlives it. The lambda
  // reads now at each call, so a test that changes the field moves the clock.
  RenderEnv env{runner, [this] { return now; }};
  // The language the failures are shown in.
  Language language = Language::English;

  std::expected<std::string, std::string> shown(Result<std::string> r) const {
    // The language is looked up at this point, so a test can switch it between two calls.
    if (!r) return std::unexpected(r.error().in(language));
    return std::move(*r);
  }
  std::expected<std::string, std::string> merge(std::string_view config, std::string_view patch) {
    // The deadline lies 5 s ahead of a clock that does not move, so it cannot pass during the
    // call.
    return shown(apply_override(OverrideKind::Merge, patch, config, now + 5s, env));
  }
  std::expected<std::string, std::string> script(std::string_view config = "a: 1\n", std::string_view source = "x") {
    return shown(apply_override(OverrideKind::Script, source, config, now + 5s, env));
  }
};

TEST_F(Fixture, MergeRulesPerKeyForm) {
  struct Case {
    const char* config;
    const char* patch;
    const char* expected;
  };
  // The expected text is compared whole, which also fixes the order of keys. The plus sign never
  // reaches the result: "+rules" with no rules present adds a plain "rules" at the end. A null
  // patch value adds no item, but the existing single value X still becomes a list of one. When
  // only one side is a mapping there is nothing to merge and the patch's value replaces the old
  // one.
  const Case cases[] = {
      // "+key" puts the patch's items first; a single value counts as one item.
      {"rules: [B, C]\n", "+rules: [A]\n", "rules:\n  - A\n  - B\n  - C\n"},
      {"rules: [B, C]\n", "+rules: A\n", "rules:\n  - A\n  - B\n  - C\n"},
      {"mode: rule\n", "+rules: [A]\n", "mode: rule\nrules:\n  - A\n"},
      {"proxies: X\n", "+proxies: null\n", "proxies:\n  - X\n"},
      // A plain key replaces, lists included.
      {"rules: [B, C]\nmode: rule\n", "rules: [A]\n", "rules:\n  - A\nmode: rule\n"},
      // Mappings merge key by key; existing keys keep their place, new ones go last.
      {"dns:\n  enable: false\n  ipv6: true\nport: 1\n", "dns: {enable: true, listen: x}\nlog: info\n",
       "dns:\n  enable: true\n  ipv6: true\n  listen: x\nport: 1\nlog: info\n"},
      {"dns:\n  enable: false\n", "dns: 5\n", "dns: 5\n"},
      {"dns: off\n", "dns: {enable: true}\n", "dns:\n  enable: true\n"},
      // Nested "+key" works inside a merged mapping.
      {"dns:\n  nameserver: [b]\n", "dns:\n  +nameserver: [a]\n", "dns:\n  nameserver:\n    - a\n    - b\n"},
  };
  for (const auto& c : cases) {
    auto r = merge(c.config, c.patch);
    ASSERT_TRUE(r.has_value()) << c.patch << r.error();
    EXPECT_EQ(*r, c.expected) << "config: " << c.config << "patch: " << c.patch;
  }
}

TEST_F(Fixture, EmptyMergeRewritesTextAsYaml) {
  // All three forms read as a null document, which takes the path that skips the merge but still
  // writes the configuration anew.
  for (const char* patch : {"", "# only a comment\n", "~\n"}) {
    // The configuration is JSON, which the YAML reader accepts as flow style, so the block style
    // of the answer proves that the text was rewritten and not passed through.
    auto r = merge(R"({"outbounds": [{"tag": "a"}], "log": {"level": "info"}})", patch);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "outbounds:\n  - tag: a\nlog:\n  level: info\n");
  }
}

TEST_F(Fixture, MergeRefusals) {
  // A list and a single number are both refused; apart from a mapping, only null is let through.
  EXPECT_EQ(merge("a: 1\n", "- x\n").error(), "Top level of a merge override must be a YAML mapping");
  EXPECT_EQ(merge("a: 1\n", "5\n").error(), "Top level of a merge override must be a YAML mapping");
  language = Language::Chinese;
  EXPECT_EQ(merge("a: 1\n", "x\n").error(), "合并覆写的顶层必须是 YAML 映射");
  language = Language::English;
  // Reader errors pass through unchanged, for the patch and for the configuration.
  const std::string bad = "a: [1\n";
  // The expected message is taken from the reader itself, so this test does not depend on the
  // reader's wording.
  const std::string reader_text = yaml::read(bad).error().text();
  EXPECT_EQ(merge("a: 1\n", bad).error(), reader_text);
  // The patch is valid here, so the merge gets as far as reading the configuration and reports its
  // error.
  EXPECT_EQ(merge(bad, "b: 2\n").error(), reader_text);
}

TEST_F(Fixture, PassedDeadlineTimesOutWithoutWork) {
  for (auto kind : {OverrideKind::Merge, OverrideKind::Script}) {
    // The deadline is exactly now, which already counts as reached. The patch is broken YAML, so
    // reading it would give a reader error in place of the timeout.
    auto r = apply_override(kind, "not: [yaml", "x", now, env);
    EXPECT_EQ(en(r.error()), "Execution timed out (5s); script terminated");
  }
  EXPECT_EQ(runner.calls, 0);
}

TEST_F(Fixture, ScriptInputLimits) {
  // The runner is set to succeed, so the refusals below can only come from the size checks.
  runner.outcome = result_line(R"({"ok":true,"result":"b: 2\n"})");
  EXPECT_EQ(script("a: 1\n", std::string(kMaxScriptBytes + 1, 'x')).error(),
            "Script exceeded execution budget (input/loop/recursion/memory/output limit) and was terminated");
  EXPECT_EQ(script(std::string(kMaxConfigBytes + 1, 'x')).error(),
            "Script exceeded execution budget (input/loop/recursion/memory/output limit) and was terminated");
  // Oversized inputs must be refused before the runner is called.
  EXPECT_EQ(runner.calls, 0);
  // Exactly the limit is still accepted, for the script here and for the configuration next.
  EXPECT_EQ(script("a: 1\n", std::string(kMaxScriptBytes, 'x')).value(), "b: 2\n");
  EXPECT_EQ(script(std::string(kMaxConfigBytes, 'x')).value(), "b: 2\n");
  EXPECT_EQ(runner.calls, 2);
  // The caller's deadline reaches the runner unchanged as the time to kill the worker.
  EXPECT_EQ(runner.last_kill_at, now + 5s);
}

TEST_F(Fixture, ScriptOutcomes) {
  const std::string budget =
      "Script exceeded execution budget (input/loop/recursion/memory/output limit) and was terminated";
  const std::string failed = "Script worker process failed and was not retried in-process";
  struct Case {
    // Either the worker's standard output or a failure reported by the runner itself; both must
    // end in the same user messages.
    std::expected<std::string, ScriptError> worker;
    std::string answer;
    bool ok;
  };
  // Among the malformed outputs, the wrong types for "ok" and "result", a missing "kind", an
  // array, trailing text, two result lines and a byte that is not UTF-8 all end as a worker
  // failure. A negative line is dropped while its message "x" is kept, so the answer has no line
  // prefix. The last row is one byte over the output limit and has no marker either: it must be
  // reported as budget, which proves that the size is checked first.
  const Case cases[] = {
      {result_line(R"({"ok":true,"result":"b: 2\n"})"), "b: 2\n", true},
      {"noise\r\nVELMORAN_SCRIPT_RESULT {\"ok\":true,\"result\":\"c\"}\r\n", "c", true},
      {result_line(R"({"kind":"notobject","ok":false})"), "Script must return an object (main(config) -> config)",
       false},
      {result_line(R"({"kind":"runtime","ok":false})"),
       "JS runtime error: Script execution failed (check syntax or config fields)", false},
      // The script's own words follow on a line of their own, after the line they name; words or a
      // line of another form are left out.
      {result_line(R"({"kind":"runtime","line":3,"message":"TypeError: config.nope is undefined","ok":false})"),
       "JS runtime error: Script execution failed (check syntax or config fields)\n"
       "line 3: TypeError: config.nope is undefined",
       false},
      {result_line(R"({"kind":"runtime","message":"ReferenceError: main is not defined","ok":false})"),
       "JS runtime error: Script execution failed (check syntax or config fields)\n"
       "ReferenceError: main is not defined",
       false},
      {result_line(R"({"kind":"runtime","line":"3","message":5,"ok":false})"),
       "JS runtime error: Script execution failed (check syntax or config fields)", false},
      {result_line(R"({"kind":"runtime","line":-1,"message":"x","ok":false})"),
       "JS runtime error: Script execution failed (check syntax or config fields)\nx", false},
      {result_line(R"({"kind":"json","ok":false})"), "JSON conversion failed: Configuration conversion failed", false},
      {result_line(R"({"kind":"timeout","ok":false})"), "Execution timed out (5s); script terminated", false},
      {result_line(R"({"kind":"budget","ok":false})"), budget, false},
      {result_line(R"({"kind":"worker","ok":false})"), failed, false},
      {result_line(R"({"kind":"other","ok":false})"), failed, false},
      {result_line(R"({"ok":true,"result":5})"), failed, false},
      {result_line(R"({"ok":"yes","result":"x"})"), failed, false},
      {result_line(R"({"ok":false})"), failed, false},
      {result_line(R"([1])"), failed, false},
      {result_line(R"({"ok":true,"result":"x"} trailing)"), failed, false},
      {result_line(R"({"ok":true,"result":"a"})") + result_line(R"({"ok":true,"result":"b"})"), failed, false},
      {"VELMORAN_SCRIPT_RESULT\n", failed, false},  // the marker without its blank
      {"", failed, false},
      {std::string("\nVELMORAN_SCRIPT_RESULT {\"ok\":true,\"result\":\"\xff\"}\n"), failed, false},
      {std::unexpected(ScriptError{ScriptError::Kind::Timeout, {}}), "Execution timed out (5s); script terminated",
       false},
      {std::unexpected(ScriptError{ScriptError::Kind::BudgetExceeded, {}}), budget, false},
      {std::unexpected(ScriptError{ScriptError::Kind::WorkerFailed, {}}), failed, false},
      {std::string(kMaxWorkerOutputBytes + 1, 'x'), budget, false},
  };
  for (const auto& c : cases) {
    runner.outcome = c.worker;
    auto r = script();
    // Must be an assertion, because the next line reads the value or the error according to c.ok,
    // and reading the wrong one is undefined. The label is cut to 80 characters as one row holds
    // over 50 million.
    ASSERT_EQ(r.has_value(), c.ok) << (c.worker ? c.worker->substr(0, 80) : "error");
    EXPECT_EQ(c.ok ? *r : r.error(), c.answer) << (c.worker ? c.worker->substr(0, 80) : "error");
  }
}

TEST_F(Fixture, OversizedResultIsBudget) {
  // The whole line is far below kMaxWorkerOutputBytes, so the limit under test is the one on the
  // decoded result: 8,388,609 characters are refused and 8,388,608 are accepted.
  std::string line =
      "\nVELMORAN_SCRIPT_RESULT {\"ok\":true,\"result\":\"" + std::string(kMaxConfigBytes + 1, 'a') + "\"}\n";
  EXPECT_EQ(parse_script_worker_result(line).error().kind, ScriptError::Kind::BudgetExceeded);
  line = "\nVELMORAN_SCRIPT_RESULT {\"ok\":true,\"result\":\"" + std::string(kMaxConfigBytes, 'a') + "\"}\n";
  EXPECT_EQ(parse_script_worker_result(line).value().size(), kMaxConfigBytes);
}

TEST_F(Fixture, ChineseScriptTexts) {
  language = Language::Chinese;
  runner.outcome = result_line(R"({"kind":"runtime","ok":false})");
  EXPECT_EQ(script().error(), "JS 运行错误：脚本执行失败（请检查语法或配置字段）");
  // The line prefix is translated with the rest, while the exception's words stay as the script
  // gave them.
  runner.outcome = result_line(R"({"kind":"runtime","line":2,"message":"Error: x","ok":false})");
  EXPECT_EQ(script().error(), "JS 运行错误：脚本执行失败（请检查语法或配置字段）\n第 2 行：Error: x");
  runner.outcome = std::unexpected(ScriptError{ScriptError::Kind::Timeout, {}});
  EXPECT_EQ(script().error(), "执行超时（5 秒），脚本已终止");
}

TEST(ScriptRequest, CompactJsonInPieces) {
  std::vector<std::string> pieces;
  // The inputs have 27 and 8 bytes. Escaping the line feeds, quotes and backslash makes them 28
  // and 12, and the keys and punctuation add 25, so the request is 65 bytes long. Each piece is
  // copied, so the test does not rely on the writer's buffer after the call.
  write_script_worker_request("function main(c){return c}\n", "a: \"q\"\\\n",
                              [&](std::string_view p) { pieces.emplace_back(p); });
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, R"({"script":"function main(c){return c}\n","config":"a: \"q\"\\\n"})");
  // The parent sizes its buffer by this: it must be the escaped length, not the raw one.
  EXPECT_EQ(script_worker_request_size("function main(c){return c}\n", "a: \"q\"\\\n"), joined.size());

  // The sink appends, so the pieces of the first request have to be dropped before the second.
  pieces.clear();
  // Far above the piece size of 8,192 bytes, so the request cannot fit in one piece.
  const std::string config(100'000, 'c');
  write_script_worker_request("s", config, [&](std::string_view p) { pieces.emplace_back(p); });
  joined.clear();
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, R"({"script":"s","config":")" + config + "\"}");
  // Only the fact of splitting is fixed, not the number of pieces, which leaves the piece size
  // free to change.
  EXPECT_GT(pieces.size(), 1u);
}

}  // namespace
}  // namespace velmoran::core::render
