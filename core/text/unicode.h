#pragma once
// Unicode case mapping and white-space trimming for user-visible names, filters and values.
#include <string>
#include <string_view>

namespace velmoran::core::text {

// The Unicode default full lowercase mapping of the whole text, independent of the process
// locale (so "I" is "i" also under a Turkish locale, U+0130 becomes "i" + U+0307, and a
// word-final capital sigma becomes U+03C2). Ill-formed UTF-8 bytes pass through unchanged.
std::string to_lower(std::string_view utf8);

// True for the code points with the Unicode White_Space property (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t cp);
// True when any code point of the text is White_Space (ill-formed bytes are not).
bool has_white_space(std::string_view utf8);

// The text without White_Space code points at its start, end or both ends. U+200B (zero width
// space) and U+FEFF (byte-order mark) are not White_Space and stay.
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);
std::string_view trim(std::string_view utf8);

}  // namespace velmoran::core::text
