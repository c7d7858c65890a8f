#include "core/runtime/runtime_settings.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/render/yaml_merge.h"
#include "core/user_rules/config_tree.h"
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

// The routing mode written into the configuration: one of the three, else rule.
std::string routing_mode(std::string_view mode) {
  if (mode == "global" || mode == "direct") return std::string(mode);
  return "rule";
}

// sing-box names its modes as the clash API lists them.
std::string_view singbox_mode(std::string_view mode) {
  if (mode == "global") return "Global";
  return mode == "direct" ? "Direct" : "Rule";
}

// The port of a listen address "host:port", "[v6]:port" or ":port".
std::optional<std::uint16_t> listen_port(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = address.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return port;
}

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
  o.set("mode", routing_mode(s.mode));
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

// Keys of a profile that would open a controller or a web UI besides ours, or one of the engine's
// built-in servers.
bool is_foreign_server_key(std::string_view key) {
  return key.starts_with("external-controller") || key.starts_with("external-ui") || key == "secret" ||
         key == "tuic-server" || key == "ss-config" || key == "vmess-config" || key == "tcptun-config" ||
         key == "udptun-config";
}

void remove_foreign_servers(yaml::Value& top, const RuntimeSettings& s) {
  auto& entries = top.entries();
  std::erase_if(entries, [&](const yaml::Value::Entry& e) {
    const std::string* key = e.key.untagged().as_string();
    if (!key || !is_foreign_server_key(*key)) return false;
    // Ours replace these two in place.
    return s.controller_port == 0 || (*key != "external-controller" && *key != "secret");
  });
}

// A listener of the profile on the loopback address: "host:port" keeps its port; without a
// readable port the listener is dropped (false).
bool loopback_host_port(yaml::Value& address) {
  const std::string* text = address.untagged().as_string();
  if (!text) return false;
  const auto port = listen_port(*text);
  if (!port) return false;
  address = yaml::Value(fmt::format("127.0.0.1:{}", *port));
  return true;
}

// "network,address,target[,proxy]": the address moves to the loopback address.
bool loopback_tunnel_line(yaml::Value& line) {
  const std::string* text = line.untagged().as_string();
  if (!text) return false;
  const std::size_t first = text->find(',');
  if (first == std::string::npos) return false;
  const std::size_t second = text->find(',', first + 1);
  if (second == std::string::npos) return false;
  const auto port = listen_port(std::string_view(*text).substr(first + 1, second - first - 1));
  if (!port) return false;
  line = yaml::Value(fmt::format("{},127.0.0.1:{}{}", text->substr(0, first), *port, text->substr(second)));
  return true;
}

void keep_clash_listeners_local(yaml::Value& top) {
  if (yaml::Value* listeners = rules::sequence_member(top, "listeners")) {
    for (auto& l : listeners->items()) {
      if (yaml::Value* listener = rules::as_mapping(l)) listener->set("listen", "127.0.0.1");
    }
  }
  if (yaml::Value* tunnels = rules::sequence_member(top, "tunnels")) {
    std::erase_if(tunnels->items(), [](yaml::Value& t) {
      if (yaml::Value* tunnel = rules::as_mapping(t)) {
        yaml::Value* address = tunnel->find("address");
        return !address || !loopback_host_port(*address);
      }
      return !loopback_tunnel_line(t);
    });
  }
  if (yaml::Value* dns = top.find("dns"); dns && rules::as_mapping(*dns)) {
    yaml::Value& section = *rules::as_mapping(*dns);
    if (yaml::Value* listen = section.find("listen"); listen && !loopback_host_port(*listen)) section.erase("listen");
  }
}

[[nodiscard]] Result<std::string> apply_clash(std::string_view config, const RuntimeSettings& s) {
  auto doc = yaml::read(config);
  if (!doc) return std::unexpected(Message::verbatim(doc.error().text()));
  apply_runtime_settings(*doc, s);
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

// The tag of the configuration's first outbound of `type`, if any.
std::optional<std::string> first_outbound_tag(const nlohmann::json& outbounds, std::string_view type) {
  for (const auto& o : outbounds) {
    if (member_is(o, "type", type)) {
      if (auto tag = o.find("tag"); tag != o.end() && tag->is_string()) return tag->get<std::string>();
    }
  }
  return std::nullopt;
}

// Where global mode sends everything: the first selector, else the route's final outbound, else the
// first outbound that leads somewhere else than direct.
std::optional<std::string> global_mode_outbound(const nlohmann::json& doc) {
  static const nlohmann::json kNone = nlohmann::json::array();
  const auto found = doc.find("outbounds");
  const nlohmann::json& outbounds = found != doc.end() && found->is_array() ? *found : kNone;
  if (auto selector = first_outbound_tag(outbounds, "selector")) return selector;
  if (auto route = doc.find("route"); route != doc.end() && route->is_object()) {
    if (auto final_tag = route->find("final"); final_tag != route->end() && final_tag->is_string())
      return final_tag->get<std::string>();
  }
  for (const auto& o : outbounds) {
    if (member_is(o, "type", "direct") || member_is(o, "type", "block") || member_is(o, "type", "dns")) continue;
    if (auto tag = o.find("tag"); tag != o.end() && tag->is_string()) return tag->get<std::string>();
  }
  return std::nullopt;
}

// sing-box routes by the clash API's mode only through rules that name it: direct and global get
// theirs ahead of the profile's rules (after the sniffing and DNS capture that must see every
// connection), so that the mode the user picks routes as it does on mihomo.
void apply_singbox_mode_rules(nlohmann::json& doc) {
  auto& outbounds = doc["outbounds"];
  if (!outbounds.is_array()) outbounds = nlohmann::json::array();
  const std::optional<std::string> global = global_mode_outbound(doc);
  std::optional<std::string> direct = first_outbound_tag(outbounds, "direct");
  if (!direct) {
    std::set<std::string> tags;
    for (const auto& o : outbounds)
      if (auto tag = o.find("tag"); tag != o.end() && tag->is_string()) tags.insert(tag->get<std::string>());
    std::string tag = "direct";
    while (tags.contains(tag)) tag += "-mode";
    outbounds.push_back({{"type", "direct"}, {"tag", tag}});
    direct = tag;
  }
  std::vector<nlohmann::json> ours{{{"clash_mode", "Direct"}, {"outbound", *direct}}};
  if (global) ours.push_back({{"clash_mode", "Global"}, {"outbound", *global}});

  auto& route = doc["route"];
  if (!route.is_object()) route = nlohmann::json::object();
  auto& rules = route["rules"];
  if (!rules.is_array()) rules = nlohmann::json::array();
  // Written once, whatever ran before.
  auto& items = rules.get_ref<nlohmann::json::array_t&>();
  std::erase_if(items, [&](const nlohmann::json& r) { return std::find(ours.begin(), ours.end(), r) != ours.end(); });
  auto at = items.begin();
  while (at != items.end() && (member_is(*at, "action", "sniff") || member_is(*at, "action", "hijack-dns"))) ++at;
  items.insert(at, ours.begin(), ours.end());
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

// Every address the profile has the engine listen on is the loopback address without LAN access:
// inbounds and services of every kind (a service's own listeners inside it too, as a relay
// server's STUN listener), and the experimental servers written "host:port" (the v2ray API, the
// debug server). An endpoint's fixed listen port (a WireGuard endpoint's, which the engine binds on
// every address and takes no address for) is dropped instead: the endpoint still reaches its peers
// from a port of the system's choosing, but no peer can come in on a port it knows. The mixed
// inbound takes the application's port (and all addresses with LAN access); the controller is the
// application's own and written apart.
void keep_singbox_listeners_local(nlohmann::json& doc, const RuntimeSettings& s) {
  auto local = [&](const char* list) {
    auto items = doc.find(list);
    if (items == doc.end() || !items->is_array()) return;
    for (auto& in : *items) {
      if (!in.is_object() || member_is(in, "type", "tun")) continue;
      if (member_is(in, "type", "mixed")) {
        in["listen"] = s.allow_lan ? "::" : "127.0.0.1";
        in["listen_port"] = s.mixed_port;
        continue;
      }
      if (s.allow_lan) continue;
      in["listen"] = "127.0.0.1";
      for (auto& [key, inner] : in.items()) {
        if (inner.is_object() && inner.contains("listen")) inner["listen"] = "127.0.0.1";
      }
    }
  };
  local("inbounds");
  local("services");
  if (s.allow_lan) return;
  if (auto endpoints = doc.find("endpoints"); endpoints != doc.end() && endpoints->is_array()) {
    for (auto& e : *endpoints)
      if (e.is_object()) e.erase("listen_port");
  }
  auto experimental = doc.find("experimental");
  if (experimental == doc.end() || !experimental->is_object()) return;
  for (auto& [name, server] : experimental->items()) {
    if (name == "clash_api" || !server.is_object()) continue;
    auto listen = server.find("listen");
    if (listen == server.end()) continue;
    const auto port = listen->is_string() ? listen_port(listen->get_ref<const std::string&>()) : std::nullopt;
    if (port)
      *listen = fmt::format("127.0.0.1:{}", *port);
    else
      server.erase(listen);
  }
}

[[nodiscard]] Result<std::string> apply_singbox(std::string_view config, const RuntimeSettings& s) {
  json::Reader reader(config);
  nlohmann::json doc;
  json::Status read = json::read_any(reader, doc);
  if (read) read = reader.finish();
  if (!read) return std::unexpected(texts::invalid_singbox_json(read.error().to_string()));
  if (auto done = apply_runtime_settings(doc, s); !done) return std::unexpected(std::move(done.error()));
  json::Writer w(json::Layout::Pretty);
  json::write_any(w, doc);
  return w.take();
}

}  // namespace

[[nodiscard]] std::expected<render::RenderedConfig, render::RenderFailure> render_for_engine(
    const StoreSchema& store, bool apply_overrides, const RuntimeSettings& settings, const render::RenderEnv& env) {
  class Step final : public render::FinalStep {
   public:
    explicit Step(const RuntimeSettings& s) : s_(s) {}
    Result<> clash(yaml::Value& doc) const override {
      apply_runtime_settings(doc, s_);
      return {};
    }
    Result<> singbox(nlohmann::json& doc) const override { return apply_runtime_settings(doc, s_); }

   private:
    const RuntimeSettings& s_;
  };
  return render::render_engine_config(store, apply_overrides, env, Step(settings));
}

void remove_strategy(nlohmann::json& object) {
  if (object.is_object()) object.erase("strategy");
}

void apply_runtime_settings(yaml::Value& doc, const RuntimeSettings& s) {
  if (yaml::Value* top = rules::as_mapping(doc)) {
    remove_foreign_servers(*top, s);
    if (!s.allow_lan) keep_clash_listeners_local(*top);
  }
  render::deep_merge_yaml(doc, clash_overlay(s));
  // Private ranges go direct ahead of every rule of the profile.
  if (yaml::Value* rules = doc.find("rules"); rules && rules->untagged().is_sequence()) {
    auto& items = rules->untagged().items();
    items.insert(items.begin(), std::begin(kLanRules), std::end(kLanRules));
  }
}

[[nodiscard]] Result<> apply_runtime_settings(nlohmann::json& doc, const RuntimeSettings& s) {
  if (!doc.is_object()) return std::unexpected(texts::singbox_not_an_object());
  keep_singbox_listeners_local(doc, s);
  if (auto log = doc.find("log"); log != doc.end() && log->is_object())
    (*log)["level"] = s.log_level == "warning" ? std::string("warn") : s.log_level;
  if (s.controller_port != 0) {
    auto& experimental = doc["experimental"];
    if (!experimental.is_object()) experimental = nlohmann::json::object();
    // The profile's own default mode never stands: the engine starts in the user's.
    experimental["clash_api"] = {{"external_controller", controller_address(s.controller_port)},
                                 {"secret", s.secret},
                                 {"default_mode", singbox_mode(routing_mode(s.mode))}};
  } else if (auto experimental = doc.find("experimental"); experimental != doc.end() && experimental->is_object()) {
    experimental->erase("clash_api");  // no controller but ours
  }
  if (s.tun_enable) apply_singbox_tun(doc, s);
  // Without our controller nothing can switch the mode, and the engine stays in rule mode.
  if (s.controller_port != 0) apply_singbox_mode_rules(doc);
  return {};
}

[[nodiscard]] Result<std::string> apply_runtime_settings(std::string_view config, const RuntimeSettings& settings) {
  if (settings.engine == EngineKind::Singbox) return apply_singbox(config, settings);
  return apply_clash(config, settings);
}

}  // namespace velmoran::core::runtime
