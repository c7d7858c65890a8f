#pragma once
// The TLS, REALITY and certificate options of trojan and vless links and the transports
// (plain TCP, WebSocket, gRPC) of trojan, vless and vmess links. Each step either completes the
// entry or refuses the link with a share-subscription error.
#include <expected>
#include <optional>
#include <string_view>

#include "core/base/error.h"
#include "core/share_links/share_link.h"

namespace velmoran::core::share_links {

using Status = std::expected<void, CoreError>;

// "true" and "1" are true, "false" and "0" false; anything else (also empty) is nothing.
std::optional<bool> parse_flag(std::string_view value);

// Security options of a trojan or vless link: alias conflicts, the vless rules for flow, fp
// and the REALITY parameters, the security mode, the server name and certificate verification.
Status apply_security_options(const QueryMap& query, std::string_view scheme, ProxyEntry& entry);

// Transport of a trojan or vless link, from `type`, `path`, `host` and `serviceName`.
Status apply_uri_transport(const QueryMap& query, ProxyEntry& entry);

// Transport of a vmess link from its `net`, `path` and `host` texts.
Status apply_vmess_transport(std::string_view net, std::string_view path, std::string_view host, ProxyEntry& entry);

// Sets `network` and its options mapping for "ws" and "grpc"; plain TCP ("" or "tcp") sets
// nothing and may carry neither path nor host; other networks are refused.
Status share_link_transport(ProxyEntry& entry, std::string_view network, std::string_view path, std::string_view host);

}  // namespace velmoran::core::share_links
