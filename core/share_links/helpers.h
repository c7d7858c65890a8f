#pragma once
// Small helpers shared by the share-link parser, the subscription content detection and the
// profile import: the one error form of share subscriptions, the Base64 decoder of
// subscription bodies and link payloads, and the wall-clock reading in Unix seconds.
//
// Every refusal is a Network error whose message is the share-subscription frame around one
// text of texts.h; it is rendered where it is shown.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/share_links/texts.h"

namespace velmoran::core::share_links {

// The Network error whose message is `detail` inside the share-subscription sentence:
// "Share subscription: <detail> (supported: ...)" or its Chinese form.
CoreError share_subscription_error(Message detail);
// That error as the failure of an operation.
inline std::unexpected<CoreError> share_refusal(Message detail) {
  return std::unexpected(share_subscription_error(std::move(detail)));
}

// ASCII white space (space, tab, line feed, form feed, carriage return) anywhere is dropped,
// then the first Base64 variant that accepts the rest decodes it (standard padded, standard
// unpadded, URL-safe padded, URL-safe unpadded). The result must be UTF-8. Failures are the
// wrapped "invalid Base64 encoding" and "Base64 payload is not valid UTF-8".
[[nodiscard]] std::expected<std::string, CoreError> decode_base64_subscription(std::string_view text);

// Whole seconds since 1970-01-01T00:00:00Z, rounded down; 0 for an earlier instant.
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point t);
std::uint64_t unix_now_secs();

}  // namespace velmoran::core::share_links
