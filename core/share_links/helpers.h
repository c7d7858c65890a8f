#pragma once
// Small helpers shared by the share-link parser, the subscription content detection and the
// profile import: the one error form of share subscriptions, the Base64 decoder of
// subscription bodies and link payloads, and the wall-clock reading in Unix seconds.
//
// Every message exists in English and Chinese; `english` is the message language at the
// moment the text is built (the caller reads the process-wide flag).
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace velmoran::core::share_links {

// One message in both languages.
struct Text {
  std::string_view en;
  std::string_view zh;
  std::string_view in(bool english) const { return english ? en : zh; }
};

// The Network error whose text is `detail` inside the share-subscription sentence:
// "Share subscription: <detail> (supported: ...)" or its Chinese form.
CoreError share_subscription_error(std::string_view detail, bool english);
// The same for a fixed detail text, picked in the message language.
CoreError share_subscription_error(Text detail, bool english);
// That error as the failure of an operation.
inline std::unexpected<CoreError> share_refusal(Text detail, bool english) {
  return std::unexpected(share_subscription_error(detail, english));
}

// ASCII white space (space, tab, line feed, form feed, carriage return) anywhere is dropped,
// then the first Base64 variant that accepts the rest decodes it (standard padded, standard
// unpadded, URL-safe padded, URL-safe unpadded). The result must be UTF-8. Failures are the
// wrapped "invalid Base64 encoding" and "Base64 payload is not valid UTF-8".
std::expected<std::string, CoreError> decode_base64_subscription(std::string_view text, bool english);

// Whole seconds since 1970-01-01T00:00:00Z, rounded down; 0 for an earlier instant.
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point t);
std::uint64_t unix_now_secs();

}  // namespace velmoran::core::share_links
