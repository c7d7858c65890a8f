// test-label: standins
// What every stand-in shares: its path in the tool-path table, the record of its calls, and the fail
// and hang switches of its control file.
#include <sstream>

#include "app/platform/tools/tool_paths.h"
#include "standins/macos/conformance_support.h"

namespace velmoran::standins::conformance {
namespace {

struct Standin {
  platform::Tool tool;
  std::vector<std::string> args;  // an invocation the application makes
};

const std::vector<Standin>& standins() {
  static const std::vector<Standin> all = {
      {platform::Tool::Networksetup, {"-listallnetworkservices"}},
      {platform::Tool::Launchctl, {"bootout", "gui/501/com.example.guard"}},
      {platform::Tool::Scutil, {"--nwi"}},
      {platform::Tool::Route, {"-n", "get", "default"}},
      {platform::Tool::Netstat, {"-rn", "-f", "inet"}},
      {platform::Tool::Lsof, {"-t", "-nP", "-i", "TCP:7890", "-sTCP:LISTEN"}},
      {platform::Tool::Ps, {"-axo", "command="}},
      {platform::Tool::Osascript, {"-e", "do shell script \"true\" with administrator privileges"}},
      {platform::Tool::Pbcopy, {}},
      {platform::Tool::Ifconfig, {}},
      {platform::Tool::Open, {"https://guide.example/guide#ports"}},
  };
  return all;
}

using Switches = StandinTest;

TEST_F(Switches, TheToolPathTableNamesEveryStandin) {
  const auto table = platform::ToolPaths::platform_default();
  for (const auto& s : standins()) {
    const std::string name = platform::tool_name(s.tool);
    SCOPED_TRACE(name);
    EXPECT_EQ(table.path(s.tool), standin_path(name));
    EXPECT_EQ(::access(table.path(s.tool).c_str(), X_OK), 0);
  }
}

TEST_F(Switches, EveryStandinRecordsItsCallsAndFailsOrHangsOnRequest) {
  for (const auto& s : standins()) {
    const std::string name = platform::tool_name(s.tool);
    SCOPED_TRACE(name);
    write(name + ".control.json", {{"fail_status", 7}, {"fail_stdout", "out\n"}, {"fail_stderr", "err\n"}});
    auto failed = run(name, s.args);
    EXPECT_EQ(failed.out, "out\n");
    EXPECT_EQ(failed.err, "err\n");
    EXPECT_EQ(failed.exit_code, 7);
    std::istringstream calls(read_file(dir_ / (name + ".calls")));
    std::vector<json> recorded;
    for (std::string line; std::getline(calls, line);) recorded.push_back(json::parse(line));
    EXPECT_EQ(recorded, std::vector<json>{json(s.args)});

    // Limited to another first argument or to a word the call lacks, the switch stays quiet.
    write(name + ".control.json", {{"fail_status", 7}, {"only", "-never"}});
    EXPECT_NE(run(name, s.args).exit_code, 7);
    write(name + ".control.json", {{"fail_status", 7}, {"only_word", "-never"}});
    EXPECT_NE(run(name, s.args).exit_code, 7);
    write(name + ".control.json", {{"fail_status", 7}, {"only_containing", "never"}});
    EXPECT_NE(run(name, s.args).exit_code, 7);
    if (!s.args.empty()) {
      // Limited to the call's own words, it acts.
      write(name + ".control.json", {{"fail_status", 7},
                                     {"only", s.args[0]},
                                     {"only_word", s.args.back()},
                                     {"only_containing", s.args.back().substr(1)}});
      EXPECT_EQ(run(name, s.args).exit_code, 7);
    }

    // A hanging stand-in is stopped by the caller's deadline.
    write(name + ".control.json", {{"hang_seconds", 30}});
    const auto hung = run(name, s.args, {}, {}, std::chrono::milliseconds(200));
    EXPECT_TRUE(hung.timed_out);
  }
}

}  // namespace
}  // namespace velmoran::standins::conformance
