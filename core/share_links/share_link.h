#pragma once
// One share link (one line of a share-link list) to one proxy entry of a Clash `proxies` list.
// Schemes: ss, vmess, trojan, vless, hy2 / hysteria2, tuic. The parser is strict: every query
// parameter must be known to its scheme and carried into the entry; anything else refuses the
// whole link with a share-subscription error (see helpers.h).
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/yaml/value.h"

namespace velmoran::core::share_links {

// A proxy entry is a YAML mapping whose keys, and those of every nested mapping, are in
// ascending byte order. `port` and `alterId` are integers; `tls`, `udp` and `skip-cert-verify`
// booleans; `alpn` a sequence of texts; `reality-opts`, `ws-opts`, `grpc-opts` mappings.
using ProxyEntry = yaml::Value;

// The decoded query parameters of one link, by name. A parameter given with an empty value is
// present; several rules tell "present" from "non-empty".
using QueryMap = std::map<std::string, std::string, std::less<>>;

// Parses one link, already trimmed by the caller.
[[nodiscard]] std::expected<ProxyEntry, CoreError> parse_share_link(std::string_view line);

// Every "%" must be followed by two hexadecimal digits and the result must be UTF-8; "+" stays.
// Failures are the wrapped "invalid URL escape sequence" / "invalid UTF-8 escape sequence".
[[nodiscard]] std::expected<std::string, CoreError> percent_decode(std::string_view text);

// 32 hexadecimal digits, or the 36-character form with "-" at offsets 8, 13, 18 and 23.
bool is_valid_uuid(std::string_view text);

std::optional<std::string_view> query_param(const QueryMap& query, std::string_view name);
// The parameter's value, or "" when it is absent (for rules that treat an empty value as absent).
std::string_view param_or_empty(const QueryMap& query, std::string_view name);
bool any_query_param_present(const QueryMap& query, std::initializer_list<std::string_view> names);

}  // namespace velmoran::core::share_links
