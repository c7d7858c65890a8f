/*
 * Checks the application's DNS settings for an engine and writes them into a Clash configuration.
 * Upstream texts go through one parser, which the settings check, the renderer and the sing-box
 * adapter all rely on. Its parsed result serves the checks only: rendering writes the trimmed
 * original text with "#" and a target appended. The text overload reads the YAML, lets the
 * document overload do the work and writes the result back.
 */
#include "core/render/dns_settings.h"

#include <fmt/format.h>

#include "core/render/texts.h"
#include "core/render/yaml_merge.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/url/url.h"
#include "core/user_rules/ip_text.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::render {

namespace {

// Answers the error of the first bad entry. An empty list passes; whether a list may be empty is
// decided by validate_dns_settings.
std::optional<Message> check_list(std::span<const std::string> list) {
  if (list.size() > kMaxDnsUpstreamsPerList) return texts::too_many_upstreams();
  for (const auto& entry : list)
    if (auto parsed = validate_dns_upstream(entry); !parsed) return std::move(parsed.error());
  return std::nullopt;
}

// The target of a Clash text's catch-all rule: the first "MATCH," or "FINAL," entry of the
// top-level `rules`, else DIRECT.
std::string final_rule_target(const yaml::Value& doc) {
  const yaml::Value& root = doc.untagged();
  const yaml::Value* rules = root.is_mapping() ? root.find("rules") : nullptr;
  if (rules && rules->untagged().is_sequence()) {
    for (const auto& item : rules->untagged().items()) {
      // Both prefixes are six bytes long, so a shorter text cannot match, and the size test also
      // keeps the first-letter test off an empty string.
      const std::string* rule = item.untagged().as_string();
      // Most lines are other rules: their first letter tells.
      if (rule == nullptr || rule->size() < 6 || ((*rule)[0] != 'M' && (*rule)[0] != 'F')) continue;
      // Everything after the first comma is the target: "MATCH, Proxy" gives "Proxy", while
      // "MATCH,Proxy,x" gives "Proxy,x" and a bare "MATCH," gives an empty text. The renderer
      // refuses the last two instead of falling back to DIRECT.
      if (rule->starts_with("MATCH,") || rule->starts_with("FINAL,"))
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

[[nodiscard]] Result<DnsUpstream> validate_dns_upstream(std::string_view raw) {
  const std::string_view trimmed = text::trim(raw);
  if (trimmed.empty()) return std::unexpected(texts::empty_upstream());

  std::string_view scheme = "udp";
  std::string_view address = trimmed;
  if (const auto sep = trimmed.find("://"); sep != std::string_view::npos) {
    scheme = trimmed.substr(0, sep);
    address = trimmed.substr(sep + 3);
    if (scheme != "https" && scheme != "tls" && scheme != "udp")
      return std::unexpected(texts::unsupported_upstream_protocol());
  }
  // DnsUpstream has no place for a query or credentials, and a "#" would collide with the
  // "#target" suffix that rendering appends.
  if (trimmed.size() > kMaxDnsUpstreamBytes || text::has_white_space(trimmed) ||
      address.find_first_of("#?@") != std::string_view::npos)
    return std::unexpected(texts::unsupported_upstream_parts());

  auto parsed = url::Url::parse(fmt::format("{}://{}", scheme, address));
  if (!parsed) return std::unexpected(texts::invalid_upstream_address());

  DnsUpstream up;
  up.scheme = std::string(scheme);
  auto host = parsed->host_record();
  // tls and udp are not special schemes, so their host came back opaque: read it as a server
  // name or address the way https hosts are read (IPv4 recognised, names lower-cased and
  // IDNA-mapped rather than percent-encoded).
  if (host && host->kind == url::HostKind::opaque) {
    // A host that cannot be read this way becomes nullopt and ends in the same refusal as a
    // missing one.
    auto server = url::parse_host(host->text, true);
    host = server ? std::optional<url::Host>(std::move(*server)) : std::nullopt;
  }
  bool host_ok = false;
  if (host) {
    switch (host->kind) {
      case url::HostKind::ipv4:
        host_ok = true;
        up.host = host->text;
        break;
      case url::HostKind::ipv6:
        host_ok = true;
        // The URL form "[::1]" becomes "::1", which is the form the address check in
        // validate_dns_settings reads.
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
  if (!host_ok) return std::unexpected(texts::upstream_without_server());

  const auto port = parsed->port_number();
  if (port && *port == 0) return std::unexpected(texts::upstream_port_range());
  up.port = port ? *port : dns_default_port(scheme);

  std::string path = parsed->pathname();
  if (scheme != "https") {
    if (!path.empty()) return std::unexpected(texts::path_without_https());
  } else if (address.find('/') != std::string_view::npos) {
    up.path = std::move(path);
  }
  return up;
}

std::optional<Message> validate_dns_settings(const DnsSettings& dns, EngineKind engine) {
  if (dns.mode == DnsMode::Inherit) return std::nullopt;
  if (auto e = check_list(dns.proxy_nameservers)) return e;
  // From here on at least one of the two lists has an entry. The renderer depends on this when it
  // falls back to the direct list for "nameserver".
  if (dns.proxy_nameservers.empty() && dns.direct_nameservers.empty()) return texts::upstream_required();
  if (auto e = check_list(dns.direct_nameservers)) return e;
  if (auto e = check_list(dns.bootstrap_nameservers)) return e;

  if (engine == EngineKind::Mihomo) {
    // With proxy upstreams alone the renderer would have nothing to write as
    // "proxy-server-nameserver", and finding the proxy's own server could then depend on DNS that
    // runs through that proxy.
    if (!dns.proxy_nameservers.empty() && dns.direct_nameservers.empty() && dns.bootstrap_nameservers.empty())
      return texts::proxy_dns_loop();
    return std::nullopt;
  }
  if (!dns.bootstrap_nameservers.empty()) return texts::singbox_bootstrap();
  if (dns.proxy_nameservers.size() != 1 || dns.direct_nameservers.size() != 1) return texts::singbox_one_of_each();
  // Parsed above already; only its host matters here.
  const auto direct = validate_dns_upstream(dns.direct_nameservers.front());
  if (!direct || !rules::parse_ip_strict(direct->host)) return texts::singbox_direct_ip();
  return std::nullopt;
}

std::vector<std::string> build_dns_nameserver_list(std::span<const std::string> upstreams, std::string_view target) {
  std::vector<std::string> out;
  out.reserve(upstreams.size());
  for (const auto& upstream : upstreams)
    out.emplace_back(text::trim(fmt::format("{}#{}", text::trim(upstream), target)));
  return out;
}

[[nodiscard]] Result<bool> render_clash_dns_section(yaml::Value& doc, const DnsSettings& dns) {
  if (dns.mode == DnsMode::Inherit) return false;
  if (auto refusal = validate_dns_settings(dns, EngineKind::Mihomo)) return std::unexpected(std::move(*refusal));

  const std::string target = final_rule_target(doc);
  // The target becomes the part after "#" in each proxy entry, so a text with a line break or one
  // of these separators could not be carried as a plain name.
  if (target.empty() || target.find_first_of("\n\r#&,") != std::string::npos)
    return std::unexpected(texts::no_match_target());

  yaml::Value section = yaml::Value::mapping();
  section.set("enable", true);
  // Proxy upstreams are sent through the catch-all rule's target, direct ones through DIRECT. If
  // the proxy list is empty, the direct list is known to have entries.
  if (!dns.proxy_nameservers.empty())
    section.set("nameserver", nameserver_sequence(dns.proxy_nameservers, target));
  else
    section.set("nameserver", nameserver_sequence(dns.direct_nameservers, "DIRECT"));
  // Bootstrap servers take precedence, then the direct ones. The settings check refuses proxy
  // upstreams without either, so one of the two branches runs.
  if (!dns.bootstrap_nameservers.empty())
    section.set("proxy-server-nameserver", nameserver_sequence(dns.bootstrap_nameservers, "DIRECT"));
  else if (!dns.direct_nameservers.empty())
    section.set("proxy-server-nameserver", nameserver_sequence(dns.direct_nameservers, "DIRECT"));
  if (!dns.direct_nameservers.empty())
    section.set("direct-nameserver", nameserver_sequence(dns.direct_nameservers, "DIRECT"));

  yaml::Value patch = yaml::Value::mapping();
  patch.set("dns", std::move(section));
  // The first change to doc: each refusal above returns with the document as it was.
  deep_merge_yaml(doc, patch);
  return true;
}

[[nodiscard]] Result<std::string> render_clash_dns_section(std::string_view config, const DnsSettings& dns) {
  // Returns before the YAML is read, so even a text that does not parse comes back unchanged.
  if (dns.mode == DnsMode::Inherit) return std::string(config);
  // Checked ahead of the read, so bad settings are reported before bad syntax. The document
  // overload repeats the check for its direct callers.
  if (auto refusal = validate_dns_settings(dns, EngineKind::Mihomo)) return std::unexpected(std::move(*refusal));
  auto doc = yaml::read(config);
  if (!doc) return std::unexpected(texts::invalid_dns_syntax());
  auto done = render_clash_dns_section(*doc, dns);
  if (!done) return std::unexpected(std::move(done.error()));
  auto written = yaml::write(*doc);
  if (!written) return std::unexpected(Message::verbatim(written.error().text()));
  return std::move(*written);
}

// Fixes the engine to sing-box, so its stricter limits apply to whoever asks through this
// interface.
std::optional<Message> AppDnsChecks::validate_settings(const DnsSettings& dns) const {
  return validate_dns_settings(dns, EngineKind::Singbox);
}

Result<DnsUpstream> AppDnsChecks::validate_upstream(std::string_view text) const { return validate_dns_upstream(text); }

}  // namespace velmoran::core::render
