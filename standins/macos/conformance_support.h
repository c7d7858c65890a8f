#pragma once
// What the stand-ins' conformance tests share: a private state directory per test, a run of a
// stand-in through the application's process helper, and a table check of invocations against the
// standard output, standard error and exit status that the macOS tool gives for them.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/process/process.h"
#include "standins/macos/standin_state.h"

extern char** environ;

namespace velmoran::standins::conformance {

namespace fs = std::filesystem;
using nlohmann::json;

inline fs::path standin_path(const std::string& tool) {
  return fs::path(VELMORAN_BINARY_DIR) / "standins/macos" / tool;
}

// One invocation and the answer the macOS tool gives.
struct Expected {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status = 0;
};

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmoran-standins-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("VELMORAN_STANDIN_STATE_DIR", dir_.c_str(), 1);
    ::unsetenv(kAdminVariable);
  }

  void TearDown() override {
    ::unsetenv("VELMORAN_STANDIN_STATE_DIR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void write(const std::string& file, const json& j) { std::ofstream(dir_ / file) << j.dump(); }
  void write_text(const std::string& file, const std::string& text) { std::ofstream(dir_ / file) << text; }
  void remove(const std::string& file) { fs::remove(dir_ / file); }
  json read(const std::string& file) { return json::parse(read_file(dir_ / file), nullptr, false); }

  // Our environment with the given "KEY=value" entries put in place of the same keys.
  static std::vector<std::string> environment_with(const std::vector<std::string>& entries) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& x : entries) replaced = replaced || entry.starts_with(x.substr(0, x.find('=') + 1));
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), entries.begin(), entries.end());
    return env;
  }

  platform::ProcessOutcome run(const std::string& tool, const std::vector<std::string>& args,
                               const std::string& input = {}, const std::vector<std::string>& env = {},
                               std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    platform::ProcessSpec spec;
    spec.program = standin_path(tool);
    spec.args = args;
    spec.stdin_data = input;
    if (!env.empty()) spec.env = environment_with(env);
    auto outcome = platform::run_process(spec, deadline);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
    return outcome ? *outcome : platform::ProcessOutcome{};
  }

  // Runs the table's invocations in order (a change shows in the rows after it).
  void check(const std::string& tool, const std::vector<Expected>& table, const std::vector<std::string>& env = {}) {
    for (const auto& row : table) {
      std::string call = tool;
      for (const auto& a : row.args) call += " '" + a + "'";
      SCOPED_TRACE(call);
      const auto got = run(tool, row.args, {}, env);
      EXPECT_EQ(got.out, row.out);
      EXPECT_EQ(got.err, row.err);
      EXPECT_EQ(got.exit_code, row.status);
    }
  }

  fs::path dir_;
};

// A shell script as the application hands it to osascript with administrator rights.
inline std::string admin_applescript(const std::string& script,
                                     const std::string& options = "with administrator privileges") {
  std::string escaped;
  for (char c : script) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '"')
      escaped += "\\\"";
    else if (c == '\r')
      escaped += "\\r";
    else if (c == '\n')
      escaped += "\\n";
    else
      escaped.push_back(c);
  }
  return "do shell script \"" + escaped + "\" " + options;
}

// The shell form of a stand-in's path and arguments, each word quoted.
inline std::string shell_line(const std::string& tool, const std::vector<std::string>& args) {
  auto quote = [](const std::string& w) {
    std::string q = "'";
    for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string line = quote(standin_path(tool).string());
  for (const auto& a : args) line += " " + quote(a);
  return line;
}

}  // namespace velmoran::standins::conformance
