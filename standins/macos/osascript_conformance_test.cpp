// test-label: standins
// osascript with the administrator shell script the application sends, and pbcopy.
#include "standins/macos/conformance_support.h"

namespace velmoran::standins::conformance {
namespace {

using Osascript = StandinTest;

std::string span(const std::string& applescript) {
  return "0:" + std::to_string(applescript.size()) + ": execution error: ";
}

TEST_F(Osascript, RunsTheScriptAsAdministratorAndAnswersAsTheTool) {
  const std::string two_lines = admin_applescript("/bin/echo TERM\n/bin/echo KILL");
  // The second argument takes the place of the usual privileges clause, adding the words that keep
  // line feeds from becoming carriage returns.
  const std::string kept = admin_applescript("/bin/echo TERM\n/bin/echo KILL",
                                             "with administrator privileges without altering line endings");
  // Checks both layers of quoting: the shell receives "a\\b" in double quotes and reduces it to
  // a\b, provided the AppleScript literal preserved the quotes and both backslashes.
  const std::string quoted = admin_applescript("printf '%s' \"a\\\\b\"");
  const std::string admin_mark = admin_applescript("printf %s \"$VELMORAN_STANDIN_ADMIN\"");
  // Written out by hand to leave off the privileges clause, so the variable prints as empty and
  // just the closing line feed remains.
  const std::string plain = "do shell script \"printf %s \\\"$VELMORAN_STANDIN_ADMIN\\\"\"";
  // Standard error becomes the message, without its final line feed, and the script's status 3
  // goes in the brackets, while osascript itself exits with 1.
  const std::string failing = admin_applescript("echo 'Boot-out failed: 3: No such process' >&2; exit 3");
  // With nothing on standard error, a fixed message stands in for it.
  const std::string silent_failure = admin_applescript("exit 2");
  check("osascript",
        {
            // Line feeds of the result become carriage returns; one line feed ends it.
            {{"-e", two_lines}, "TERM\rKILL\n", "", 0},
            {{"-e", kept}, "TERM\nKILL\n", "", 0},
            {{"-e", admin_applescript("true")}, "\n", "", 0},
            {{"-e", quoted}, "a\\b\n", "", 0},
            {{"-e", admin_mark}, "1\n", "", 0},
            {{"-e", plain}, "\n", "", 0},
            {{"-e", failing}, "", span(failing) + "Boot-out failed: 3: No such process (3)\n", 1},
            {{"-e", silent_failure}, "", span(silent_failure) + "The command exited with a non-zero status. (2)\n", 1},
        });
}

// The dialog setting is consulted before the shell starts, so the file that touch would create is
// the evidence that nothing ran.
TEST_F(Osascript, DialogSwitchesCancelOrRefuse) {
  const std::string script = admin_applescript("touch '" + (dir_ / "ran").string() + "'");
  write("osascript.control.json", {{"dialog", "cancel"}});
  check("osascript", {{{"-e", script}, "", span(script) + "User canceled. (-128)\n", 1}});
  write("osascript.control.json", {{"dialog", "no_gui"}});
  check("osascript", {{{"-e", script}, "", span(script) + "No user interaction allowed. (-1713)\n", 1}});
  // The script never ran.
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

TEST_F(Osascript, PbcopyKeepsStandardInputAsTheClipboard) {
  // There is no line feed at the end, so the exact comparison below would catch one being added.
  const std::string text =
      "export https_proxy=http://127.0.0.1:7890 http_proxy=http://127.0.0.1:7890 all_proxy=socks5://127.0.0.1:7890";
  const auto copied = run("pbcopy", {}, text);
  EXPECT_EQ(copied.out, "");
  EXPECT_EQ(copied.err, "");
  EXPECT_EQ(copied.exit_code, 0);
  EXPECT_EQ(read("pbcopy.state.json")["clipboard"], text);
}

}  // namespace
}  // namespace velmoran::standins::conformance
