/*
 * Decodes percent escapes in one pass over the bytes, then checks the whole result as UTF-8.
 */
#include "core/text/percent.h"

#include "core/text/ascii.h"
#include "core/text/utf8.h"

namespace velmoran::core::text {

namespace {}  // namespace

[[nodiscard]] std::expected<std::string, PercentDecodeError> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A digit beyond the end counts as -1, so "%4" fails without reading past the text.
    const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::unexpected(PercentDecodeError::invalid_escape);
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked only at the end because one character may span several escapes, as in "%E8%8A%82".
  if (!is_valid_utf8(out)) return std::unexpected(PercentDecodeError::not_utf8);
  return out;
}

}  // namespace velmoran::core::text
