// test-label: render
// The real executable in its worker mode: one request on standard input, one result line out; and
// the parent's runner against it and against stand-in workers that misbehave.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/platform/process/process.h"
#include "app/script_worker/runner.h"
#include "app/script_worker/script_worker.h"
#include "core/render/override.h"
#include "core/render/texts.h"

using namespace std::chrono_literals;
using velmoran::app::script_worker::kMaxRequestBytes;
using velmoran::app::script_worker::WorkerProcessRunner;
using velmoran::core::render::ScriptError;
using Kind = velmoran::core::render::ScriptError::Kind;
namespace fs = std::filesystem;

namespace {

const fs::path kExe = fs::path(VELMORAN_BINARY_DIR) / "app/velmoran";
// Only a guard against a hang: a Debug worker near the size limits on a machine loaded many times
// over its cores takes a minute and more, and the tests check what it answers, not how fast.
constexpr auto kHangGuard = 600s;

std::string request(std::string_view script, std::string_view config) {
  nlohmann::json j;
  j["script"] = script;
  j["config"] = config;
  return j.dump();
}

velmoran::platform::ProcessOutcome run_worker(std::string input) {
  velmoran::platform::ProcessSpec spec;
  spec.program = kExe;
  spec.args = {"--script-worker"};
  spec.stdin_data = std::move(input);
  auto r = velmoran::platform::run_process(spec, kHangGuard);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : velmoran::platform::ProcessOutcome{};
}

// The whole standard output of a run that ended with a result line.
std::string line_of(std::string_view object) { return "\nVELMORAN_SCRIPT_RESULT " + std::string(object) + "\n"; }
std::string failure(std::string_view kind) { return line_of(R"({"kind":")" + std::string(kind) + R"(","ok":false})"); }
// A script's own error: its words and the line of the script they name (0: none), as they come.
std::string runtime(std::string_view message, unsigned line = 0) {
  nlohmann::ordered_json j;
  j["kind"] = "runtime";
  if (line > 0) j["line"] = line;
  j["message"] = message;
  j["ok"] = false;
  return line_of(j.dump());
}
std::string success(std::string_view yaml) {
  nlohmann::json j;
  j["ok"] = true;
  j["result"] = yaml;
  return line_of(j.dump());
}

// A run of the real worker whose peak memory (resident set) is known.
struct MeasuredRun {
  int status = -1;  // the exit status, or -1
  std::string out;
  std::uint64_t peak_bytes = 0;
};

MeasuredRun run_measured(const std::string& input) {
  MeasuredRun run;
  auto temp = [](const char* name) {
    std::string path = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    const int fd = ::mkstemp(path.data());
    if (fd >= 0) ::unlink(path.c_str());
    return fd;
  };
  const int in = temp("velmoran-worker-in"), out = temp("velmoran-worker-out");
  EXPECT_TRUE(in >= 0 && out >= 0);
  if (in < 0 || out < 0) return run;
  EXPECT_EQ(::write(in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::lseek(in, 0, SEEK_SET);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::execl(kExe.c_str(), kExe.c_str(), "--script-worker", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  EXPECT_EQ(::wait4(pid, &status, 0, &usage), pid);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.peak_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  ::lseek(out, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<std::size_t>(n));
  ::close(in);
  ::close(out);
  return run;
}

// Whether this process has no child left, reaped or not.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// A stand-in worker: a shell script in a temporary directory.
struct FakeWorker {
  explicit FakeWorker(const std::string& body) {
    dir =
        fs::temp_directory_path() / ("velmoran-fake-worker-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir);
    path = dir / "worker";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  ~FakeWorker() { fs::remove_all(dir); }
  static inline int n = 0;
  fs::path dir, path;
};

}  // namespace

TEST(ScriptWorker, AnswersOneResultLineForEachOutcomeOfAScript) {
  const std::string config = "b: 1\na: {y: 2, x: z}\n";
  // 300 two-byte characters after "Error: a b ": 194 of them fit in 400 bytes.
  std::string cut_words;
  for (int i = 0; i < 194; ++i) cut_words += "\u00e9";
  cut_words += "\u2026";
  struct Case {
    const char* name;
    std::string script;
    std::string config;
    std::string out;
  } cases[] = {
      // Keys come back in byte order at every level, whatever order the script or the text had.
      {"unchanged", "function main(c) { return c; }", config, success("a:\n  x: z\n  \"y\": 2\nb: 1\n")},
      {"changed", "function main(c) { c.z = [1, 2.5, null]; c.a.x = 'w'; delete c.b; return c; }", config,
       success("a:\n  x: w\n  \"y\": 2\nz:\n  - 1\n  - 2.5\n  - null\n")},
      {"return at top level", "return {k: 'v'};", config, success("k: v\n")},
      // The document's own order reaches the script.
      {"order seen by main", "function main(c) { return {keys: Object.keys(c).join()}; }", config,
       success("keys: b,a\n")},
      {"nan is null", "function main(c) { return {isNull: c.n === null}; }", "n: .nan\n", success("isNull: true\n")},
      {"tag wraps", "function main(c) { return {v: c.t['!foo']}; }", "t: !foo 3\n", success("v: 3\n")},
      // Characters that must be escaped in the embedded literal arrive exactly.
      {"text exact",
       R"(function main(c) { return {same: c.s === "q\"b\\c\td\r\u2028e\u0000\u0085f\u00e9\u{1F600}"}; })",
       "s: \"q\\\"b\\\\c\\td\\r\\Le\\0\\Nf\u00e9\U0001F600\"\n", success("same: true\n")},
      {"pending promise job", "function main(c) { Promise.resolve().then(() => { throw 1; }); return c; }", "a: 1",
       success("a: 1\n")},
      {"json input", "function main(c) { return c; }", R"({"b":[true],"a":1})", success("a: 1\nb:\n  - true\n")},

      // A script's own error keeps its words and the line of the script it names; one that the
      // wrapper's lines name (no main, an unfinished script) has none.
      {"no main", "", config, runtime("ReferenceError: main is not defined")},
      {"throws", "function main(c) { throw new Error('no'); }", config, runtime("Error: no", 1)},
      {"throws on line 3", "// reads a field\nfunction main(c) {\n  return c.nope.x;\n}", config,
       runtime("TypeError: c.nope is undefined", 3)},
      {"lines after carriage returns", "function main(c) {\r\n\r  throw new RangeError('r');\n}", config,
       runtime("RangeError: r", 3)},
      {"syntax", "function main(c) { return c", config, runtime("SyntaxError: expected expression, got ')'")},
      {"early error", "function main(c) {\n  let a; let a; return c; }", config,
       runtime("SyntaxError: redeclaration of let a", 2)},
      {"no console", "function main(c) { console.log(c); return c; }", config,
       runtime("ReferenceError: console is not defined", 1)},
      {"thrown text", "function main(c) { throw 'plain'; }", config, runtime("uncaught exception: plain", 1)},
      // What a thrown object says of itself is its own code, which no budget watches any more: not run.
      {"thrown object", "function main(c) { throw {toString() { for (;;) {} }}; }", config,
       runtime("uncaught exception: Object", 1)},
      // One line of at most 400 bytes, never a broken character.
      {"long words", "function main(c) { throw new Error('a\\nb\\u0007' + '\u00e9'.repeat(300)); }", config,
       runtime("Error: a b " + cut_words, 1)},
      {"no file access", "function main(c) { return {x: typeof require + typeof read + typeof os}; }", config,
       success("x: undefinedundefinedundefined\n")},
      {"returns nothing", "function main(c) {}", config, failure("notobject")},
      {"returns an array", "function main(c) { return [c]; }", config, failure("notobject")},
      {"returns a number", "function main(c) { return 5; }", config, failure("notobject")},
      {"returns a function", "function main(c) { return () => 1; }", config, failure("notobject")},

      // A loop that does not end is stopped by the run budget, and the script cannot catch that.
      {"endless loop", "function main(c) { while (true) {} }", config, failure("budget")},
      {"caught loop stop", "function main(c) { try { for (;;) {} } catch (e) {} return c; }", config,
       failure("budget")},
      {"long loop within budget",
       "function main(c) { let s = 0; for (let i = 0; i < 900000; i++) s += i; return {s}; }", config,
       success("s: 404999550000\n")},
      {"endless recursion", "function main(c) { function f(n) { return f(n + 1) + 1; } return f(0); }", config,
       failure("budget")},
      {"recursion within limit",
       "function f(n) { return n ? f(n - 1) + 1 : 0; } function main(c) { return {d: f(1000)}; }", config,
       success("d: 1000\n")},
      // The script may catch the engine's recursion error; retrying without end still meets the budget.
      {"caught recursion retried",
       "function f(n) { return f(n + 1); } function main(c) { for (;;) { try { f(0); } catch (e) {} } }", config,
       failure("budget")},
      // Regular expressions work while the budget is watched, many times over.
      {"regular expressions",
       "function main(c) { let n = 0; for (let i = 0; i < 200000; i++) if (/^(HK|香港)-\\d+$/.test((i % 2 ? 'HK-' : "
       "'US-') + i)) n++;"
       " return {count: n, r: 'a-b-c'.replace(/-/g, '+'), s: 'x1y2'.split(/\\d/).length}; }",
       config, success("count: 100000\nr: a+b+c\ns: 3\n")},
      // Deep native recursion meets the stack quota instead of crashing the worker.
      {"deep native recursion",
       "function main(c) { let o = {}; for (let i = 0; i < 200000; i++) o = {a: o}; return {n: "
       "JSON.stringify(o).length}; }",
       config, failure("budget")},

      {"mapping as key", "function main(c) { return c; }", "? {a: 1}\n: 2\n", failure("json")},
      {"unreadable yaml", "function main(c) { return c; }", "a: [1\n", failure("json")},
  };
  for (const auto& c : cases) {
    auto r = run_worker(request(c.script, c.config));
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

TEST(ScriptWorker, TheConfigurationLiteralIsTheSameWhereverItsTextIsCut) {
  using velmoran::app::script_worker::wrap_script;
  using velmoran::app::script_worker::WrappedSource;
  // Quotes and backslashes of the JSON text, DEL, a C1 control, a line separator, and characters
  // of two and four bytes that stand as they are.
  const std::string json = R"({"k":"a\"b\\c","t":"x)"
                           "\x7f"
                           "\xc2\x85"
                           "\xe2\x80\xa8"
                           "\xc3\xa9\xf0\x9f\x98\x80"
                           R"("})";
  const std::string expected = "(function(){\nS\nreturn main(JSON.parse(\"" +
                               std::string(R"({\"k\":\"a\\\"b\\\\c\",\"t\":\"x\u{7f}\u{85}\u{2028})") +
                               "\xc3\xa9\xf0\x9f\x98\x80" + R"(\"})" + "\"));\n})()";
  EXPECT_EQ(wrap_script("S", json), expected);
  // The JSON writer hands its text over in pieces cut anywhere, also inside a character.
  for (std::size_t cut = 0; cut <= json.size(); ++cut) {
    WrappedSource source("S", 0);
    source.append_json(std::string_view(json).substr(0, cut));
    source.append_json(std::string_view(json).substr(cut));
    EXPECT_EQ(source.finish(), expected) << "cut at " << cut;
  }
  WrappedSource bytewise("S", 0);
  for (char c : json) bytewise.append_json(std::string_view(&c, 1));
  EXPECT_EQ(bytewise.finish(), expected);
}

TEST(ScriptWorker, ALargeResultComesBackWhole) {
  // 1,100,001 values: the JSON text the engine writes, its YAML form and the result line all carry it.
  auto r =
      run_worker(request("function main(c) { return {v: JSON.parse('[' + '1,'.repeat(1100000) + '1]')}; }", "a: 1"));
  const std::string head = R"(VELMORAN_SCRIPT_RESULT {"ok":true,"result":"v:\n  - 1\n)";
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.substr(0, head.size() + 1), "\n" + head);
  EXPECT_EQ(r.out.size(), 1 + head.size() + 1'100'000 * std::string_view(R"(  - 1\n)").size() + 3);
}

TEST(ScriptWorker, AConfigurationNearTheLimitGoesThroughWithinTheMemoryBudget) {
  // About 8 MB of nodes: reading it, handing it to the script and writing the result back must fit
  // in the worker's 512 MiB of cumulative allocations.
  std::string config = "mixed-port: 7890\nproxies:\n";
  for (int i = 0;; ++i) {
    std::string node = fmt::format(
        "  - name: \"HK {:05d}\"\n    type: vmess\n    server: node{}.example.net\n    port: {}\n"
        "    uuid: 2b1c7a56-58cf-4c4f-9d0e-{:012x}\n    alterId: 0\n    cipher: auto\n    tls: true\n"
        "    network: ws\n    ws-opts:\n      path: /ws/{}\n      headers:\n        Host: node{}.example.net\n",
        i, i, 10000 + i % 50000, i, i, i);
    if (config.size() + node.size() > 8'200'000) break;
    config += node;
  }
  auto r = run_worker(request("function main(c) { c['x-seen'] = c.proxies.length; return c; }", config));
  EXPECT_EQ(r.exit_code, 0);
  const std::string head = "\nVELMORAN_SCRIPT_RESULT ";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out.substr(0, 200);
  const auto line = nlohmann::json::parse(r.out.substr(head.size()));
  ASSERT_EQ(line["ok"], true) << line.dump();
  const std::string& result = line["result"].get_ref<const std::string&>();
  EXPECT_NE(result.find("\nx-seen: 29"), std::string::npos);
  EXPECT_GT(result.size(), 7'900'000u);
}

// The engine's heap is mapped by the engine itself; it counts against the one budget with the
// worker's own allocations, so a script that allocates without end is over its budget before the
// worker takes 512 MiB: objects (the engine's heap), arrays (their elements come from the worker's
// allocator) or both.
TEST(ScriptWorker, AnAllocatingScriptEndsWithinTheMemoryBudget) {
  const char* scripts[] = {
      "function main(c) { const a = []; for (;;) a.push({x: a.length, y: [1, 2, 3]}); }",
      "function main(c) { const a = []; for (;;) a.push(new Array(1000).fill(1.5)); }",
      "function main(c) { const keep = []; for (let i = 0; i < 500000; i++) keep.push({a: i, b: [i]});"
      " const more = []; for (;;) more.push(new Array(1000).fill(1.5)); }",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    const MeasuredRun run = run_measured(request(script, "a: 1"));
    EXPECT_TRUE(run.status == 86 || (run.status == 0 && run.out == failure("budget"))) << run.status << run.out;
    EXPECT_LT(run.peak_bytes, std::uint64_t{512} << 20);
  }
}

TEST(ScriptWorker, RefusesMalformedAndOversizedRequests) {
  const std::string script = "function main(c) { return c; }";
  struct Case {
    const char* name;
    std::string input;
    const char* kind;
  } cases[] = {
      {"not json", "{\"script\":", "json"},
      {"top level array", R"(["a","b"])", "json"},
      {"no config", R"({"script":"function main(c){return c}"})", "json"},
      {"script a number", R"({"script":5,"config":"a: 1"})", "json"},
      {"not utf-8", "{\"script\":\"\xff\",\"config\":\"\"}", "budget"},
      {"script too long", request(std::string(262'145, ' '), "a: 1"), "budget"},
      {"config too long", request(script, "a: 1\n" + std::string(8'388'609 - 5, '#')), "budget"},
      // One byte past the limit is refused before any parsing: the text is not even JSON.
      {"request too long", std::string(kMaxRequestBytes + 1, 'x'), "budget"},
  };
  for (const auto& c : cases) {
    auto r = run_worker(c.input);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.out, failure(c.kind)) << c.name;
  }
  // The largest inputs pass: a script of 262,144 bytes and a configuration of 8,388,608 bytes.
  auto r = run_worker(
      request(script + std::string(262'144 - script.size(), ' '), "a: 1\n" + std::string(8'388'608 - 5, '#')));
  EXPECT_EQ(r.out, success("a: 1\n"));
}

TEST(WorkerProcessRunner, RunsTheRealWorkerAndReadsItsResult) {
  const WorkerProcessRunner runner(kExe);
  auto run = [&](std::string_view script) {
    // A deadline far enough that a loaded machine meets the worker's own budget first.
    auto out = runner.run(script, "proxies: [{name: a}]\n", std::chrono::steady_clock::now() + kHangGuard);
    EXPECT_TRUE(no_children_left());
    return out ? velmoran::core::render::parse_script_worker_result(*out) : std::move(out);
  };
  EXPECT_EQ(run("function main(c) { c.proxies.push({name: 'b'}); return c; }"), "proxies:\n  - name: a\n  - name: b\n");
  ScriptError thrown;
  thrown.kind = Kind::JsRuntime;
  thrown.message = velmoran::core::render::texts::script_execution_failed();
  thrown.exception = "TypeError: x";
  thrown.line = 2;
  EXPECT_EQ(run("function main(c) {\n  throw new TypeError('x'); }"), std::unexpected(thrown));
  EXPECT_EQ(run("function main(c) { for (;;) {} }"), std::unexpected(ScriptError{Kind::BudgetExceeded, {}}));
  EXPECT_EQ(run("function main(c) { const f = (n) => f(n + 1); return f(0); }"),
            std::unexpected(ScriptError{Kind::BudgetExceeded, {}}));
  EXPECT_EQ(run("function main(c) { for (let i = 0; i < 600; i++) new ArrayBuffer(1 << 20); return c; }"),
            std::unexpected(ScriptError{Kind::BudgetExceeded, {}}));
}

TEST(WorkerProcessRunner, TheWorkerInheritsNoDescriptorAndNoEnvironment) {
  // A descriptor of ours without close-on-exec, and a variable of ours, must not reach the worker.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  ::setenv("VELMORAN_SECRET_OF_THE_PARENT", "x", 1);
  FakeWorker worker(
      fmt::format("echo \"secret=${{VELMORAN_SECRET_OF_THE_PARENT-unset}} home=${{HOME-unset}}\"; "
                  "[ -e /proc/$$/fd/{} ] && echo inherited || echo closed",
                  leaked));
  auto out = WorkerProcessRunner(worker.path).run("", "", std::chrono::steady_clock::now() + kHangGuard);
  ::unsetenv("VELMORAN_SECRET_OF_THE_PARENT");
  ::close(leaked);
  EXPECT_EQ(out, std::string("secret=unset home=unset\nclosed\n"));
}

TEST(WorkerProcessRunner, KillsTheWorkerAtTheDeadline) {
  const WorkerProcessRunner runner(kExe);
  auto out = runner.run("function main(c) { for (;;) {} }", "a: 1", std::chrono::steady_clock::now() + 1ms);
  EXPECT_EQ(out, std::unexpected(ScriptError{Kind::Timeout, {}}));
  EXPECT_TRUE(no_children_left());

  // A worker that would sleep for ten minutes is killed: the run ends long before it would have.
  FakeWorker sleeper("exec sleep 600");
  const auto start = std::chrono::steady_clock::now();
  out = WorkerProcessRunner(sleeper.path).run("", "", start + 300ms);
  EXPECT_EQ(out, std::unexpected(ScriptError{Kind::Timeout, {}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600s);
  EXPECT_TRUE(no_children_left());
}

TEST(WorkerProcessRunner, MapsHowAWorkerEndsToItsOutcome) {
  struct Case {
    const char* name;
    const char* body;
    std::expected<std::string, ScriptError> outcome;
  } cases[] = {
      {"status 86", "exit 86", std::unexpected(ScriptError{Kind::BudgetExceeded, {}})},
      {"status 1", "printf '\\nVELMORAN_SCRIPT_RESULT {}\\n'; exit 1",
       std::unexpected(ScriptError{Kind::WorkerFailed, {}})},
      {"killed", "kill -9 $$", std::unexpected(ScriptError{Kind::WorkerFailed, {}})},
      {"output past the cap", "exec head -c 60000000 /dev/zero",
       std::unexpected(ScriptError{Kind::BudgetExceeded, {}})},
      // The request arrives whole on standard input; what the worker prints comes back whole.
      {"echo", "cat; printf '\\nend'", std::string(R"({"script":"s\n","config":"c: \"1\""})") + "\nend"},
      {"exit before reading", "exit 0", std::string()},
  };
  for (const auto& c : cases) {
    FakeWorker worker(c.body);
    EXPECT_EQ(WorkerProcessRunner(worker.path).run("s\n", "c: \"1\"", std::chrono::steady_clock::now() + kHangGuard),
              c.outcome)
        << c.name;
    EXPECT_TRUE(no_children_left()) << c.name;
  }
  const auto far = std::chrono::steady_clock::now() + kHangGuard;
  EXPECT_EQ(WorkerProcessRunner("/nonexistent/velmoran").run("", "", far),
            std::unexpected(ScriptError{Kind::WorkerFailed, {}}));
  // Oversized inputs start nothing: the missing executable would otherwise be a worker failure.
  EXPECT_EQ(WorkerProcessRunner("/nonexistent/velmoran").run(std::string(262'145, ' '), "", far),
            std::unexpected(ScriptError{Kind::BudgetExceeded, {}}));
  EXPECT_EQ(WorkerProcessRunner("/nonexistent/velmoran").run("", std::string(8'388'609, ' '), far),
            std::unexpected(ScriptError{Kind::BudgetExceeded, {}}));
}
