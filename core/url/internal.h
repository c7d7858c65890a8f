// Helpers shared by the URL parser's source files; not part of the public interface.
#pragma once

#include <string>
#include <string_view>

#include "core/text/ascii.h"
#include "core/text/utf8.h"
#include "core/url/url.h"

namespace velmoran::core::url::detail {

inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alpha(int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_ascii_alphanumeric(int c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
inline bool is_ascii_hex_digit(int c) { return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
using text::ascii_lower;
inline int hex_value(int c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

bool in_encode_set(unsigned char byte, EncodeSet set);
// Appends `input` to `out`, percent-encoding the bytes of `set`.
void append_percent_encoded(std::string& out, std::string_view input, EncodeSet set);
// Replaces every ill-formed UTF-8 sequence by U+FFFD (the web's UTF-8 decoder), keeping the rest.
using text::to_well_formed_utf8;
bool is_ascii(std::string_view input);

}  // namespace velmoran::core::url::detail
