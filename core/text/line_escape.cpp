/*
 * Builds the one-line form of a text in a single pass, deciding on each byte by itself.
 */
#include "core/text/line_escape.h"

namespace velmoran::core::text {

std::string escape_line_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // As a negative signed char, a UTF-8 byte would pass the "below 0x20" test and be escaped.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace velmoran::core::text
