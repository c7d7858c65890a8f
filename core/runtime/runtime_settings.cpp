#include "core/runtime/runtime_settings.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/render/yaml_merge.h"
#include "core/runtime/texts.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::runtime {

namespace {

// Private ranges that never go through the engine.
constexpr std::string_view kExcludedIpv4[] = {"192.168.0.0/16", "100.64.0.0/10", "10.0.0.0/8", "172.16.0.0/12"};
constexpr std::string_view kExcludedIpv6[] = {"fe80::/10", "fc00::/7", "ff00::/8"};
constexpr std::string_view kLanRules[] = {
    "IP-CIDR,100.64.0.0/10,DIRECT,no-resolve",
    "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
    "IP-CIDR,172.16.0.0/12,DIRECT,no-resolve",
    "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve",
};
constexpr std::string_view kTunIpv4Address = "172.19.0.1/30";
constexpr std::string_view kTunIpv6Address = "fdfe:dcba:9876::1/126";

yaml::Value text_list(std::initializer_list<std::string_view> items) {
  yaml::Value seq = yaml::Value::sequence();
  for (auto item : items) seq.push_back(item);
  return seq;
}

template <std::size_t N>
void append_texts(yaml::Value& seq, const std::string_view (&items)[N]) {
  for (auto item : items) seq.push_back(item);
}

std::string controller_address(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

yaml::Value clash_tun(const RuntimeSettings& s) {
  yaml::Value tun = yaml::Value::mapping();
  tun.set("enable", true);
  tun.set("stack", "gvisor");
  tun.set("auto-route", true);
  tun.set("auto-redirect", true);
  tun.set("auto-detect-interface", true);
  if (s.ipv6_default_route) {
    tun.set("inet6-address", text_list({kTunIpv6Address}));
    tun.set("inet6-route-address", text_list({"::/1", "8000::/1"}));
    yaml::Value v6 = yaml::Value::sequence();
    append_texts(v6, kExcludedIpv6);
    tun.set("inet6-route-exclude-address", std::move(v6));
  }
  yaml::Value v4 = yaml::Value::sequence();
  append_texts(v4, kExcludedIpv4);
  tun.set("route-exclude-address", std::move(v4));
  tun.set("dns-hijack", text_list({"any:53", "tcp://any:53"}));
  return tun;
}

yaml::Value clash_sniffer() {
  yaml::Value tls = yaml::Value::mapping();
  yaml::Value tls_ports = yaml::Value::sequence();
  tls_ports.push_back(443);
  tls_ports.push_back(8443);
  tls.set("ports", std::move(tls_ports));
  yaml::Value http = yaml::Value::mapping();
  yaml::Value http_ports = yaml::Value::sequence();
  http_ports.push_back(80);
  http_ports.push_back("8080-8880");
  http.set("ports", std::move(http_ports));
  http.set("override-destination", true);
  yaml::Value sniff = yaml::Value::mapping();
  sniff.set("TLS", std::move(tls));
  sniff.set("HTTP", std::move(http));

  yaml::Value sniffer = yaml::Value::mapping();
  sniffer.set("enable", true);
  sniffer.set("override-destination", true);
  sniffer.set("force-dns-mapping", true);
  sniffer.set("parse-pure-ip", true);
  sniffer.set("sniff", std::move(sniff));
  return sniffer;
}

yaml::Value clash_overlay(const RuntimeSettings& s) {
  yaml::Value o = yaml::Value::mapping();
  o.set("mixed-port", s.mixed_port);
  o.set("allow-lan", s.allow_lan);
  o.set("unified-delay", s.unified_delay);
  o.set("tcp-concurrent", true);
  o.set("bind-address", s.allow_lan ? "*" : "127.0.0.1");
  o.set("mode", "rule");
  o.set("log-level", s.log_level);
  if (s.tun_enable) {
    o.set("tun", clash_tun(s));
    yaml::Value dns = yaml::Value::mapping();
    dns.set("enable", true);
    dns.set("enhanced-mode", "fake-ip");
    dns.set("ipv6", s.ipv6_default_route);
    o.set("dns", std::move(dns));
    o.set("sniffer", clash_sniffer());
  }
  yaml::Value profile = yaml::Value::mapping();
  profile.set("store-selected", true);
  o.set("profile", std::move(profile));
  if (s.controller_port != 0) {
    o.set("external-controller", controller_address(s.controller_port));
    o.set("secret", s.secret);
  }
  return o;
}

std::expected<std::string, Message> apply_clash(std::string_view config, const RuntimeSettings& s) {
  auto doc = yaml::read(config);
  if (!doc) return std::unexpected(Message::verbatim(doc.error().text()));
  render::deep_merge_yaml(*doc, clash_overlay(s));
  // Private ranges go direct ahead of every rule of the profile.
  if (yaml::Value* rules = doc->find("rules"); rules && rules->untagged().is_sequence()) {
    auto& items = rules->untagged().items();
    items.insert(items.begin(), std::begin(kLanRules), std::end(kLanRules));
  }
  auto written = yaml::write(*doc);
  if (!written) return std::unexpected(Message::verbatim(written.error().text()));
  return std::move(*written);
}

bool member_is(const nlohmann::json& object, const char* key, std::string_view value) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

nlohmann::json singbox_tun_inbound(const RuntimeSettings& s) {
  nlohmann::json address = nlohmann::json::array({kTunIpv4Address});
  nlohmann::json exclude = nlohmann::json::array();
  for (auto r : kExcludedIpv4) exclude.push_back(r);
  if (s.ipv6_default_route) {
    address.push_back(kTunIpv6Address);
    for (auto r : kExcludedIpv6) exclude.push_back(r);
  }
  return {{"type", "tun"},      {"tag", "tun-in"},      {"address", std::move(address)},
          {"auto_route", true}, {"strict_route", true}, {"route_exclude_address", std::move(exclude)}};
}

void apply_singbox_tun(nlohmann::json& doc, const RuntimeSettings& s) {
  auto& inbounds = doc["inbounds"];
  if (!inbounds.is_array()) inbounds = nlohmann::json::array();
  std::erase_if(inbounds.get_ref<nlohmann::json::array_t&>(), [](const nlohmann::json& in) {
    return member_is(in, "tag", "tun-in") || member_is(in, "type", "tun");
  });
  inbounds.push_back(singbox_tun_inbound(s));

  if (auto dns = doc.find("dns"); dns != doc.end() && dns->is_object()) {
    if (!s.ipv6_default_route)
      (*dns)["strategy"] = "ipv4_only";
    else if (member_is(*dns, "strategy", "ipv4_only"))
      remove_strategy(*dns);
  }

  auto& route = doc["route"];
  if (!route.is_object()) route = {{"rules", nlohmann::json::array()}};
  auto& rules = route["rules"];
  if (!rules.is_array()) rules = nlohmann::json::array();
  if (rules.empty() || !member_is(rules.front(), "action", "sniff"))
    rules.insert(rules.begin(), nlohmann::json{{"action", "sniff"}});
}

std::expected<std::string, Message> apply_singbox(std::string_view config, const RuntimeSettings& s) {
  json::Reader reader(config);
  nlohmann::json doc;
  json::Status read = json::read_any(reader, doc);
  if (read) read = reader.finish();
  if (!read) return std::unexpected(texts::invalid_singbox_json(read.error().to_string()));
  if (!doc.is_object()) return std::unexpected(texts::singbox_not_an_object());

  if (auto inbounds = doc.find("inbounds"); inbounds != doc.end() && inbounds->is_array()) {
    for (auto& in : *inbounds) {
      if (!member_is(in, "type", "mixed")) continue;
      in["listen"] = s.allow_lan ? "::" : "127.0.0.1";
      in["listen_port"] = s.mixed_port;
    }
  }
  if (auto log = doc.find("log"); log != doc.end() && log->is_object())
    (*log)["level"] = s.log_level == "warning" ? std::string("warn") : s.log_level;
  if (s.controller_port != 0) {
    auto& experimental = doc["experimental"];
    if (!experimental.is_object()) experimental = nlohmann::json::object();
    experimental["clash_api"] = {{"external_controller", controller_address(s.controller_port)}, {"secret", s.secret}};
  }
  if (s.tun_enable) apply_singbox_tun(doc, s);

  json::Writer w(json::Layout::Pretty);
  json::write_any(w, doc);
  return w.take();
}

}  // namespace

void remove_strategy(nlohmann::json& object) {
  if (object.is_object()) object.erase("strategy");
}

std::expected<std::string, Message> apply_runtime_settings(std::string_view config, const RuntimeSettings& settings) {
  if (settings.engine == EngineKind::Singbox) return apply_singbox(config, settings);
  return apply_clash(config, settings);
}

}  // namespace velmoran::core::runtime
