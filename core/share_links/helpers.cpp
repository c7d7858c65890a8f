#include "core/share_links/helpers.h"

#include <fmt/format.h>

#include "core/text/base64.h"

namespace velmoran::core::share_links {

CoreError share_subscription_error(std::string_view detail, bool english) {
  if (english) {
    return CoreError::network(fmt::format(
        "Share subscription: {} (supported: ss/vmess/trojan/vless/hy2/tuic; TCP/WS/gRPC per protocol; "
        "unsupported parameters are not ignored)",
        detail));
  }
  return CoreError::network(fmt::format(
      "分享订阅：{}（支持 ss/vmess/trojan/vless/hy2/tuic；TCP/WS/gRPC 仅限对应协议；不支持的参数不会被忽略）", detail));
}

CoreError share_subscription_error(Text detail, bool english) {
  return share_subscription_error(detail.in(english), english);
}

std::expected<std::string, CoreError> decode_base64_subscription(std::string_view text, bool english) {
  auto decoded = text::decode_base64_text(text);
  if (decoded) return std::move(*decoded);
  switch (decoded.error()) {
    case text::Base64TextError::not_utf8:
      return std::unexpected(share_subscription_error(
          Text{"Base64 payload is not valid UTF-8", "Base64 内容不是 UTF-8"}, english));
    case text::Base64TextError::invalid_encoding:
      break;
  }
  return std::unexpected(share_subscription_error(Text{"invalid Base64 encoding", "无效 Base64 编码"}, english));
}

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

}  // namespace velmoran::core::share_links
