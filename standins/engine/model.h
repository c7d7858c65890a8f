#pragma once
// The configuration the stand-in engine runs, read from Clash YAML (mihomo) or sing-box JSON, with the
// refusals of the real engines for the keys modelled here.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmoran::standin {

enum class Role { mihomo, singbox };

// The probe URL of a group or delay test that names none.
inline constexpr const char* kDefaultTestUrl = "https://www.gstatic.com/generate_204";

struct Outbound {
  std::string name;
  std::string type;  // display type: "Shadowsocks", "Selector", "URLTest", "Direct", ...
  std::string kind;  // the configuration's type word: "ss", "select", "urltest", ...
  bool group = false;
  std::vector<std::string> members;
  std::string test_url;
  std::string expected_status = "*";
  std::string default_member;  // sing-box selector `default`
  long interval_s = 0;
  long tolerance = 0;
  bool hidden = false;
  std::string icon;
  bool udp = false;
  std::string dialer_proxy;
  std::string interface_name;
  long routing_mark = 0;
  bool tfo = false, mptcp = false, smux = false, uot = false, xudp = false;
};

struct RuleItem {
  std::string key;  // sing-box item key ("domain_suffix"); mihomo rule word ("DOMAIN-SUFFIX")
  std::vector<std::string> values;
};

struct Rule {
  std::string type;     // mihomo: "DomainSuffix", ...; sing-box: "default" or "logical"
  std::string payload;  // mihomo payload; sing-box description
  std::string target;   // the outbound a match routes to (empty for non-route actions)
  std::string action;   // sing-box action text: "route(x)", "reject", "sniff", ...
  bool final = true;    // sing-box sniff, hijack-dns, resolve and route-options go on matching
  bool reject = false;
  std::vector<RuleItem> items;  // what is matched; a rule with an item the stand-in cannot match never matches
  std::vector<Rule> sub;        // sing-box logical rules
  bool logical_or = false;
  bool invert = false;
  long size = -1;
};

struct Tun {
  bool enable = false;
  std::string stack = "gVisor";
  std::string device;
  bool auto_route = true;
  bool auto_detect_interface = true;
  bool auto_redirect = false;
  bool strict_route = false;
  long mtu = 0;
  std::vector<std::string> dns_hijack{"0.0.0.0:53"};
  std::vector<std::string> inet4{"198.18.0.1/30"};
  std::vector<std::string> inet6{"fdfe:dcba:9876::1/126"};
  std::vector<std::string> route_exclude;
};

struct Config {
  Role role = Role::mihomo;
  std::string path;
  // controller
  std::string controller;
  std::string secret;
  // inbound
  long mixed_port = 0;
  bool allow_lan = false;
  std::string bind_address = "*";
  std::string mixed_listen;  // sing-box listen address
  std::string mixed_tag;     // sing-box inbound tag; empty when there is no mixed inbound
  // general
  std::string mode = "rule";
  std::string log_level = "info";
  bool unified_delay = false, tcp_concurrent = false, ipv6 = true, sniffing = false;
  std::string find_process_mode = "strict";
  bool store_selected = true;
  Tun tun;
  bool dns_enable = false;
  std::map<std::string, std::string> hosts;
  std::vector<Outbound> outbounds;  // in configuration order (mihomo: proxies, then groups)
  std::vector<Rule> rules;
  std::vector<std::string> rule_providers;
  // sing-box
  std::vector<std::string> mode_list;
  std::string default_outbound;
  bool has_clash_api = false;
  bool log_disabled = false;
  std::string log_output;
  bool log_timestamp = false;
  std::string cache_file;  // path of the selection cache; empty when off
  bool tun_inbound = false;
  std::string tun_tag;
  bool find_process = false;

  // By name (the first of that name); through the index while it matches the outbounds, else by
  // a walk over them.
  const Outbound* find(const std::string& name) const;
  // Rebuilds the name index; called once the outbounds are complete (subscriptions hold tens of
  // thousands of them).
  void reindex();

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::size_t indexed_ = static_cast<std::size_t>(-1);
};

// The mihomo built-in outbounds that every configuration has.
bool mihomo_builtin(const std::string& name);

// `path` is the absolute path reported in errors.
[[nodiscard]] std::expected<Config, std::string> parse_mihomo(const std::string& text, const std::string& path);
[[nodiscard]] std::expected<Config, std::string> parse_singbox(const std::string& text, const std::string& path);

// The first rule that a TCP connection to host:port matches in the given mode, with the outbound it
// names; none when no rule matches (sing-box then uses its final outbound, mihomo drops to DIRECT).
struct RuleMatch {
  const Rule* rule = nullptr;
  std::string target;
  bool reject = false;
};
std::optional<RuleMatch> match_rules(const Config& cfg, const std::string& host, std::uint16_t port,
                                     const std::string& mode);

// Mihomo's mode and log-level words; none when invalid.
std::optional<std::string> mihomo_mode(const std::string& text);
std::optional<std::string> mihomo_log_level(const std::string& text);
std::optional<std::string> mihomo_tun_stack(const std::string& text);

}  // namespace velmoran::standin
