/*
 * Builds the share-subscription error, decodes Base64 bodies and reads the clock in whole seconds.
 * Both decoding failures end in a refusal, so they carry the same sentence around their detail.
 */
#include "core/share_links/helpers.h"

#include <fmt/format.h>

#include "core/text/base64.h"

namespace velmoran::core::share_links {

CoreError share_subscription_error(Message detail) {
  return CoreError::network(texts::subscription_refusal(std::move(detail)));
}

[[nodiscard]] std::expected<std::string, CoreError> decode_base64_subscription(std::string_view text) {
  auto decoded = text::decode_base64_text(text);
  if (decoded) return std::move(*decoded);
  switch (decoded.error()) {
    case text::Base64TextError::not_utf8: return share_refusal(texts::payload_not_utf8());
    case text::Base64TextError::invalid_encoding: break;
  }
  return share_refusal(texts::invalid_base64());
}

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // A negative count would wrap to a huge number in the unsigned cast: one day before the epoch is
  // -86400 seconds.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

}  // namespace velmoran::core::share_links
