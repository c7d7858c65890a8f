#pragma once
// Strict percent-decoding of share-link pieces.
#include <expected>
#include <string>
#include <string_view>

namespace velmoran::core::text {

enum class PercentDecodeError {
  invalid_escape,  // a "%" not followed by two hexadecimal digits
  not_utf8,        // the decoded bytes are not UTF-8
};

// Every "%" must be followed by two hexadecimal digits (either case); the decoded bytes must
// be UTF-8. "+" is left as it is.
[[nodiscard]] std::expected<std::string, PercentDecodeError> percent_decode(std::string_view text);

}  // namespace velmoran::core::text
