#pragma once
// The WebSocket transport and the TLS options of a converted node. A refusal is the field text
// that it names; the node conversion turns it into the node-field message.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/base/message.h"
#include "core/base/result.h"
#include "core/singbox_convert/clash_model.h"

namespace velmoran::core::singbox {

// No transport (network absent, empty or "tcp"), the "ws" transport of a vmess or vless node,
// or the refused field: "network", "ws-opts", "ws-opts.path", "ws-opts.headers",
// "ws-opts.<key>" or the text "ws-opts (unknown field)".
[[nodiscard]] Result<std::optional<yaml::Value>> build_ws_transport(const ClashProxy& node);

// The node's `alpn` list, when it has a non-empty one, or the refused field "alpn".
[[nodiscard]] std::expected<std::optional<std::vector<std::string>>, std::string> check_alpn(const ClashProxy& node,
                                                                                             bool tls_on);

// The sing-box `tls` object of a node whose TLS mode is on.
yaml::Value build_tls_options(const ClashProxy& node, const std::optional<yaml::Value>& transport,
                              const std::optional<std::vector<std::string>>& alpn);

}  // namespace velmoran::core::singbox
