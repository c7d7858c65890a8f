#pragma once
// One text as one line of a log file, whatever it holds: a text from outside (an engine's log
// record, a page's report) must not be able to end its line and forge the next one.
#include <string>
#include <string_view>

namespace velmoran::core::text {

// CR as "\r", LF as "\n", a backslash doubled and every other C0 control character and DEL as
// "\xNN" (two lower-case hexadecimal digits); everything else, UTF-8 included, as it is. Nothing
// is cut: the form can be read back to the text.
std::string escape_line_controls(std::string_view text);

}  // namespace velmoran::core::text
