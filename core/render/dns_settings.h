#pragma once
// The application's own DNS settings: their validation for an engine, the parsing of one
// upstream text, and the `dns` section they give a mihomo configuration.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/model/dns.h"
#include "core/model/settings.h"
#include "core/singbox_convert/convert.h"
#include "core/yaml/value.h"

namespace velmoran::core::render {

// host (a name, or an address without brackets), path (https only), scheme, port.
using DnsUpstream = singbox::DnsUpstream;

inline constexpr std::size_t kMaxDnsUpstreamsPerList = 8;
inline constexpr std::size_t kMaxDnsUpstreamBytes = 2'048;

// 853 for tls, 443 for https, 53 for anything else (udp).
std::uint16_t dns_default_port(std::string_view scheme);

// Parses one upstream: "udp://", "tls://" or "https://" and a server, or a bare server for udp.
[[nodiscard]] Result<DnsUpstream> validate_dns_upstream(std::string_view text);

// Success, or the first reason the engine cannot carry the settings. Inherit always passes.
std::optional<Message> validate_dns_settings(const DnsSettings& dns, EngineKind engine);

// "<trimmed upstream>#<target>" for every upstream of the list, in list order.
std::vector<std::string> build_dns_nameserver_list(std::span<const std::string> upstreams, std::string_view target);

// Writes the custom settings into the Clash text's `dns` section (nameserver,
// proxy-server-nameserver, direct-nameserver), keeping the section's other keys. Inherit gives
// the text back untouched.
[[nodiscard]] Result<std::string> render_clash_dns_section(std::string_view config, const DnsSettings& dns);
// The same on a document already read; answers whether it changed.
[[nodiscard]] Result<bool> render_clash_dns_section(yaml::Value& doc, const DnsSettings& dns);

// The checks the sing-box conversion asks for, answered by the functions above.
class AppDnsChecks final : public singbox::DnsChecks {
 public:
  std::optional<Message> validate_settings(const DnsSettings& dns) const override;
  [[nodiscard]] Result<DnsUpstream> validate_upstream(std::string_view text) const override;
};

}  // namespace velmoran::core::render
