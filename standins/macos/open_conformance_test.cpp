// test-label: standins
// open with the folders, files and addresses the application hands it.
#include "standins/macos/conformance_support.h"

namespace velmoran::standins::conformance {
namespace {

using Open = StandinTest;

TEST_F(Open, KeepsWhatItOpensAndRefusesAMissingPathAsTheToolDoes) {
  fs::create_directories(dir_ / "logs dir");
  const std::string folder = (dir_ / "logs dir").string();
  const std::string missing = (dir_ / "gone").string();
  const std::string usage =
      "Usage: open [-e] [-t] [-f] [-W] [-R] [-n] [-g] [-h] [-s <partial SDK name>][-b <bundle identifier>] "
      "[-a <application>] [-u URL] [filenames] [--args arguments]\n";
  check("open", {
                    {{folder}, "", "", 0},
                    {{"https://guide.example/zh/guide#engines"}, "", "", 0},
                    {{missing}, "", "The file " + missing + " does not exist.\n", 1},
                    {{folder, missing}, "", "The file " + missing + " does not exist.\n", 1},
                    {{}, "", usage, 1},
                    {{"-R", folder}, "", usage, 1},
                });
  // Only the calls that succeeded left what they opened, in order.
  EXPECT_EQ(read("open.state.json"), (json{{"opened", {folder, "https://guide.example/zh/guide#engines"}}}));
}

}  // namespace
}  // namespace velmoran::standins::conformance
