/*
 * Turns a mihomo YAML or sing-box JSON configuration into one common Config and finds the rule a
 * connection falls under. Each format has its own readers and its own exception type; the two
 * public parse functions catch it and return its text, so only the first problem found is
 * reported. Outbounds are read before rules, because rule targets are checked against the names
 * collected by then. Matching works on the shared Rule and RuleItem form and knows the key names
 * of both formats. Lookups by name use an index that must be rebuilt after the outbounds change.
 */
#include "standins/engine/model.h"

#include <algorithm>
#include <arpa/inet.h>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "standins/engine/util.h"
#include "standins/engine/yaml_read.h"

namespace velmoran::standin {

namespace {

// Carries the text of a mihomo configuration error from any depth up to parse_mihomo(), the one
// place that catches it. Code that throws it elsewhere would let it escape the std::expected
// interface.
struct ConfigError {
  std::string text;
};

[[noreturn]] void fail(std::string text) { throw ConfigError{std::move(text)}; }

// Names the YAML tag shown in type errors. Integers are tested before is_number(), which is true
// for them too; in the other order 5 would be reported as !!float.
std::string yaml_kind(const Json& v) {
  if (v.is_string()) return "!!str";
  if (v.is_boolean()) return "!!bool";
  if (v.is_number_integer()) return "!!int";
  if (v.is_number()) return "!!float";
  if (v.is_array()) return "!!seq";
  if (v.is_object()) return "!!map";
  return "!!null";
}

// Never returns, so a caller needs no return statement after it. A scalar is quoted in the
// message, for instance: cannot unmarshal !!str `abc` into int. A list, a mapping or an empty
// string has no text to quote and gets the shorter form.
[[noreturn]] void type_error(const Json& v, const char* into) {
  const std::string shown = v.is_string() ? v.get<std::string>() : v.is_primitive() ? v.dump() : std::string();
  if (shown.empty()) fail(fmt::format("yaml: unmarshal errors:\n  cannot unmarshal {} into {}", yaml_kind(v), into));
  fail(fmt::format("yaml: unmarshal errors:\n  cannot unmarshal {} `{}` into {}", yaml_kind(v), shown, into));
}

// Typed reads of a YAML mapping member; a missing or null member keeps the fallback.
std::string y_string(const Json& obj, const char* key, std::string fallback = {}) {
  // A parent that is not a mapping also gives the fallback, so a caller may pass a section such as
  // profile without checking its type.
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return fallback;
  const Json& v = obj[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_boolean()) return v.dump();
  if (v.is_number_float()) return v.dump();
  type_error(v, "string");
}

long y_int(const Json& obj, const char* key, long fallback) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return fallback;
  const Json& v = obj[key];
  if (v.is_number_integer()) return v.get<long>();
  type_error(v, "int");
}

bool y_bool(const Json& obj, const char* key, bool fallback) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return fallback;
  const Json& v = obj[key];
  if (v.is_boolean()) return v.get<bool>();
  type_error(v, "bool");
}

// Reads a list of scalars as strings, so [80, a] gives 80 and a. A single value in place of the
// list is an error, unlike in j_list(). The fallback stands in for a missing or null key only; an
// explicit empty list stays empty.
std::vector<std::string> y_strings(const Json& obj, const char* key, std::vector<std::string> fallback = {}) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return fallback;
  const Json& v = obj[key];
  if (!v.is_array()) type_error(v, "[]string");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (item.is_string())
      out.push_back(item.get<std::string>());
    else if (item.is_primitive() && !item.is_null())
      out.push_back(item.dump());
    else
      type_error(item, "string");
  }
  return out;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// ---- mihomo ----------------------------------------------------------------------------------------

const std::map<std::string, std::string>& mihomo_proxy_types() {
  // Keys are the type words of the configuration, values the names stored in Outbound::type. A
  // word missing here makes parse_mihomo_doc() refuse the proxy, so the table is also the list of
  // accepted types.
  static const std::map<std::string, std::string> types{{"ss", "Shadowsocks"},
                                                        {"ssr", "ShadowsocksR"},
                                                        {"snell", "Snell"},
                                                        {"socks5", "Socks5"},
                                                        {"http", "Http"},
                                                        {"vmess", "Vmess"},
                                                        {"vless", "Vless"},
                                                        {"trojan", "Trojan"},
                                                        {"hysteria", "Hysteria"},
                                                        {"hysteria2", "Hysteria2"},
                                                        {"wireguard", "WireGuard"},
                                                        {"tuic", "Tuic"},
                                                        {"ssh", "Ssh"},
                                                        {"mieru", "Mieru"},
                                                        {"anytls", "AnyTLS"},
                                                        {"direct", "Direct"},
                                                        {"dns", "Dns"}};
  return types;
}

const std::map<std::string, std::string>& mihomo_group_types() {
  static const std::map<std::string, std::string> types{{"select", "Selector"},
                                                        {"url-test", "URLTest"},
                                                        {"fallback", "Fallback"},
                                                        {"load-balance", "LoadBalance"},
                                                        {"relay", "Relay"}};
  return types;
}

const std::map<std::string, std::string>& mihomo_rule_words() {
  // The rule words accepted at the start of a rule line, with the names stored in Rule::type.
  // IP-CIDR and IP-CIDR6 share one name. The rule item keeps the word itself, because
  // item_matches() compares the configuration spelling. Being listed here makes a word valid, but
  // a rule only matches if item_matches() knows the word as well.
  static const std::map<std::string, std::string> words{{"DOMAIN", "Domain"},
                                                        {"DOMAIN-SUFFIX", "DomainSuffix"},
                                                        {"DOMAIN-KEYWORD", "DomainKeyword"},
                                                        {"DOMAIN-REGEX", "DomainRegex"},
                                                        {"GEOSITE", "GeoSite"},
                                                        {"GEOIP", "GeoIP"},
                                                        {"SRC-GEOIP", "SrcGeoIP"},
                                                        {"IP-ASN", "IPASN"},
                                                        {"SRC-IP-ASN", "SrcIPASN"},
                                                        {"IP-CIDR", "IPCIDR"},
                                                        {"IP-CIDR6", "IPCIDR"},
                                                        {"SRC-IP-CIDR", "SrcIPCIDR"},
                                                        {"IP-SUFFIX", "IPSuffix"},
                                                        {"SRC-IP-SUFFIX", "SrcIPSuffix"},
                                                        {"SRC-PORT", "SrcPort"},
                                                        {"DST-PORT", "DstPort"},
                                                        {"IN-PORT", "InPort"},
                                                        {"DSCP", "DSCP"},
                                                        {"IN-USER", "InUser"},
                                                        {"IN-NAME", "InName"},
                                                        {"IN-TYPE", "InType"},
                                                        {"PROCESS-NAME", "ProcessName"},
                                                        {"PROCESS-PATH", "ProcessPath"},
                                                        {"PROCESS-NAME-REGEX", "ProcessNameRegex"},
                                                        {"PROCESS-PATH-REGEX", "ProcessPathRegex"},
                                                        {"RULE-SET", "RuleSet"},
                                                        {"NETWORK", "Network"},
                                                        {"UID", "Uid"},
                                                        {"SUB-RULE", "SubRules"},
                                                        {"MATCH", "Match"},
                                                        {"AND", "AND"},
                                                        {"OR", "OR"},
                                                        {"NOT", "NOT"}};
  return words;
}

Outbound builtin(const char* name, const char* type, bool udp) {
  Outbound o;
  o.name = name;
  o.type = type;
  o.kind = ascii_lower(type);
  o.udp = udp;
  return o;
}

// Parses lines of the form word, payload, target, options, keeping their order, since the first
// match wins later. targets must hold each proxy, group and built-in name by now, and
// c.rule_providers must be filled, because both are used to refuse unknown references. A missing
// or null rules key leaves the list empty.
void parse_mihomo_rules(const Json& doc, Config& c, const std::set<std::string>& targets) {
  if (!doc.contains("rules") || doc["rules"].is_null()) return;
  const Json& rules = doc["rules"];
  if (!rules.is_array()) type_error(rules, "[]string");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!rules[i].is_string()) type_error(rules[i], "string");
    const std::string line = rules[i].get<std::string>();
    // fail() throws, so nothing after a call to err() runs; the code below relies on that, for
    // instance when it uses known after the lookup check.
    const auto err = [&](const std::string& what) { fail(fmt::format("rules[{}] [{}] error: {}", i, line, what)); };
    const auto comma = line.find(',');
    const std::string word = trim(line.substr(0, comma));
    std::string rest = comma == std::string::npos ? std::string() : line.substr(comma + 1);
    const auto known = mihomo_rule_words().find(word);
    if (known == mihomo_rule_words().end()) err(fmt::format("unsupported rule type: {}", word));
    Rule r;
    r.type = known->second;
    std::vector<std::string> fields;
    // The payload of a logical rule has commas of its own, so its end is found by counting
    // brackets. For AND,((DOMAIN,a.com),(NETWORK,tcp)),Proxy the depth returns to 0 at the last
    // bracket; the payload is ((DOMAIN,a.com),(NETWORK,tcp)) and rest becomes Proxy. If the depth
    // never returns to 0, the rule is refused.
    if (word == "AND" || word == "OR" || word == "NOT") {
      int depth = 0;
      std::size_t end = std::string::npos;
      for (std::size_t k = 0; k < rest.size(); ++k) {
        if (rest[k] == '(') ++depth;
        if (rest[k] == ')' && --depth == 0) {
          end = k;
          break;
        }
      }
      if (end == std::string::npos) err("format invalid");
      r.payload = rest.substr(0, end + 1);
      rest = end + 1 < rest.size() && rest[end + 1] == ',' ? rest.substr(end + 2) : std::string();
      // item_matches() has no case for LOGIC, so logical rules are kept and checked for their
      // target but never match a connection.
      r.items.push_back({"LOGIC", {}});
    } else if (word != "MATCH") {
      const auto c2 = rest.find(',');
      r.payload = trim(rest.substr(0, c2));
      rest = c2 == std::string::npos ? std::string() : rest.substr(c2 + 1);
      r.items.push_back({word, {r.payload}});
    } else {
      r.items.push_back({word, {}});
    }
    // Only the text up to the next comma is the target; options after it, such as no-resolve, are
    // dropped.
    const auto c3 = rest.find(',');
    r.target = trim(rest.substr(0, c3));
    if (r.target.empty()) err("format invalid");
    if (word == "RULE-SET" &&
        std::find(c.rule_providers.begin(), c.rule_providers.end(), r.payload) == c.rule_providers.end()) {
      err(fmt::format("rule set [{}] not found", r.payload));
    }
    if (word == "GEOIP" || word == "GEOSITE") r.size = 0;
    // The target of SUB-RULE is not looked up among the outbounds, as it names a set of rules. Any
    // other target must be a known proxy, group or built-in.
    if (word != "SUB-RULE" && !targets.contains(r.target)) err(fmt::format("proxy [{}] not found", r.target));
    r.reject = r.target == "REJECT" || r.target == "REJECT-DROP";
    c.rules.push_back(std::move(r));
  }
}

// Builds the Config in an order the checks depend on: plain settings, rule provider names,
// built-in outbounds, proxies, groups, GLOBAL, then rules. Duplicate names are refused while
// proxies and groups are read, but group members are checked after the last group, so a group may
// refer to one that follows it. An error throws ConfigError and drops the half-built Config.
Config parse_mihomo_doc(const Json& doc, const std::string& path) {
  Config c;
  c.role = Role::mihomo;
  c.path = path;
  if (!doc.is_object()) type_error(doc, "config.RawConfig");
  c.controller = y_string(doc, "external-controller");
  c.secret = y_string(doc, "secret");
  c.mixed_port = y_int(doc, "mixed-port", 0);
  c.allow_lan = y_bool(doc, "allow-lan", false);
  c.bind_address = y_string(doc, "bind-address", "*");
  const auto mode = mihomo_mode(y_string(doc, "mode", "rule"));
  if (!mode) fail("invalid mode");
  c.mode = *mode;
  const auto level = mihomo_log_level(y_string(doc, "log-level", "info"));
  if (!level) fail("invalid mode");
  c.log_level = *level;
  c.unified_delay = y_bool(doc, "unified-delay", false);
  c.tcp_concurrent = y_bool(doc, "tcp-concurrent", false);
  c.ipv6 = y_bool(doc, "ipv6", true);
  c.find_process_mode = y_string(doc, "find-process-mode", "strict");
  if (doc.contains("profile")) c.store_selected = y_bool(doc["profile"], "store-selected", true);
  if (doc.contains("sniffer")) c.sniffing = y_bool(doc["sniffer"], "enable", false);
  if (doc.contains("dns")) c.dns_enable = y_bool(doc["dns"], "enable", false);
  if (doc.contains("hosts") && doc["hosts"].is_object()) {
    // Host names are lower-cased as keys. Of a list of addresses only the first is kept, and
    // entries of any other shape are skipped without an error.
    for (auto it = doc["hosts"].begin(); it != doc["hosts"].end(); ++it) {
      if (it.value().is_string())
        c.hosts[ascii_lower(it.key())] = it.value().get<std::string>();
      else if (it.value().is_array() && !it.value().empty() && it.value()[0].is_string())
        c.hosts[ascii_lower(it.key())] = it.value()[0].get<std::string>();
    }
  }
  // A tun section that is missing or null leaves the defaults of Config. Once it is present, the
  // fallbacks given here apply, so an empty mapping still gets auto-route on, one hijacked DNS
  // address and an interface address for each IP version.
  if (doc.contains("tun") && !doc["tun"].is_null()) {
    const Json& t = doc["tun"];
    c.tun.enable = y_bool(t, "enable", false);
    const auto stack = mihomo_tun_stack(y_string(t, "stack", "gvisor"));
    if (!stack) fail("invalid tun stack");
    c.tun.stack = *stack;
    c.tun.device = y_string(t, "device");
    c.tun.auto_route = y_bool(t, "auto-route", true);
    c.tun.auto_detect_interface = y_bool(t, "auto-detect-interface", true);
    c.tun.auto_redirect = y_bool(t, "auto-redirect", false);
    c.tun.strict_route = y_bool(t, "strict-route", false);
    c.tun.mtu = y_int(t, "mtu", 0);
    c.tun.dns_hijack = y_strings(t, "dns-hijack", {"0.0.0.0:53"});
    c.tun.inet4 = y_strings(t, "inet4-address", {"198.18.0.1/30"});
    c.tun.inet6 = y_strings(t, "inet6-address", {"fdfe:dcba:9876::1/126"});
    c.tun.route_exclude = y_strings(t, "route-exclude-address");
  }
  // Only the names are collected. This has to come before parse_mihomo_rules(), which refuses a
  // RULE-SET whose provider is not in the list.
  if (doc.contains("rule-providers") && doc["rule-providers"].is_object()) {
    for (auto it = doc["rule-providers"].begin(); it != doc["rule-providers"].end(); ++it)
      c.rule_providers.push_back(it.key());
  }

  c.outbounds.push_back(builtin("DIRECT", "Direct", true));
  c.outbounds.push_back(builtin("REJECT", "Reject", true));
  c.outbounds.push_back(builtin("REJECT-DROP", "RejectDrop", true));
  c.outbounds.push_back(builtin("COMPATIBLE", "Compatible", true));
  c.outbounds.push_back(builtin("PASS", "Pass", true));
  // Seeded with the built-in names, so a proxy or group that takes one of them is refused as a
  // duplicate. GLOBAL is not in the set yet, which lets the file define an outbound of that name.
  std::set<std::string> names{"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS"};
  std::vector<std::string> proxy_names, group_names;

  if (doc.contains("proxies") && !doc["proxies"].is_null()) {
    const Json& list = doc["proxies"];
    if (!list.is_array()) type_error(list, "[]map[string]interface {}");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Json& p = list[i];
      if (!p.is_object()) type_error(p, "map[string]interface {}");
      const std::string type = y_string(p, "type");
      if (type.empty()) fail(fmt::format("proxy {}: missing type", i));
      const auto known = mihomo_proxy_types().find(type);
      if (known == mihomo_proxy_types().end()) fail(fmt::format("proxy {}: unsupport proxy type: {}", i, type));
      Outbound o;
      o.name = y_string(p, "name");
      if (o.name.empty()) fail(fmt::format("proxy {}: missing name", i));
      if (names.contains(o.name)) fail(fmt::format("proxy {} is the duplicate name", o.name));
      o.type = known->second;
      o.kind = type;
      o.udp = y_bool(p, "udp", type == "direct" || type == "dns");
      o.dialer_proxy = y_string(p, "dialer-proxy");
      o.interface_name = y_string(p, "interface-name");
      o.routing_mark = y_int(p, "routing-mark", 0);
      o.tfo = y_bool(p, "tfo", false);
      o.mptcp = y_bool(p, "mptcp", false);
      o.uot = y_bool(p, "udp-over-tcp", false);
      o.xudp = y_bool(p, "xudp", false);
      if (p.contains("smux") && p["smux"].is_object()) o.smux = y_bool(p["smux"], "enabled", false);
      names.insert(o.name);
      proxy_names.push_back(o.name);
      c.outbounds.push_back(std::move(o));
    }
  }

  std::vector<Json> group_docs;
  if (doc.contains("proxy-groups") && !doc["proxy-groups"].is_null()) {
    const Json& list = doc["proxy-groups"];
    if (!list.is_array()) type_error(list, "[]map[string]interface {}");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Json& g = list[i];
      if (!g.is_object()) type_error(g, "map[string]interface {}");
      Outbound o;
      o.group = true;
      o.name = y_string(g, "name");
      if (o.name.empty()) fail(fmt::format("proxy group[{}]: missing name", i));
      const std::string type = y_string(g, "type");
      if (type.empty()) fail(fmt::format("proxy group[{}]: {}: missing type", i, o.name));
      const auto known = mihomo_group_types().find(type);
      if (known == mihomo_group_types().end())
        fail(fmt::format("proxy group[{}]: {}: unsupported group type: {}", i, o.name, type));
      if (names.contains(o.name)) fail(fmt::format("proxy group[{}]: {}: the duplicate name", i, o.name));
      o.type = known->second;
      o.kind = type;
      o.members = y_strings(g, "proxies");
      // Both keys add the configured proxies after the listed members and skip those already
      // there. With proxies A, B and C and a group that lists B, the members become B, A, C.
      // Groups and built-ins are not added.
      if (y_bool(g, "include-all", false) || y_bool(g, "include-all-proxies", false)) {
        std::set<std::string> listed(o.members.begin(), o.members.end());
        for (const auto& n : proxy_names)
          if (listed.insert(n).second) o.members.push_back(n);
      }
      // A group with no members passes if it names a provider under use; its member list then
      // stays empty, so later code must not expect a first member.
      if (o.members.empty() && y_strings(g, "use").empty())
        fail(fmt::format("proxy group[{}]: {}: `use` or `proxies` missing", i, o.name));
      o.test_url = y_string(g, "url", kDefaultTestUrl);
      o.expected_status = y_string(g, "expected-status", "*");
      o.interval_s = y_int(g, "interval", 0);
      o.tolerance = y_int(g, "tolerance", 0);
      o.hidden = y_bool(g, "hidden", false);
      o.icon = y_string(g, "icon");
      o.udp = true;
      names.insert(o.name);
      group_names.push_back(o.name);
      c.outbounds.push_back(std::move(o));
    }
  }
  c.reindex();
  std::set<std::string> member_names = names;
  member_names.insert("GLOBAL");
  for (std::size_t gi = 0; gi < group_names.size(); ++gi) {
    const Outbound* g = c.find(group_names[gi]);
    for (const auto& m : g->members) {
      if (!member_names.contains(m)) fail(fmt::format("proxy group[{}]: {}: '{}' not found", gi, g->name, m));
    }
  }
  // A group may not reach itself through its members.
  std::function<bool(const std::string&, std::vector<std::string>&)> loops = [&](const std::string& n,
                                                                                 std::vector<std::string>& stack) {
    // stack is the path from the starting group to n, and meeting n on it again means a loop. In
    // that case it is left unpopped so that the caller can print it: with A holding B and B
    // holding A, the start at A leaves A and B, shown as [A B]. Plain proxies and unknown names
    // end the walk.
    if (std::find(stack.begin(), stack.end(), n) != stack.end()) return true;
    const Outbound* o = c.find(n);
    if (o == nullptr || !o->group) return false;
    stack.push_back(n);
    for (const auto& m : o->members)
      if (loops(m, stack)) return true;
    stack.pop_back();
    return false;
  };
  for (std::size_t gi = 0; gi < group_names.size(); ++gi) {
    std::vector<std::string> stack;
    if (loops(group_names[gi], stack)) {
      std::string chain;
      for (const auto& s : stack) chain += (chain.empty() ? "" : " ") + s;
      fail(fmt::format("proxy group[{}]: loop is detected in ProxyGroup, please check following ProxyGroups: [{}]", gi,
                       chain));
    }
  }
  // A file without its own GLOBAL gets a selector over DIRECT, REJECT, the proxies and the groups,
  // in that order. It is added after the loop check; added earlier, it would make a group that
  // names GLOBAL as a member count as a loop, because GLOBAL holds that group in turn.
  if (c.find("GLOBAL") == nullptr) {
    Outbound global;
    global.name = "GLOBAL";
    global.type = "Selector";
    global.kind = "select";
    global.group = true;
    global.udp = true;
    global.members = {"DIRECT", "REJECT"};
    global.members.insert(global.members.end(), proxy_names.begin(), proxy_names.end());
    global.members.insert(global.members.end(), group_names.begin(), group_names.end());
    c.outbounds.push_back(std::move(global));
  }
  names.insert("GLOBAL");
  parse_mihomo_rules(doc, c, names);
  // The added GLOBAL changed the number of outbounds, which makes find() ignore the older index;
  // this rebuild covers it.
  c.reindex();
  return c;
}

// ---- sing-box --------------------------------------------------------------------------------------

struct SbError {
  // A text that starts with json: marks a decoding error. parse_singbox() tests for that prefix
  // and puts the path of the file in front, while other texts pass through as they are, so the
  // prefix must be kept when a message changes.
  std::string text;
};

const std::map<std::string, std::string>& singbox_types() {
  // Maps the type word of an outbound to the name stored in Outbound::type; block becomes Reject.
  // Unlike in the mihomo tables, groups are listed here too, because sing-box keeps them in the
  // same outbounds list.
  static const std::map<std::string, std::string> types{{"direct", "Direct"},
                                                        {"block", "Reject"},
                                                        {"dns", "DNS"},
                                                        {"socks", "SOCKS"},
                                                        {"http", "HTTP"},
                                                        {"shadowsocks", "Shadowsocks"},
                                                        {"vmess", "VMess"},
                                                        {"trojan", "Trojan"},
                                                        {"naive", "Naive"},
                                                        {"wireguard", "WireGuard"},
                                                        {"hysteria", "Hysteria"},
                                                        {"hysteria2", "Hysteria2"},
                                                        {"tor", "Tor"},
                                                        {"ssh", "SSH"},
                                                        {"shadowtls", "ShadowTLS"},
                                                        {"shadowsocksr", "ShadowsocksR"},
                                                        {"vless", "VLESS"},
                                                        {"tuic", "TUIC"},
                                                        {"anytls", "AnyTLS"},
                                                        {"tailscale", "Tailscale"},
                                                        {"selector", "Selector"},
                                                        {"urltest", "URLTest"}};
  return types;
}

// The keys a mixed inbound may have, apart from two that its parser adds. strict_keys() refuses
// the whole configuration for a key outside the set, so a new option must be entered here before a
// file may use it.
const std::set<std::string> kListenFields{"type",
                                          "tag",
                                          "listen",
                                          "listen_port",
                                          "tcp_fast_open",
                                          "tcp_multi_path",
                                          "udp_fragment",
                                          "udp_timeout",
                                          "detour",
                                          "sniff",
                                          "sniff_override_destination",
                                          "sniff_timeout",
                                          "domain_strategy",
                                          "udp_disable_domain_unmapping",
                                          "bind_interface",
                                          "routing_mark",
                                          "reuse_addr",
                                          "netns",
                                          "disable_tcp_keep_alive",
                                          "tcp_keep_alive",
                                          "tcp_keep_alive_interval"};

const std::set<std::string> kTunFields{"type",
                                       "tag",
                                       "interface_name",
                                       "mtu",
                                       "address",
                                       "inet4_address",
                                       "inet6_address",
                                       "auto_route",
                                       "iproute2_table_index",
                                       "iproute2_rule_index",
                                       "auto_redirect",
                                       "auto_redirect_input_mark",
                                       "auto_redirect_output_mark",
                                       "auto_redirect_reset_mark",
                                       "auto_redirect_nfqueue",
                                       "exclude_mptcp",
                                       "loopback_address",
                                       "strict_route",
                                       "route_address",
                                       "route_address_set",
                                       "route_exclude_address",
                                       "route_exclude_address_set",
                                       "include_interface",
                                       "exclude_interface",
                                       "include_uid",
                                       "include_uid_range",
                                       "exclude_uid",
                                       "exclude_uid_range",
                                       "include_android_user",
                                       "include_package",
                                       "exclude_package",
                                       "udp_timeout",
                                       "stack",
                                       "platform",
                                       "endpoint_independent_nat",
                                       "gso",
                                       "inet4_route_address",
                                       "inet6_route_address",
                                       "inet4_route_exclude_address",
                                       "inet6_route_exclude_address",
                                       "sniff",
                                       "sniff_override_destination",
                                       "sniff_timeout",
                                       "domain_strategy",
                                       "udp_disable_domain_unmapping",
                                       "detour"};

// Refuses unknown keys, as sing-box does, so that a misspelt option is not silently ignored. A
// value that is not an object passes; the typed readers then give their fallbacks for it.
void strict_keys(const Json& obj, const std::set<std::string>& allowed) {
  if (!obj.is_object()) return;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!allowed.contains(it.key())) throw SbError{fmt::format("json: unknown field \"{}\"", it.key())};
  }
}

// Stricter than y_string(): a number or boolean is an error instead of being turned into text.
// Missing, null and a parent that is not an object give the fallback.
std::string j_string(const Json& obj, const char* key, std::string fallback = {}) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return fallback;
  if (!obj[key].is_string())
    throw SbError{fmt::format("json: cannot unmarshal {} into Go value of type string", obj[key].type_name())};
  return obj[key].get<std::string>();
}

bool j_bool(const Json& obj, const char* key, bool fallback) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return fallback;
  if (!obj[key].is_boolean())
    throw SbError{fmt::format("json: cannot unmarshal {} into Go value of type bool", obj[key].type_name())};
  return obj[key].get<bool>();
}

long j_int(const Json& obj, const char* key, long fallback) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return fallback;
  if (!obj[key].is_number_integer())
    throw SbError{fmt::format("json: cannot unmarshal {} into Go value of type uint16", obj[key].type_name())};
  return obj[key].get<long>();
}

// A string or a list of strings (sing-box's Listable).
std::vector<std::string> j_list(const Json& v) {
  // A value of another kind, such as a boolean, null or an object, gives an empty list and no
  // error. parse_singbox_rule() depends on that and fills in booleans itself.
  std::vector<std::string> out;
  if (v.is_string())
    out.push_back(v.get<std::string>());
  else if (v.is_number_integer())
    out.push_back(v.dump());
  else if (v.is_array())
    for (const auto& item : v) out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return out;
}

// Adds up a duration in the Go style: 1h30m gives 3600 + 1800 = 5400. Whole numbers with the units
// d, h, m, s and ms are understood. A millisecond part is accepted but adds nothing, so 500ms
// gives 0. Other text, such as 1.5h, gives the fallback and not the part read so far.
long go_duration_seconds(const std::string& text, long fallback) {
  if (text.empty()) return fallback;
  long total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j == i) return fallback;
    const long n = std::stol(text.substr(i, j - i));
    std::size_t k = j;
    while (k < text.size() && std::isalpha(static_cast<unsigned char>(text[k]))) ++k;
    const std::string unit = text.substr(j, k - j);
    if (unit == "d")
      total += n * 86400;
    else if (unit == "h")
      total += n * 3600;
    else if (unit == "m")
      total += n * 60;
    else if (unit == "s")
      total += n;
    else if (unit != "ms")
      return fallback;
    i = k;
  }
  return total;
}

// The condition keys of a rule, in the order in which the rule text prints them, whatever their
// order in the file. The parser also uses the list to tell known conditions from unknown ones, so
// a key belongs either here or in kActionKeys.
const std::vector<std::string> kItemOrder{"inbound",
                                          "ip_version",
                                          "network",
                                          "auth_user",
                                          "protocol",
                                          "client",
                                          "domain",
                                          "domain_suffix",
                                          "domain_keyword",
                                          "domain_regex",
                                          "source_ip_cidr",
                                          "source_ip_is_private",
                                          "ip_cidr",
                                          "ip_is_private",
                                          "source_port",
                                          "source_port_range",
                                          "port",
                                          "port_range",
                                          "process_name",
                                          "process_path",
                                          "process_path_regex",
                                          "package_name",
                                          "user",
                                          "user_id",
                                          "clash_mode",
                                          "network_type",
                                          "network_is_expensive",
                                          "network_is_constrained",
                                          "wifi_ssid",
                                          "wifi_bssid",
                                          "rule_set",
                                          "rule_set_ip_cidr_match_source"};

// Keys of a rule that are not conditions. One missing both here and in kItemOrder is stored as a
// condition that item_matches() does not know. Listing a key here only makes it accepted; it has
// no effect unless the parser reads it.
const std::set<std::string> kActionKeys{"action",
                                        "outbound",
                                        "override_address",
                                        "override_port",
                                        "network_strategy",
                                        "fallback_delay",
                                        "udp_disable_domain_unmapping",
                                        "udp_connect",
                                        "udp_timeout",
                                        "tls_fragment",
                                        "tls_fragment_fallback_delay",
                                        "tls_record_fragment",
                                        "method",
                                        "no_drop",
                                        "sniffer",
                                        "timeout",
                                        "server",
                                        "strategy",
                                        "disable_cache",
                                        "rewrite_ttl",
                                        "client_subnet",
                                        "type",
                                        "mode",
                                        "rules",
                                        "invert"};

// Parses one rule, calling itself for the parts of a logical rule. Nested rules return before the
// action is looked at, as only the outer rule has a target. index is that of the outer rule at
// each depth, so an error in a nested rule names the top-level entry. tags must hold all outbound
// tags already.
Rule parse_singbox_rule(const Json& r, std::size_t index, const std::set<std::string>& tags, bool nested) {
  const auto err = [&](const std::string& what) {
    throw SbError{fmt::format("create service: initialize router: parse rule[{}]: {}", index, what)};
  };
  if (!r.is_object()) err("invalid rule");
  Rule out;
  out.invert = j_bool(r, "invert", false);
  const std::string type = j_string(r, "type");
  if (type == "logical") {
    out.type = "logical";
    const std::string mode = j_string(r, "mode");
    if (mode != "and" && mode != "or") err(fmt::format("unknown logical mode: {}", mode));
    out.logical_or = mode == "or";
    std::string desc;
    if (r.contains("rules") && r["rules"].is_array()) {
      for (const auto& sub : r["rules"]) {
        out.sub.push_back(parse_singbox_rule(sub, index, tags, true));
        // Builds the text from the payloads of the parts: domain=a.com and port=443 joined by and
        // become (domain=a.com && port=443).
        desc += (desc.empty() ? "" : (out.logical_or ? " || " : " && ")) + out.sub.back().payload;
      }
    }
    out.payload = "(" + desc + ")";
  } else if (type.empty() || type == "default") {
    out.type = "default";
    for (const char* removed : {"geoip", "source_geoip", "geosite"}) {
      if (r.contains(removed)) {
        const std::string db = std::string(removed) == "geosite" ? "geosite" : "geoip";
        err(fmt::format("{} database is deprecated in sing-box 1.8.0 and removed in sing-box 1.12.0", db));
      }
    }
    std::string desc;
    for (const auto& key : kItemOrder) {
      if (!r.contains(key)) continue;
      RuleItem item{key, j_list(r[key])};
      // j_list() gives nothing for a boolean, so true or false is put in here; ip_is_private set
      // to true is then shown as ip_is_private=true.
      if (r[key].is_boolean()) item.values = {r[key].get<bool>() ? "true" : "false"};
      std::string shown;
      if (item.values.size() == 1)
        shown = item.values[0];
      else {
        for (const auto& v : item.values) shown += (shown.empty() ? "" : " ") + v;
        shown = "[" + shown + "]";
      }
      desc += (desc.empty() ? "" : " ") + key + "=" + shown;
      out.items.push_back(std::move(item));
    }
    for (auto it = r.begin(); it != r.end(); ++it) {
      if (!kActionKeys.contains(it.key()) &&
          std::find(kItemOrder.begin(), kItemOrder.end(), it.key()) == kItemOrder.end()) {
        out.items.push_back({it.key(), j_list(it.value())});  // kept so that the rule never matches
      }
    }
    out.payload = desc;
  } else {
    err(fmt::format("unknown rule type: {}", type));
  }
  // The mark goes in before the nested return, so an inverted part also shows up with ! inside the
  // text of its parent.
  if (out.invert) out.payload = "!" + out.payload;
  if (nested) return out;
  std::string action = j_string(r, "action");
  const std::string outbound = j_string(r, "outbound");
  if (action.empty()) action = "route";
  if (action == "route") {
    if (outbound.empty()) err("missing outbound field");
    if (!tags.contains(outbound)) err(fmt::format("outbound not found: {}", outbound));
    out.target = outbound;
    out.action = "route(" + outbound + ")";
  } else if (action == "reject") {
    out.action = "reject";
    out.reject = true;
  } else if (action == "sniff" || action == "hijack-dns" || action == "route-options" || action == "resolve") {
    out.action = action;
    // match_rules() steps over rules that are not final. Of these four only hijack-dns ends the
    // search; the others prepare a connection and leave the choice to a later rule.
    out.final = action == "hijack-dns";
  } else {
    err(fmt::format("unknown rule action: {}", action));
  }
  return out;
}

// Gathers each clash_mode string of a rule list, going down into logical rules. The set removes
// exact repeats only: rule and Rule both stay and are sorted out when the mode list is built.
void collect_modes(const Json& rules, std::set<std::string>& modes) {
  if (!rules.is_array()) return;
  for (const auto& r : rules) {
    if (!r.is_object()) continue;
    if (r.contains("clash_mode") && r["clash_mode"].is_string()) modes.insert(r["clash_mode"].get<std::string>());
    if (r.contains("rules")) collect_modes(r["rules"], modes);
  }
}

// Reads the sections in the order their checks need: outbounds give the tags that rules and the
// final outbound are tested against, and rules give the modes for the mode list at the end. An
// empty object is valid and yields one direct outbound plus GLOBAL. The path is not known here;
// parse_singbox() fills it in.
Config parse_singbox_doc(const Json& doc) {
  Config c;
  c.role = Role::singbox;
  c.ipv6 = false;
  c.bind_address = "*";
  c.store_selected = false;
  if (!doc.is_object()) throw SbError{"json: cannot unmarshal non-object into Go value of type option._Options"};
  strict_keys(doc, {"$schema", "log", "dns", "ntp", "certificate", "endpoints", "inbounds", "outbounds", "route",
                    "experimental", "services", "providers"});
  // log
  c.log_level = "trace";
  if (doc.contains("log")) {
    const Json& log = doc["log"];
    strict_keys(log, {"disabled", "level", "output", "timestamp"});
    c.log_disabled = j_bool(log, "disabled", false);
    c.log_output = j_string(log, "output");
    c.log_timestamp = j_bool(log, "timestamp", false);
    std::string level = ascii_lower(j_string(log, "level"));
    if (level.empty()) level = "trace";
    if (level == "warning") level = "warn";
    static const std::set<std::string> levels{"trace", "debug", "info", "warn", "error", "fatal", "panic"};
    if (!levels.contains(level))
      throw SbError{fmt::format("create service: create log factory: unknown level: {}", level)};
    c.log_level = level;
  }
  // outbounds
  std::set<std::string> tags;
  if (doc.contains("outbounds") && doc["outbounds"].is_array()) {
    const Json& list = doc["outbounds"];
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Json& o = list[i];
      const auto err = [&](const std::string& what) {
        throw SbError{fmt::format("create service: initialize outbound[{}]: {}", i, what)};
      };
      if (!o.is_object()) err("invalid outbound");
      const std::string type = j_string(o, "type");
      const auto known = singbox_types().find(type);
      if (known == singbox_types().end()) err(fmt::format("unknown outbound type: {}", type));
      Outbound out;
      out.name = j_string(o, "tag", std::to_string(i));
      if (tags.contains(out.name)) err(fmt::format("duplicate outbound/endpoint tag: {}", out.name));
      out.type = known->second;
      out.kind = type;
      out.udp = true;
      if (type == "selector" || type == "urltest") {
        if (type == "selector")
          strict_keys(o, {"type", "tag", "outbounds", "default", "interrupt_exist_connections"});
        else
          strict_keys(o, {"type", "tag", "outbounds", "url", "interval", "tolerance", "idle_timeout",
                          "interrupt_exist_connections"});
        out.group = true;
        out.members = o.contains("outbounds") ? j_list(o["outbounds"]) : std::vector<std::string>{};
        if (out.members.empty()) err("missing tags");
        out.default_member = j_string(o, "default");
        out.test_url = j_string(o, "url", kDefaultTestUrl);
        // Without an interval the value is 180 seconds, the same as 3m. A text that
        // go_duration_seconds() answers with its fallback gives 180 as well and raises no error.
        out.interval_s = go_duration_seconds(j_string(o, "interval"), 180);
        out.tolerance = j_int(o, "tolerance", 50);
      }
      tags.insert(out.name);
      c.outbounds.push_back(std::move(out));
    }
    // Members are checked in a second pass, once the tags are complete, so a group may name an
    // outbound that follows it.
    for (std::size_t i = 0; i < c.outbounds.size(); ++i) {
      for (const auto& m : c.outbounds[i].members) {
        if (!tags.contains(m))
          throw SbError{fmt::format("create service: initialize outbound[{}]: outbound not found: {}", i, m)};
      }
      const auto& d = c.outbounds[i].default_member;
      if (!d.empty() &&
          std::find(c.outbounds[i].members.begin(), c.outbounds[i].members.end(), d) == c.outbounds[i].members.end())
        throw SbError{fmt::format("create service: initialize outbound[{}]: default outbound not found: {}", i, d)};
    }
  }
  // With no outbounds at all, one direct outbound is made up. The code below relies on the list
  // not being empty when it takes the first entry as the default.
  if (c.outbounds.empty()) {
    Outbound direct;
    direct.name = "direct";
    direct.type = "Direct";
    direct.kind = "direct";
    direct.udp = true;
    c.outbounds.push_back(direct);
    tags.insert("direct");
  }
  // inbounds
  if (doc.contains("inbounds") && doc["inbounds"].is_array()) {
    const Json& list = doc["inbounds"];
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Json& in = list[i];
      const std::string type = j_string(in, "type");
      if (type == "mixed") {
        auto allowed = kListenFields;
        allowed.insert({"users", "set_system_proxy"});
        strict_keys(in, allowed);
        // The first mixed inbound sets the tag, address and port; later ones are only checked for
        // their keys. For tun it is the other way round: the last one wins.
        if (c.mixed_tag.empty()) {
          c.mixed_tag = j_string(in, "tag", "mixed");
          c.mixed_listen = j_string(in, "listen", "::");
          c.mixed_port = j_int(in, "listen_port", 0);
        }
      } else if (type == "tun") {
        strict_keys(in, kTunFields);
        c.tun_inbound = true;
        c.tun_tag = j_string(in, "tag", "tun");
        c.tun.device = j_string(in, "interface_name");
        c.tun.stack = j_string(in, "stack", "system");
      } else if (type != "socks" && type != "http" && type != "direct" && type != "redirect" && type != "tproxy" &&
                 type != "shadowsocks" && type != "vmess" && type != "trojan" && type != "naive" &&
                 type != "hysteria" && type != "hysteria2" && type != "shadowtls" && type != "vless" &&
                 type != "tuic" && type != "anytls") {
        throw SbError{fmt::format("create service: initialize inbound[{}]: unknown inbound type: {}", i, type)};
      }
    }
  }
  // route
  std::set<std::string> modes;
  if (doc.contains("route")) {
    const Json& route = doc["route"];
    strict_keys(
        route, {"rules", "rule_set", "final", "find_process", "auto_detect_interface", "override_android_vpn",
                "default_interface", "default_mark", "default_domain_resolver", "default_network_strategy",
                "default_network_type", "default_fallback_network_type", "default_fallback_delay", "geoip", "geosite"});
    if (route.contains("geoip"))
      throw SbError{
          "create service: initialize router: geoip database is deprecated in sing-box 1.8.0 and removed in sing-box "
          "1.12.0"};
    if (route.contains("geosite"))
      throw SbError{
          "create service: initialize router: geosite database is deprecated in sing-box 1.8.0 and removed in sing-box "
          "1.12.0"};
    c.find_process = j_bool(route, "find_process", false);
    if (route.contains("rule_set") && route["rule_set"].is_array()) {
      const Json& sets = route["rule_set"];
      for (std::size_t i = 0; i < sets.size(); ++i) {
        const std::string tag = j_string(sets[i], "tag");
        if (tag.empty()) throw SbError{fmt::format("create service: initialize rule-set[{}]: missing tag", i)};
        const std::string type = j_string(sets[i], "type");
        if (type != "remote" && type != "local" && type != "inline")
          throw SbError{fmt::format("create service: initialize rule-set[{}]: unknown rule-set type: {}", i, type)};
        c.rule_providers.push_back(tag);
      }
    }
    if (route.contains("rules") && route["rules"].is_array()) {
      for (std::size_t i = 0; i < route["rules"].size(); ++i)
        c.rules.push_back(parse_singbox_rule(route["rules"][i], i, tags, false));
      collect_modes(route["rules"], modes);
    }
    c.default_outbound = j_string(route, "final");
    if (!c.default_outbound.empty() && !tags.contains(c.default_outbound))
      throw SbError{
          fmt::format("create service: initialize router: default outbound not found: {}", c.default_outbound)};
  }
  // Without final the first outbound of the file is the default. This must be settled before
  // GLOBAL is put at the front of the list below, or GLOBAL would become its own default.
  if (c.default_outbound.empty()) c.default_outbound = c.outbounds.front().name;
  if (doc.contains("dns") && doc["dns"].is_object()) {
    c.dns_enable = true;
    if (doc["dns"].contains("rules")) collect_modes(doc["dns"]["rules"], modes);
  }
  // experimental
  std::string default_mode = "Rule";
  if (doc.contains("experimental")) {
    const Json& ex = doc["experimental"];
    strict_keys(ex, {"cache_file", "clash_api", "v2ray_api", "debug"});
    if (ex.contains("cache_file")) {
      const Json& cf = ex["cache_file"];
      strict_keys(cf, {"enabled", "path", "cache_id", "store_fakeip", "store_rdrc", "rdrc_timeout"});
      if (j_bool(cf, "enabled", false)) c.cache_file = j_string(cf, "path", "cache.db");
    }
    if (ex.contains("clash_api")) {
      const Json& api = ex["clash_api"];
      // These older keys are looked for before strict_keys() runs, which would otherwise report
      // them as unknown fields and hide the hint to use experimental.cache_file.
      for (const char* old : {"cache_file", "cache_id", "store_mode", "store_selected", "store_fakeip"}) {
        if (api.is_object() && api.contains(old))
          throw SbError{fmt::format(
              "create service: clash_api.{} is deprecated in sing-box 1.8.0, use experimental.cache_file instead.",
              old)};
      }
      strict_keys(api,
                  {"external_controller", "external_ui", "external_ui_download_url", "external_ui_download_detour",
                   "secret", "default_mode", "access_control_allow_origin", "access_control_allow_private_network"});
      c.has_clash_api = true;
      c.controller = j_string(api, "external_controller");
      c.secret = j_string(api, "secret");
      default_mode = j_string(api, "default_mode", "Rule");
    }
  }
  // The mode list: custom modes sorted, then Rule, Global and Direct when used; the default mode first
  // when it is missing.
  std::vector<std::string> custom, known;
  // Built in two groups. With the modes Work, direct and global in use and Rule as the default,
  // custom gets Work and known gets global and direct; Rule is not among them, so it goes to the
  // front and the list is Rule, Work, global, direct.
  for (const auto& m : modes) {
    if (ascii_iequals(m, "rule") || ascii_iequals(m, "global") || ascii_iequals(m, "direct")) continue;
    custom.push_back(m);
  }
  for (const char* k : {"Rule", "Global", "Direct"}) {
    for (const auto& m : modes)
      if (ascii_iequals(m, k)) {
        // A mode written in two ways, such as rule and Rule, is listed once, in the spelling that
        // sorts first.
        known.push_back(m);
        break;
      }
  }
  c.mode_list = custom;
  c.mode_list.insert(c.mode_list.end(), known.begin(), known.end());
  if (std::none_of(c.mode_list.begin(), c.mode_list.end(),
                   [&](const std::string& m) { return ascii_iequals(m, default_mode); }))
    c.mode_list.insert(c.mode_list.begin(), default_mode);
  c.mode = default_mode;
  // GLOBAL lists the default outbound first and then the others, leaving out direct, block and dns
  // types. With direct, a and b in the file and a as final, the members are a, b. If the default
  // itself is of a left-out type, it is taken off again but still recorded as default_member, so
  // that name need not be among the members.
  if (c.find("GLOBAL") == nullptr) {
    Outbound global;
    global.name = "GLOBAL";
    global.type = "Fallback";
    global.kind = "global";
    global.group = true;
    global.udp = true;
    global.members.push_back(c.default_outbound);
    for (const auto& o : c.outbounds) {
      if (o.kind == "direct" || o.kind == "block" || o.kind == "dns" || o.name == c.default_outbound) continue;
      global.members.push_back(o.name);
    }
    if (const Outbound* d = c.find(c.default_outbound);
        d != nullptr && (d->kind == "direct" || d->kind == "block" || d->kind == "dns"))
      global.members.erase(global.members.begin());
    global.default_member = c.default_outbound;
    // Inserting at the front moves each outbound by one place, so pointers from find() taken
    // before this line are no longer valid and the index has to be rebuilt below.
    c.outbounds.insert(c.outbounds.begin(), std::move(global));
  }
  c.reindex();
  return c;
}

// ---- matching --------------------------------------------------------------------------------------

bool host_is_ipv4(const std::string& host, std::uint32_t& out) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

bool in_cidr(const std::string& host, const std::string& cidr) {
  std::uint32_t ip = 0, net = 0;
  if (!host_is_ipv4(host, ip)) return false;
  const auto slash = cidr.find('/');
  if (!host_is_ipv4(cidr.substr(0, slash), net)) return false;
  const int bits = slash == std::string::npos ? 32 : std::atoi(cidr.c_str() + slash + 1);
  // A prefix of 0 would shift a 32-bit value by 32, and one above 32 by a negative count; both are
  // undefined in C++, hence the early return and the separate case for 32 and more.
  if (bits <= 0) return true;
  const std::uint32_t mask = bits >= 32 ? 0xffffffffu : ~((1u << (32 - bits)) - 1);
  return (ip & mask) == (net & mask);
}

// Accepts single ports and ranges, separated by / or a comma, with - or : between the two ends. In
// 80/8000-9000 the port 8443 fails the first part and lies in the second. An open end is filled
// in: :1024 means 0 to 1024 and 1024: means 1024 to 65535. An empty part matches nothing.
bool port_matches(const std::string& spec, std::uint16_t port) {
  std::size_t start = 0;
  while (start <= spec.size()) {
    auto sep = spec.find_first_of("/,", start);
    if (sep == std::string::npos) sep = spec.size();
    const std::string part = trim(spec.substr(start, sep - start));
    const auto dash = part.find_first_of("-:");
    if (dash == std::string::npos) {
      if (!part.empty() && std::atoi(part.c_str()) == port) return true;
    } else {
      const int lo = part.substr(0, dash).empty() ? 0 : std::atoi(part.c_str());
      const int hi = part.substr(dash + 1).empty() ? 65535 : std::atoi(part.c_str() + dash + 1);
      if (port >= lo && port <= hi) return true;
    }
    start = sep + 1;
  }
  return false;
}

bool domain_suffix(const std::string& host, const std::string& suffix) {
  const std::string h = ascii_lower(host), s = ascii_lower(suffix);
  if (s.starts_with(".")) return h.ends_with(s);
  return h == s || h.ends_with("." + s);
}

// Tests one condition; one matching value is enough. Conditions are keyed by the words of either
// format, upper case for mihomo and lower case for sing-box. A key without a case here, such as
// PROCESS-NAME or rule_set, gives false.
bool item_matches(const RuleItem& item, const std::string& host, std::uint16_t port, const std::string& mode,
                  const std::string& inbound) {
  const auto any = [&](auto pred) { return std::any_of(item.values.begin(), item.values.end(), pred); };
  const std::string& k = item.key;
  if (k == "MATCH") return true;
  if (k == "DOMAIN" || k == "domain") return any([&](const std::string& v) { return ascii_iequals(v, host); });
  if (k == "DOMAIN-SUFFIX" || k == "domain_suffix")
    return any([&](const std::string& v) { return domain_suffix(host, v); });
  if (k == "DOMAIN-KEYWORD" || k == "domain_keyword")
    return any([&](const std::string& v) { return ascii_lower(host).find(ascii_lower(v)) != std::string::npos; });
  if (k == "IP-CIDR" || k == "IP-CIDR6" || k == "ip_cidr")
    return any([&](const std::string& v) { return in_cidr(host, v); });
  if (k == "DST-PORT" || k == "port") return any([&](const std::string& v) { return port_matches(v, port); });
  if (k == "port_range") return any([&](const std::string& v) { return port_matches(v, port); });
  if (k == "NETWORK" || k == "network") return any([&](const std::string& v) { return ascii_iequals(v, "tcp"); });
  if (k == "clash_mode") return any([&](const std::string& v) { return ascii_iequals(v, mode); });
  if (k == "inbound") return any([&](const std::string& v) { return v == inbound; });
  return false;
}

// All items of a plain rule must hold, and a rule with no items counts as not matching. A logical
// rule combines its parts: and starts as true and is cleared by a failing part, or starts as false
// and is set by a matching one. Inversion comes last and applies to the combined result, at each
// depth separately.
bool rule_matches(const Rule& r, const std::string& host, std::uint16_t port, const std::string& mode,
                  const std::string& inbound) {
  bool m;
  if (!r.sub.empty()) {
    m = !r.logical_or;
    for (const auto& s : r.sub) {
      const bool sm = rule_matches(s, host, port, mode, inbound);
      if (r.logical_or && sm) m = true;
      if (!r.logical_or && !sm) m = false;
    }
  } else {
    m = !r.items.empty();
    for (const auto& item : r.items)
      if (!item_matches(item, host, port, mode, inbound)) m = false;
  }
  return r.invert ? !m : m;
}

}  // namespace

// The index is used while its recorded size equals the number of outbounds; after an insert or
// removal the list is scanned until reindex() runs. The name is compared again, so an entry that
// moved falls through to the scan too. A name missing from an index of the right size gives
// nullptr without a scan, so a rename calls for reindex(). The pointer goes into outbounds and is
// valid only until that vector changes.
const Outbound* Config::find(const std::string& name) const {
  if (indexed_ == outbounds.size()) {
    const auto it = index_.find(name);
    if (it == index_.end()) return nullptr;
    if (it->second < outbounds.size() && outbounds[it->second].name == name) return &outbounds[it->second];
  }
  for (const auto& o : outbounds)
    if (o.name == name) return &o;
  return nullptr;
}

void Config::reindex() {
  index_.clear();
  index_.reserve(outbounds.size());
  // try_emplace keeps the first position of a repeated name, the same entry the scan in find()
  // would return.
  for (std::size_t i = 0; i < outbounds.size(); ++i) index_.try_emplace(outbounds[i].name, i);
  indexed_ = outbounds.size();
}

// Covers the five outbounds that parse_mihomo_doc() adds to each Config, and GLOBAL, which it adds
// when the file has none. The test is exact, so direct in lower case is not a built-in name.
bool mihomo_builtin(const std::string& name) {
  return name == "DIRECT" || name == "REJECT" || name == "REJECT-DROP" || name == "COMPATIBLE" || name == "PASS" ||
         name == "GLOBAL";
}

// Returns the lower-case form, so Rule and RULE are both stored as rule; nullopt marks an unknown
// word.
std::optional<std::string> mihomo_mode(const std::string& text) {
  const std::string m = ascii_lower(text);
  if (m == "rule" || m == "global" || m == "direct") return m;
  return std::nullopt;
}

std::optional<std::string> mihomo_log_level(const std::string& text) {
  const std::string m = ascii_lower(text);
  if (m == "silent" || m == "error" || m == "warning" || m == "info" || m == "debug") return m;
  return std::nullopt;
}

// Here the result is a fixed spelling and not the lower-case input: gvisor in any letter case
// becomes gVisor.
std::optional<std::string> mihomo_tun_stack(const std::string& text) {
  const std::string m = ascii_lower(text);
  if (m == "gvisor") return "gVisor";
  if (m == "system") return "System";
  if (m == "mixed") return "Mixed";
  return std::nullopt;
}

// Blank text is refused before the YAML reader sees it, and a document that reads as null after
// it, both with the same message. Errors of read_yaml() are passed on; errors of content arrive as
// ConfigError and are returned as text.
[[nodiscard]] std::expected<Config, std::string> parse_mihomo(const std::string& text, const std::string& path) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    return std::unexpected(fmt::format("configuration file {} is empty", path));
  auto doc = read_yaml(text);
  if (!doc) return std::unexpected(doc.error());
  if (doc->is_null()) return std::unexpected(fmt::format("configuration file {} is empty", path));
  try {
    return parse_mihomo_doc(*doc, path);
  } catch (const ConfigError& e) {
    return std::unexpected(e.text);
  }
}

[[nodiscard]] std::expected<Config, std::string> parse_singbox(const std::string& text, const std::string& path) {
  Json doc;
  try {
    // The last argument lets the file carry C-style comments; the one before it makes parse()
    // throw on a syntax error, which the handler below expects.
    doc = Json::parse(text, nullptr, true, true);
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    if (const auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos)
      what = what.substr(close + 2);
    return std::unexpected(fmt::format("decode config at {}: {}", path, what));
  }
  try {
    Config c = parse_singbox_doc(doc);
    c.path = path;
    return c;
  } catch (const SbError& e) {
    if (e.text.starts_with("json: ")) return std::unexpected(fmt::format("decode config at {}: {}", path, e.text));
    return std::unexpected(e.text);
  }
}

// Walks the rules in file order and returns the first final one that matches. A matching rule that
// is not final, such as sniff, is stepped over. nullopt means no rule decided, which leaves the
// choice to the caller. The result points into cfg.rules, so cfg must outlive it and its rules
// must not change meanwhile.
std::optional<RuleMatch> match_rules(const Config& cfg, const std::string& host, std::uint16_t port,
                                     const std::string& mode) {
  for (const auto& r : cfg.rules) {
    if (!rule_matches(r, host, port, mode, cfg.mixed_tag)) continue;
    if (!r.final) continue;
    return RuleMatch{&r, r.target, r.reject};
  }
  return std::nullopt;
}

}  // namespace velmoran::standin
