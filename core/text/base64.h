#pragma once
// Base64 (RFC 4648) in the standard and URL-safe alphabets.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::core::text {

enum class Base64Alphabet { standard, url_safe };

// `required`: the text is padded with "=" to a multiple of four characters, in canonical form.
// `none`: no "=" may appear.
enum class Base64Padding { required, none };

// Strict decoding: only the alphabet's characters (and the padding the mode asks for); a final
// symbol with non-zero unused bits is refused. Answers the decoded bytes or nothing.
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding);

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding);

enum class Base64TextError {
  invalid_encoding,  // no variant accepts the text
  not_utf8,          // decoded, but the bytes are not UTF-8
};

// The lenient decoder for subscription bodies and share-link payloads: ASCII white space
// (space, tab, line feed, form feed, carriage return) anywhere is dropped, then the first of
// standard-padded, standard-unpadded, URL-safe-padded and URL-safe-unpadded that accepts the
// rest decodes it. The result must be UTF-8 text.
[[nodiscard]] std::expected<std::string, Base64TextError> decode_base64_text(std::string_view text);

}  // namespace velmoran::core::text
