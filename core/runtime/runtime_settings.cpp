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
#include "core/json/yaml_value.h"
#include "core/render/yaml_merge.h"
#include "core/user_rules/config_tree.h"
#include "core/runtime/texts.h"
#include "core/yaml/json.h"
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

// The member under `key` of a mapping, made an empty mapping (or sequence) when it is anything else
// or missing. The reference lasts until the mapping gains another key.
yaml::Value& ensure_mapping(yaml::Value& mapping, std::string_view key) {
  yaml::Value& v = mapping[key];
  if (!v.is_mapping()) v = yaml::Value::mapping();
  return v;
}

yaml::Value& ensure_sequence(yaml::Value& mapping, std::string_view key) {
  yaml::Value& v = mapping[key];
  if (!v.is_sequence()) v = yaml::Value::sequence();
  return v;
}

bool member_is(const yaml::Value& object, std::string_view key, std::string_view value) {
  const yaml::Value* member = object.find(key);  // nullptr unless a mapping
  const std::string* text = member ? member->as_string() : nullptr;
  return text && *text == value;
}

const std::string* tag_of(const yaml::Value& outbound) {
  const yaml::Value* tag = outbound.find("tag");
  return tag ? tag->as_string() : nullptr;
}

yaml::Value singbox_tun_inbound(const RuntimeSettings& s) {
  yaml::Value address = text_list({kTunIpv4Address});
  yaml::Value exclude = yaml::Value::sequence();
  append_texts(exclude, kExcludedIpv4);
  if (s.ipv6_default_route) {
    address.push_back(kTunIpv6Address);
    append_texts(exclude, kExcludedIpv6);
  }
  yaml::Value tun = yaml::Value::mapping();
  tun.set("type", "tun");
  tun.set("tag", "tun-in");
  tun.set("address", std::move(address));
  tun.set("auto_route", true);
  tun.set("strict_route", true);
  tun.set("route_exclude_address", std::move(exclude));
  return tun;
}

// The tag of the configuration's first outbound of `type`, if any.
std::optional<std::string> first_outbound_tag(const yaml::Value& outbounds, std::string_view type) {
  for (const yaml::Value& o : outbounds.items()) {
    if (!member_is(o, "type", type)) continue;
    if (const std::string* tag = tag_of(o)) return *tag;
  }
  return std::nullopt;
}

// Where global mode sends everything: the first selector, else the route's final outbound, else the
// first outbound that leads somewhere else than direct.
std::optional<std::string> global_mode_outbound(const yaml::Value& doc) {
  static const yaml::Value kNone = yaml::Value::sequence();
  const yaml::Value* found = doc.find("outbounds");
  const yaml::Value& outbounds = found && found->is_sequence() ? *found : kNone;
  if (auto selector = first_outbound_tag(outbounds, "selector")) return selector;
  if (const yaml::Value* route = doc.find("route"); route && route->is_mapping()) {
    const yaml::Value* final_tag = route->find("final");
    if (const std::string* text = final_tag ? final_tag->as_string() : nullptr) return *text;
  }
  for (const yaml::Value& o : outbounds.items()) {
    if (member_is(o, "type", "direct") || member_is(o, "type", "block") || member_is(o, "type", "dns")) continue;
    if (const std::string* tag = tag_of(o)) return *tag;
  }
  return std::nullopt;
}

struct ModeRule {
  std::string_view mode;
  std::string outbound;
};

yaml::Value mode_rule_value(const ModeRule& rule) {
  yaml::Value v = yaml::Value::mapping();
  v.set("clash_mode", rule.mode);
  v.set("outbound", rule.outbound);
  return v;
}

// A rule that is exactly one of ours, whatever the order of its two members.
bool is_mode_rule(const yaml::Value& rule, const std::vector<ModeRule>& ours) {
  if (rule.size() != 2 || !rule.is_mapping()) return false;
  // Every rule of the profile comes through here: its mode is looked up once, not once for each of ours.
  const yaml::Value* mode = rule.find("clash_mode");
  const std::string* mode_text = mode ? mode->as_string() : nullptr;
  if (!mode_text) return false;
  return std::ranges::any_of(
      ours, [&](const ModeRule& m) { return *mode_text == m.mode && member_is(rule, "outbound", m.outbound); });
}

// sing-box routes by the clash API's mode only through rules that name it: direct and global get
// theirs ahead of the profile's rules (after the sniffing and DNS capture that must see every
// connection), so that the mode the user picks routes as it does on mihomo.
void apply_singbox_mode_rules(yaml::Value& doc) {
  yaml::Value& outbounds = ensure_sequence(doc, "outbounds");
  const std::optional<std::string> global = global_mode_outbound(doc);
  std::optional<std::string> direct = first_outbound_tag(outbounds, "direct");
  if (!direct) {
    std::set<std::string_view> tags;
    for (const yaml::Value& o : outbounds.items())
      if (const std::string* tag = tag_of(o)) tags.insert(*tag);
    std::string tag = "direct";
    while (tags.contains(tag)) tag += "-mode";
    yaml::Value added = yaml::Value::mapping();
    added.set("type", "direct");
    added.set("tag", tag);
    outbounds.push_back(std::move(added));
    direct = std::move(tag);
  }
  std::vector<ModeRule> ours{{"Direct", *direct}};
  if (global) ours.push_back({"Global", *global});

  yaml::Value& route = ensure_mapping(doc, "route");  // `outbounds` is not used past here
  auto& items = ensure_sequence(route, "rules").items();
  // Written once, whatever ran before.
  std::erase_if(items, [&](const yaml::Value& r) { return is_mode_rule(r, ours); });
  auto at = items.begin();
  while (at != items.end() && (member_is(*at, "action", "sniff") || member_is(*at, "action", "hijack-dns"))) ++at;
  std::vector<yaml::Value> rules;
  for (const ModeRule& m : ours) rules.push_back(mode_rule_value(m));
  items.insert(at, std::make_move_iterator(rules.begin()), std::make_move_iterator(rules.end()));
}

void apply_singbox_tun(yaml::Value& doc, const RuntimeSettings& s) {
  yaml::Value& inbounds = ensure_sequence(doc, "inbounds");
  std::erase_if(inbounds.items(),
                [](const yaml::Value& in) { return member_is(in, "tag", "tun-in") || member_is(in, "type", "tun"); });
  inbounds.push_back(singbox_tun_inbound(s));

  if (yaml::Value* dns = doc.find("dns"); dns && dns->is_mapping()) {
    if (!s.ipv6_default_route)
      dns->set("strategy", "ipv4_only");
    else if (member_is(*dns, "strategy", "ipv4_only"))
      remove_strategy(*dns);
  }

  auto& rules = ensure_sequence(ensure_mapping(doc, "route"), "rules").items();
  if (rules.empty() || !member_is(rules.front(), "action", "sniff")) {
    yaml::Value sniff = yaml::Value::mapping();
    sniff.set("action", "sniff");
    rules.insert(rules.begin(), std::move(sniff));
  }
}

// Every address the profile has the engine listen on is the loopback address without LAN access:
// inbounds and services of every kind (a service's own listeners inside it too, as a relay
// server's STUN listener), and the experimental servers written "host:port" (the v2ray API, the
// debug server). An endpoint's fixed listen port (a WireGuard endpoint's, which the engine binds on
// every address and takes no address for) is dropped instead: the endpoint still reaches its peers
// from a port of the system's choosing, but no peer can come in on a port it knows. The mixed
// inbound takes the application's port (and all addresses with LAN access); the controller is the
// application's own and written apart.
void keep_singbox_listeners_local(yaml::Value& doc, const RuntimeSettings& s) {
  auto local = [&](std::string_view list) {
    yaml::Value* items = doc.find(list);
    if (!items || !items->is_sequence()) return;
    for (yaml::Value& in : items->items()) {
      if (!in.is_mapping() || member_is(in, "type", "tun")) continue;
      if (member_is(in, "type", "mixed")) {
        in.set("listen", s.allow_lan ? "::" : "127.0.0.1");
        in.set("listen_port", s.mixed_port);
        continue;
      }
      if (s.allow_lan) continue;
      in.set("listen", "127.0.0.1");
      for (auto& member : in.entries()) {
        if (member.value.is_mapping() && member.value.contains("listen")) member.value.set("listen", "127.0.0.1");
      }
    }
  };
  local("inbounds");
  local("services");
  if (s.allow_lan) return;
  if (yaml::Value* endpoints = doc.find("endpoints"); endpoints && endpoints->is_sequence()) {
    for (yaml::Value& e : endpoints->items())
      if (e.is_mapping()) e.erase("listen_port");
  }
  yaml::Value* experimental = doc.find("experimental");
  if (!experimental || !experimental->is_mapping()) return;
  for (auto& [name, server] : experimental->entries()) {
    const std::string* server_name = name.untagged().as_string();
    if ((server_name && *server_name == "clash_api") || !server.is_mapping()) continue;
    yaml::Value* listen = server.find("listen");
    if (!listen) continue;
    const std::string* text = listen->as_string();
    const auto port = text ? listen_port(*text) : std::nullopt;
    if (port)
      *listen = yaml::Value(fmt::format("127.0.0.1:{}", *port));
    else
      server.erase("listen");
  }
}

// The JSON text's tree, read by the strict reader so that its refusals keep their words.
[[nodiscard]] Result<yaml::Value> read_singbox(std::string_view config) {
  json::Reader reader(config);
  nlohmann::json doc;
  json::Status read = json::read_any(reader, doc);
  if (read) read = reader.finish();
  if (!read) return std::unexpected(texts::invalid_singbox_json(read.error().to_string()));
  // The reader's nesting limit is the conversion's, so this refuses nothing the reader took.
  auto value = yaml::from_json(doc);
  if (!value) return std::unexpected(texts::invalid_singbox_json(value.error().text()));
  return std::move(*value);
}

[[nodiscard]] Result<std::string> apply_singbox(std::string_view config, const RuntimeSettings& s) {
  auto doc = read_singbox(config);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (auto done = apply_singbox_runtime_settings(*doc, s); !done) return std::unexpected(std::move(done.error()));
  json::Writer w(json::Layout::Pretty);
  json::write_value(w, *doc);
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
    Result<> singbox(yaml::Value& doc) const override { return apply_singbox_runtime_settings(doc, s_); }

   private:
    const RuntimeSettings& s_;
  };
  return render::render_engine_config(store, apply_overrides, env, Step(settings));
}

void remove_strategy(nlohmann::json& object) {
  if (object.is_object()) object.erase("strategy");
}

void remove_strategy(yaml::Value& object) {
  if (object.is_mapping()) object.erase("strategy");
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

[[nodiscard]] Result<> apply_singbox_runtime_settings(yaml::Value& doc, const RuntimeSettings& s) {
  if (!doc.is_mapping()) return std::unexpected(texts::singbox_not_an_object());
  keep_singbox_listeners_local(doc, s);
  if (yaml::Value* log = doc.find("log"); log && log->is_mapping())
    log->set("level", s.log_level == "warning" ? std::string("warn") : s.log_level);
  if (s.controller_port != 0) {
    yaml::Value api = yaml::Value::mapping();
    api.set("external_controller", controller_address(s.controller_port));
    api.set("secret", s.secret);
    // The profile's own default mode never stands: the engine starts in the user's.
    api.set("default_mode", singbox_mode(routing_mode(s.mode)));
    ensure_mapping(doc, "experimental").set("clash_api", std::move(api));
  } else if (yaml::Value* experimental = doc.find("experimental"); experimental && experimental->is_mapping()) {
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
