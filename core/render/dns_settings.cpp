#include "core/render/dns_settings.h"

#include <fmt/format.h>

#include "core/render/yaml_merge.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/url/url.h"
#include "core/user_rules/ip_text.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::render {

namespace {

std::string pick(bool english, std::string_view en, std::string_view zh) { return std::string(english ? en : zh); }

std::optional<std::string> check_list(std::span<const std::string> list, bool english) {
  if (list.size() > kMaxDnsUpstreamsPerList)
    return pick(english, "At most 8 DNS upstreams per category", "每类 DNS 上游最多 8 条");
  for (const auto& entry : list)
    if (auto parsed = validate_dns_upstream(entry, english); !parsed) return std::move(parsed.error());
  return std::nullopt;
}

// The target of a Clash text's catch-all rule: the first "MATCH," or "FINAL," entry of the
// top-level `rules`, else DIRECT.
std::string final_rule_target(const yaml::Value& doc) {
  const yaml::Value& root = doc.untagged();
  const yaml::Value* rules = root.is_mapping() ? root.find("rules") : nullptr;
  if (rules && rules->untagged().is_sequence()) {
    for (const auto& item : rules->untagged().items()) {
      const std::string* rule = item.untagged().as_string();
      if (rule && rule->size() >= 6 && (rule->starts_with("MATCH,") || rule->starts_with("FINAL,")))
        return std::string(text::trim(std::string_view(*rule).substr(6)));
    }
  }
  return "DIRECT";
}

yaml::Value nameserver_sequence(std::span<const std::string> upstreams, std::string_view target) {
  yaml::Value seq = yaml::Value::sequence();
  for (auto& entry : build_dns_nameserver_list(upstreams, target)) seq.push_back(std::move(entry));
  return seq;
}

}  // namespace

std::uint16_t dns_default_port(std::string_view scheme) {
  if (scheme == "tls") return 853;
  if (scheme == "https") return 443;
  return 53;
}

std::expected<DnsUpstream, std::string> validate_dns_upstream(std::string_view raw, bool english) {
  const std::string_view trimmed = text::trim(raw);
  if (trimmed.empty()) return std::unexpected(pick(english, "DNS upstream cannot be empty", "DNS 上游不能为空"));

  std::string_view scheme = "udp";
  std::string_view address = trimmed;
  if (const auto sep = trimmed.find("://"); sep != std::string_view::npos) {
    scheme = trimmed.substr(0, sep);
    address = trimmed.substr(sep + 3);
    if (scheme != "https" && scheme != "tls" && scheme != "udp")
      return std::unexpected(pick(english, "Unsupported DNS upstream protocol (supported: https/tls/udp)",
                                  "不支持的 DNS 上游协议（支持 https/tls/udp）"));
  }
  if (trimmed.size() > kMaxDnsUpstreamBytes || text::has_white_space(trimmed) ||
      address.find_first_of("#?@") != std::string_view::npos)
    return std::unexpected(pick(english, "DNS upstream contains unsupported whitespace, credentials, query parameters, or fragments",
                                "DNS 上游包含不支持的空白、凭据、查询参数或片段"));

  auto parsed = url::Url::parse(fmt::format("{}://{}", scheme, address));
  if (!parsed) return std::unexpected(pick(english, "Invalid DNS upstream address or port", "DNS 上游地址或端口无效"));

  DnsUpstream up;
  up.scheme = std::string(scheme);
  auto host = parsed->host_record();
  // tls and udp are not special schemes, so their host came back opaque: read it as a server
  // name or address the way https hosts are read (IPv4 recognised, names lower-cased and
  // IDNA-mapped rather than percent-encoded).
  if (host && host->kind == url::HostKind::opaque) {
    auto server = url::parse_host(host->text, true);
    host = server ? std::optional<url::Host>(std::move(*server)) : std::nullopt;
  }
  bool host_ok = false;
  if (host) {
    switch (host->kind) {
      case url::HostKind::ipv4: host_ok = true; up.host = host->text; break;
      case url::HostKind::ipv6:
        host_ok = true;
        up.host = host->text.substr(1, host->text.size() - 2);  // without the brackets
        break;
      case url::HostKind::domain:
      case url::HostKind::opaque:
        host_ok = !host->text.empty() && host->text.find(':') == std::string::npos;
        up.host = host->text;
        break;
      case url::HostKind::empty: break;
    }
  }
  if (!host_ok)
    return std::unexpected(pick(english, "DNS upstream is missing a valid server address (wrap IPv6 in brackets)",
                                "DNS 上游缺少有效服务器地址（IPv6 请使用方括号）"));

  const auto port = parsed->port_number();
  if (port && *port == 0)
    return std::unexpected(pick(english, "DNS upstream port must be within 1–65535", "DNS 上游端口必须在 1–65535 范围内"));
  up.port = port ? *port : dns_default_port(scheme);

  std::string path = parsed->pathname();
  if (scheme != "https") {
    if (!path.empty())
      return std::unexpected(pick(english, "Paths are only supported for HTTPS DNS", "仅 HTTPS DNS 支持路径"));
  } else if (address.find('/') != std::string_view::npos) {
    up.path = std::move(path);
  }
  return up;
}

std::optional<std::string> validate_dns_settings(const DnsSettings& dns, EngineKind engine, bool english) {
  if (dns.mode == DnsMode::Inherit) return std::nullopt;
  if (auto e = check_list(dns.proxy_nameservers, english)) return e;
  if (dns.proxy_nameservers.empty() && dns.direct_nameservers.empty())
    return pick(english, "Custom DNS requires at least one upstream (proxy or direct)",
                "自定义 DNS 至少需要一个上游（代理业务或直连业务）");
  if (auto e = check_list(dns.direct_nameservers, english)) return e;
  if (auto e = check_list(dns.bootstrap_nameservers, english)) return e;

  if (engine == EngineKind::Mihomo) {
    if (!dns.proxy_nameservers.empty() && dns.direct_nameservers.empty() && dns.bootstrap_nameservers.empty())
      return pick(english, "Proxy DNS requires a direct or bootstrap upstream to avoid resolution loops",
                  "代理 DNS 需要直连或节点引导上游，避免循环依赖");
    return std::nullopt;
  }
  if (!dns.bootstrap_nameservers.empty())
    return pick(english,
                "sing-box does not support separate bootstrap upstreams yet; clear bootstrap DNS or inherit profile DNS",
                "sing-box 暂不支持独立节点引导上游；请先清空该项或沿用订阅");
  if (dns.proxy_nameservers.size() != 1 || dns.direct_nameservers.size() != 1)
    return pick(english,
                "sing-box custom DNS requires one proxy upstream and one direct upstream; multiple upstreams are not "
                "supported yet",
                "sing-box 自定义 DNS 需要代理和直连上游各一条，暂不支持多上游");
  // Parsed above already; only its host matters here.
  const auto direct = validate_dns_upstream(dns.direct_nameservers.front(), english);
  if (!direct || !rules::parse_ip_strict(direct->host))
    return pick(english, "sing-box direct DNS must use an IP address to avoid resolution loops",
                "sing-box 直连 DNS 必须使用 IP 地址，避免解析上游自身的循环依赖");
  return std::nullopt;
}

std::vector<std::string> build_dns_nameserver_list(std::span<const std::string> upstreams, std::string_view target) {
  std::vector<std::string> out;
  out.reserve(upstreams.size());
  for (const auto& upstream : upstreams)
    out.emplace_back(text::trim(fmt::format("{}#{}", text::trim(upstream), target)));
  return out;
}

std::expected<std::string, std::string> render_clash_dns_section(std::string_view config, const DnsSettings& dns,
                                                                 bool english) {
  if (dns.mode == DnsMode::Inherit) return std::string(config);
  if (auto refusal = validate_dns_settings(dns, EngineKind::Mihomo, english)) return std::unexpected(std::move(*refusal));

  auto doc = yaml::read(config);
  if (!doc) return std::unexpected(pick(english, "Invalid DNS configuration syntax", "DNS 配置语法无效"));

  const std::string target = final_rule_target(*doc);
  if (target.empty() || target.find_first_of("\n\r#&,") != std::string::npos)
    return std::unexpected(pick(english, "Could not determine a valid MATCH outbound target for DNS",
                                "无法确定 DNS 可用的 MATCH 出站目标"));

  yaml::Value section = yaml::Value::mapping();
  section.set("enable", true);
  if (!dns.proxy_nameservers.empty())
    section.set("nameserver", nameserver_sequence(dns.proxy_nameservers, target));
  else
    section.set("nameserver", nameserver_sequence(dns.direct_nameservers, "DIRECT"));
  if (!dns.bootstrap_nameservers.empty())
    section.set("proxy-server-nameserver", nameserver_sequence(dns.bootstrap_nameservers, "DIRECT"));
  else if (!dns.direct_nameservers.empty())
    section.set("proxy-server-nameserver", nameserver_sequence(dns.direct_nameservers, "DIRECT"));
  if (!dns.direct_nameservers.empty())
    section.set("direct-nameserver", nameserver_sequence(dns.direct_nameservers, "DIRECT"));

  // The document is already read: merge into it rather than reading the text a second time.
  yaml::Value patch = yaml::Value::mapping();
  patch.set("dns", std::move(section));
  deep_merge_yaml(*doc, patch);
  auto written = yaml::write(*doc);
  if (!written) return std::unexpected(written.error().text());
  return std::move(*written);
}

std::optional<std::string> AppDnsChecks::validate_settings(const DnsSettings& dns) const {
  return validate_dns_settings(dns, EngineKind::Singbox, english_);
}

std::expected<DnsUpstream, std::string> AppDnsChecks::validate_upstream(std::string_view text) const {
  return validate_dns_upstream(text, english_);
}

}  // namespace velmoran::core::render
