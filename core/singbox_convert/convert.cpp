#include "core/singbox_convert/convert.h"

#include <arpa/inet.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/json/yaml_value.h"
#include "core/singbox_convert/clash_model.h"
#include "core/singbox_convert/geo_rule_sets.h"
#include "core/singbox_convert/groups.h"
#include "core/singbox_convert/proxies.h"
#include "core/singbox_convert/rules.h"
#include "core/singbox_convert/texts.h"
#include "core/yaml/json.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::singbox {

namespace {

// The document is read as its JSON value tree holds it (merge keys were expanded by the YAML
// reader, as the engine's own reader expands them), without making that tree: a tagged value is
// an object of one member named by the tag, and a float that is not finite is null.

// A switchable section is harmless only while it is switched off (or says nothing about it).
bool switched_on(const yaml::Value* section) {
  if (!section || json_null(*section)) return false;
  if (section->is_tagged()) return false;  // its one member is named by the tag, never "enable"
  if (!section->is_mapping()) return true;
  const yaml::Value* enable = section->find("enable");
  return enable && enable->as_bool() != std::optional<bool>(false);
}

// The labels of the top-level sections that sing-box cannot carry with the same meaning.
std::vector<Message> refused_sections(const yaml::Value& root) {
  std::vector<Message> labels;
  if (const yaml::Value* dns = root.find("dns"); dns && !json_null(*dns)) labels.push_back(texts::dns_section());
  if (const yaml::Value* hosts = root.find("hosts");
      hosts && !json_null(*hosts) && !(hosts->is_mapping() && hosts->size() == 0))
    labels.push_back(texts::hosts_section());
  if (switched_on(root.find("sniffer"))) labels.push_back(texts::sniffer_section());
  if (switched_on(root.find("tun"))) labels.push_back(texts::tun_section());
  return labels;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

yaml::Value dns_server(std::string_view type, std::string_view tag, std::string_view host) {
  yaml::Value server = json_object(6);
  put(server, "type", type);
  put(server, "tag", tag);
  put(server, "server", host);
  return server;
}

yaml::Value dns_server(const DnsUpstream& up, std::string_view tag) {
  yaml::Value server = dns_server(up.scheme, tag, up.host);
  const std::uint16_t default_port = up.scheme == "tls" ? 853 : up.scheme == "https" ? 443 : 53;
  if (up.port != default_port) put(server, "server_port", up.port);
  if (up.scheme == "https" && up.path) put(server, "path", *up.path);
  return server;
}

// The two DNS servers, proxy side first, or the refusal of the settings.
[[nodiscard]] std::expected<yaml::Value, ConvertError> dns_section(const DnsSettings& dns, const DnsChecks& checks,
                                                                   const std::string& default_outbound) {
  if (auto refusal = checks.validate_settings(dns)) return std::unexpected(ConvertError::parse(std::move(*refusal)));
  yaml::Value proxy_side;
  yaml::Value direct_side;
  if (dns.mode == DnsMode::Custom) {
    auto first = [](const std::vector<std::string>& list) { return list.empty() ? std::string() : list.front(); };
    auto proxy = checks.validate_upstream(first(dns.proxy_nameservers));
    if (!proxy) return std::unexpected(ConvertError::parse(std::move(proxy.error())));
    auto direct = checks.validate_upstream(first(dns.direct_nameservers));
    if (!direct) return std::unexpected(ConvertError::parse(std::move(direct.error())));
    proxy_side = dns_server(*proxy, "proxy-dns");
    if (!is_ip_literal(proxy->host)) put(proxy_side, "domain_resolver", "local-dns");
    direct_side = dns_server(*direct, "local-dns");
  } else {
    proxy_side = dns_server("https", "proxy-dns", "8.8.8.8");
    direct_side = dns_server("udp", "local-dns", "223.5.5.5");
  }
  if (default_outbound != "DIRECT") put(proxy_side, "detour", default_outbound);
  yaml::Value servers = yaml::Value::sequence();
  servers.push_back(std::move(proxy_side));
  servers.push_back(std::move(direct_side));
  yaml::Value section = json_object(3);
  put(section, "servers", std::move(servers));
  put(section, "final", "proxy-dns");
  put(section, "strategy", "prefer_ipv4");
  return section;
}

// An object of the given members, all of them known at once.
yaml::Value object_of(std::initializer_list<std::pair<std::string_view, yaml::Value>> members) {
  yaml::Value out = json_object(members.size());
  for (const auto& [key, value] : members) put(out, key, value);
  return out;
}

}  // namespace

[[nodiscard]] std::expected<std::string, ConvertError> convert_clash_to_singbox(std::string_view config,
                                                                                std::uint16_t mixed_port,
                                                                                bool allow_lan, const DnsSettings& dns,
                                                                                const DnsChecks& checks) {
  auto value = yaml::read(config);
  if (!value)
    return std::unexpected(ConvertError::parse(Message::verbatim(fmt::format("yaml: {}", value.error().text()))));
  auto document = convert_clash_document_to_singbox(*value, mixed_port, allow_lan, dns, checks);
  if (!document) return std::unexpected(std::move(document.error()));
  json::Writer writer(json::Layout::Pretty);
  json::write_value(writer, *document);
  return writer.take();
}

[[nodiscard]] std::expected<yaml::Value, ConvertError> convert_clash_document_to_singbox(const yaml::Value& config,
                                                                                         std::uint16_t mixed_port,
                                                                                         bool allow_lan,
                                                                                         const DnsSettings& dns,
                                                                                         const DnsChecks& checks) {
  auto parse_error = [](Message message) { return std::unexpected(ConvertError::parse(std::move(message))); };
  auto verbatim_error = [&](std::string text) { return parse_error(Message::verbatim(std::move(text))); };

  if (auto convertible = yaml::check_json_convertible(config); !convertible)
    return verbatim_error(fmt::format("yaml: {}", convertible.error().text()));
  // A tagged root is an object of one member named by its tag: it has no proxies either.
  if (!config.is_mapping()) return std::unexpected(ConvertError::missing_proxies());
  const yaml::Value& root = config;

  if (auto labels = refused_sections(root); !labels.empty())
    return std::unexpected(ConvertError::drops_semantics(Message::list(std::move(labels)), texts::sections_advice()));

  const yaml::Value* proxies_value = root.find("proxies");
  if (!proxies_value) return std::unexpected(ConvertError::missing_proxies());
  auto proxies = read_clash_proxies(*proxies_value);
  if (!proxies) return verbatim_error(fmt::format("proxies: {}", proxies.error()));

  std::vector<ClashGroup> groups;
  if (const yaml::Value* groups_value = root.find("proxy-groups")) {
    auto read = read_clash_groups(*groups_value);
    if (!read) return verbatim_error(fmt::format("proxy-groups: {}", read.error()));
    groups = std::move(*read);
  }

  NameSet known{"DIRECT"};
  known.reserve(proxies->size() + groups.size() + 1);
  for (const auto& p : *proxies) {
    if (p.name.empty() || p.name == "REJECT") return parse_error(texts::proxy_name_reserved(p.name));
    if (!known.insert(p.name).second) return parse_error(texts::duplicate_proxy_name(p.name));
  }
  for (const auto& g : groups) {
    if (g.name.empty() || g.name == "REJECT")
      return std::unexpected(ConvertError::invalid(texts::group_name_reserved(g.name)));
    if (!known.insert(g.name).second)
      return std::unexpected(ConvertError::invalid(texts::duplicate_group_name(g.name)));
  }

  // The profile's rules are read where they stand (a large profile has tens of thousands).
  static const std::vector<yaml::Value> kNoRules;
  const std::vector<yaml::Value>* rule_entries = &kNoRules;
  if (const yaml::Value* rules_value = root.find("rules"); rules_value && !json_null(*rules_value)) {
    if (!rules_value->is_sequence()) return parse_error(texts::rules_section_type(json_kind(as_json(*rules_value))));
    rule_entries = &rules_value->items();
  }
  auto rules = convert_clash_rules(*rule_entries, known);
  if (!rules) return std::unexpected(std::move(rules.error()));

  // The sorted node names serve the groups that take every node; made only when one does, and
  // before the nodes are converted, which takes their texts.
  std::vector<std::string> node_names;
  if (std::any_of(groups.begin(), groups.end(), [](const ClashGroup& g) { return g.include_all_proxies; })) {
    node_names.reserve(proxies->size());
    for (const auto& p : *proxies) node_names.push_back(p.name);
    std::sort(node_names.begin(), node_names.end());
  }
  yaml::Value outbounds = yaml::Value::sequence();
  outbounds.items().reserve(proxies->size() + groups.size() + 1);
  for (auto& p : *proxies) {
    auto out = convert_clash_proxy(std::move(p));
    if (!out) return std::unexpected(std::move(out.error()));
    outbounds.push_back(std::move(*out));
  }
  for (const auto& g : groups) {
    auto out = convert_clash_group(g, node_names, known);
    if (!out) return std::unexpected(std::move(out.error()));
    outbounds.push_back(std::move(*out));
  }
  outbounds.push_back(object_of({{"type", "direct"}, {"tag", "DIRECT"}}));

  // Where DNS over the proxy and the rule-set downloads go: a profile whose catch-all rejects
  // still needs a way out for them, its first group.
  std::string default_outbound = rules->final_tag;
  if (rules->match_reject) default_outbound = groups.empty() ? "DIRECT" : groups.front().name;

  // Only rules that name a rule set make one: a large profile has no need to be looked through.
  std::vector<yaml::Value> rule_sets;
  if (rules->rule_sets) {
    auto built = build_geo_rule_sets(rules->rules, default_outbound);
    if (!built) return std::unexpected(std::move(built.error()));
    rule_sets = std::move(*built);
  }

  auto dns_value = dns_section(dns, checks, default_outbound);
  if (!dns_value) return std::unexpected(std::move(dns_value.error()));

  auto sequence_of = [](std::vector<yaml::Value>&& items) {
    yaml::Value out = yaml::Value::sequence();
    out.items() = std::move(items);
    return out;
  };
  yaml::Value route = json_object(5);
  put(route, "rules", sequence_of(std::move(rules->rules)));
  put(route, "final", rules->final_tag);
  put(route, "auto_detect_interface", true);
  put(route, "default_domain_resolver", "local-dns");
  if (!rule_sets.empty()) put(route, "rule_set", sequence_of(std::move(rule_sets)));

  yaml::Value inbounds = yaml::Value::sequence();
  inbounds.push_back(object_of({{"type", "mixed"},
                                {"tag", "mixed-in"},
                                {"listen", allow_lan ? "::" : "127.0.0.1"},
                                {"listen_port", mixed_port}}));

  yaml::Value document = json_object(6);
  put(document, "log", object_of({{"level", "info"}, {"timestamp", true}}));
  put(document, "dns", std::move(*dns_value));
  put(document, "inbounds", std::move(inbounds));
  put(document, "outbounds", std::move(outbounds));
  put(document, "route", std::move(route));
  put(document, "experimental", object_of({{"cache_file", object_of({{"enabled", true}, {"store_fakeip", false}})}}));
  return document;
}

}  // namespace velmoran::core::singbox
