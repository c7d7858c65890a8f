// The controller API of both roles: routing, authorization and every handler, independent of HTTP.
#include <algorithm>
#include <fstream>
#include <future>
#include <limits>
#include <set>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "standins/engine/engine.h"

namespace velmoran::standin {

namespace {

constexpr int kSimulatedStatus = 204;  // what every simulated delay probe "receives"

// strconv.ParseInt(s, 10, bits).
std::optional<long> parse_go_int(const std::string& s, int bits) {
  if (s.empty()) return std::nullopt;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos) return std::nullopt;
  if (s.size() - i > 12) return std::nullopt;
  const long v = std::stol(s);
  // 1L << 63 overflows: the 64-bit bound is long's own.
  const long max = bits >= 64 ? std::numeric_limits<long>::max() : (1L << (bits - 1)) - 1;
  if (v > max || v < -max - 1) return std::nullopt;
  return v;
}

// The `expected` ranges of a delay test; none when malformed. An empty list accepts every status.
std::optional<std::vector<std::pair<int, int>>> parse_expected(const std::string& text) {
  std::vector<std::pair<int, int>> out;
  if (text.empty() || text == "*") return out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto sep = text.find_first_of("/,", start);
    if (sep == std::string::npos) sep = text.size();
    const std::string part = text.substr(start, sep - start);
    const auto dash = part.find('-');
    const auto a = parse_go_int(part.substr(0, dash), 32);
    const auto b = dash == std::string::npos ? a : parse_go_int(part.substr(dash + 1), 32);
    if (!a || !b || *a < 0 || *b < *a || *b > 65535) return std::nullopt;
    out.emplace_back(static_cast<int>(*a), static_cast<int>(*b));
    start = sep + 1;
  }
  if (out.size() > 28) return std::nullopt;
  return out;
}

bool expected_accepts(const std::vector<std::pair<int, int>>& ranges, int status) {
  if (ranges.empty()) return true;
  return std::any_of(ranges.begin(), ranges.end(), [&](auto r) { return status >= r.first && status <= r.second; });
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = path.starts_with("/") ? 1 : 0;
  if (start >= path.size()) return out;
  for (;;) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (out.size() > 1 && out.back().empty()) out.pop_back();  // a trailing slash on a subtree root
  return out;
}

// Compares without an early exit, so that the time taken does not tell how much of a guess was right.
bool same_secret(const std::string& given, const std::string& expected) {
  if (expected.empty()) return given.empty();
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
  return diff == 0;
}

long rss_bytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

const std::map<std::string, int>& dns_types() {
  static const std::map<std::string, int> t{{"A", 1},    {"NS", 2},    {"CNAME", 5},  {"SOA", 6},
                                            {"PTR", 12}, {"MX", 15},   {"TXT", 16},   {"AAAA", 28},
                                            {"SRV", 33}, {"SVCB", 64}, {"HTTPS", 65}, {"ANY", 255}};
  return t;
}

// The query of a delay test: its time-out (a Go integer of `bits` bits), its URL and, on mihomo,
// the accepted status ranges. Nothing when the controller answers "Body invalid".
struct DelayQuery {
  long timeout = 0;
  std::string url;
  std::vector<std::pair<int, int>> expected;
};

std::optional<DelayQuery> parse_delay_query(const std::string& query, int bits, bool with_expected) {
  DelayQuery q;
  const auto timeout = parse_go_int(query_value(query, "timeout").value_or(""), bits);
  if (!timeout) return std::nullopt;
  q.timeout = *timeout;
  q.url = query_value(query, "url").value_or("");
  if (with_expected) {
    auto parsed = parse_expected(query_value(query, "expected").value_or(""));
    if (!parsed) return std::nullopt;
    q.expected = std::move(*parsed);
  }
  return q;
}

}  // namespace

// ---- replies ---------------------------------------------------------------------------------------

Reply Engine::reply_json(int status, const Json& body) const {
  return Reply{status, "application/json", go_json(body) + "\n"};
}

Reply Engine::error(int status, const std::string& message) const {
  Json body = Json::object();
  body["message"] = message;
  return reply_json(status, body);
}

Reply Engine::no_content() const { return Reply{204, "", ""}; }

// ---- proxy state (mu_ held) ------------------------------------------------------------------------

int Engine::last_delay(const std::string& name) const {
  const auto it = states_.find(name);
  if (it == states_.end() || it->second.history.empty() || !it->second.alive) return 0xffff;
  const int d = it->second.history.back().delay;
  return d == 0 ? 0xffff : d;
}

std::string Engine::now_of(const Outbound& o) const {
  if (!o.group || o.members.empty()) return {};
  if (o.type == "Selector") {
    if (const auto it = selected_.find(o.name); it != selected_.end()) return it->second;
    if (!o.default_member.empty()) return o.default_member;
    return o.members.front();
  }
  if (o.type == "Fallback" && o.kind == "global") return o.default_member;  // sing-box GLOBAL
  if (role_ == Role::mihomo && (o.type == "URLTest" || o.type == "Fallback")) {
    if (const auto it = fixed_.find(o.name); it != fixed_.end()) return it->second;
  }
  if (o.type == "Fallback") {
    for (const auto& m : o.members) {
      const auto it = states_.find(m);
      if (it == states_.end() || it->second.alive) return m;
    }
    return o.members.front();
  }
  if (o.type == "URLTest") {
    std::string best = o.members.front();
    int best_delay = 0xffff;
    for (const auto& m : o.members) {
      const int d = role_ == Role::mihomo ? last_delay(m) : last_delay(leaf_of(m));
      if (d < best_delay) {
        best_delay = d;
        best = m;
      }
    }
    return best;
  }
  return o.members.front();  // load balancing and relays go through their first member here
}

std::vector<std::string> Engine::chain_of(const std::string& name) const {
  std::vector<std::string> chain{name};
  std::string current = name;
  for (int depth = 0; depth < 32; ++depth) {
    const Outbound* o = cfg_.find(current);
    if (o == nullptr || !o->group) break;
    current = now_of(*o);
    if (current.empty()) break;
    chain.insert(chain.begin(), current);
  }
  return chain;
}

std::string Engine::leaf_of(const std::string& name) const { return chain_of(name).front(); }

Engine::ProxyView Engine::proxy_view(const Outbound& o) const {
  ProxyView v;
  v.outbound = &o;
  const std::string& holder = role_ == Role::singbox && o.group ? leaf_of(o.name) : o.name;
  if (const auto it = states_.find(holder); it != states_.end()) v.state = it->second;
  if (o.group) v.now = now_of(o);
  if (const auto it = fixed_.find(o.name); it != fixed_.end()) v.fixed = it->second;
  return v;
}

namespace {

// Writes a JSON object member by member: the key and its separator, the value by the caller.
class ObjectText {
 public:
  explicit ObjectText(std::string& out) : out_(out) { out_ += '{'; }
  std::string& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    append_go_string(out_, k);
    out_ += ':';
    return out_;
  }
  void text(std::string_view k, std::string_view v) { append_go_string(key(k), v); }
  void flag(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
  void number(std::string_view k, long v) { key(k) += std::to_string(v); }
  void strings(std::string_view k, const std::vector<std::string>& list) {
    std::string& out = key(k);
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      append_go_string(out, list[i]);
    }
    out += ']';
  }
  void end() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class History>
void append_history(std::string& out, const History& h) {
  out += '[';
  bool first = true;
  for (const auto& e : h) {
    if (!first) out += ',';
    first = false;
    ObjectText item(out);
    item.text("time", rfc3339_nano(e.time));
    item.number("delay", e.delay);
    item.end();
  }
  out += ']';
}

}  // namespace

void Engine::append_proxy(std::string& out, const ProxyView& v) const {
  const Outbound& o = *v.outbound;
  const NodeState& st = v.state;
  ObjectText j(out);
  if (role_ == Role::singbox) {
    // Go's structs: the members in declaration order, not sorted.
    if (o.kind == "global") {
      j.strings("all", o.members);
      append_history(j.key("history"), st.history);
      j.text("name", o.name);
      j.text("now", v.now);
      j.text("type", o.type);
      j.flag("udp", o.udp);
    } else {
      j.text("type", o.type);
      j.text("name", o.name);
      j.flag("udp", o.udp);
      append_history(j.key("history"), st.history);
      if (o.group) {
        j.text("now", v.now);
        j.strings("all", o.members);
      }
    }
    j.end();
    return;
  }
  // mihomo writes a map: the members in byte order of their names.
  const bool automatic = o.type == "URLTest" || o.type == "Fallback";
  const bool tested = automatic || o.type == "LoadBalance";
  j.flag("alive", st.alive);
  if (o.group) j.strings("all", o.members);
  j.text("dialer-proxy", o.dialer_proxy);
  if (o.group && tested) j.text("expectedStatus", o.expected_status);
  {
    ObjectText extra(j.key("extra"));  // a std::map: already in byte order
    for (const auto& [url, e] : st.extra) {
      ObjectText item(extra.key(url));
      item.flag("alive", e.alive);
      append_history(item.key("history"), e.history);
      item.end();
    }
    extra.end();
  }
  if (o.group && automatic) j.text("fixed", v.fixed);
  if (o.group && o.type != "Relay") j.flag("hidden", o.hidden);
  append_history(j.key("history"), st.history);
  if (o.group && o.type != "Relay") j.text("icon", o.icon);
  j.text("id", st.id);
  j.text("interface", o.interface_name);
  j.flag("mptcp", o.mptcp);
  j.text("name", o.name);
  if (o.group && o.type != "LoadBalance" && o.type != "Relay") j.text("now", v.now);
  j.number("routing-mark", o.routing_mark);
  j.flag("smux", o.smux);
  if (o.group && tested) j.text("testUrl", o.test_url);
  j.flag("tfo", o.tfo);
  j.text("type", o.type);
  j.flag("udp", o.udp);
  j.flag("uot", o.uot);
  j.flag("xudp", o.xudp);
  j.end();
}

Json Engine::proxy_json(const Outbound& o) const {
  std::string text;
  append_proxy(text, proxy_view(o));
  return Json::parse(text);
}

// ---- delay tests -----------------------------------------------------------------------------------

int Engine::base_delay(const std::string& leaf) const {
  int d = 40 + static_cast<int>(fnv1a(leaf) % 160);
  if (role_ == Role::mihomo && cfg_.unified_delay) d -= d / 3;  // the handshake is left out
  return d;
}

Engine::DelayOutcome Engine::run_delay(const std::string& leaf, const std::string& url, long timeout_ms) {
  bool fail = false, hang = false;
  int delay = 0;
  {
    std::lock_guard lock(mu_);
    const Outbound* o = cfg_.find(leaf);
    const std::string kind = o == nullptr ? std::string() : o->kind;
    fail =
        o == nullptr || leaf == "REJECT" || leaf == "PASS" || leaf == "COMPATIBLE" || kind == "block" || kind == "dns";
    hang = leaf == "REJECT-DROP";
    delay = base_delay(leaf);
  }
  if (!url.starts_with("http://") && !url.starts_with("https://")) fail = true;
  if (faults_.lists("delay_fail", leaf)) fail = true;
  if (faults_.lists("delay_hang", leaf)) hang = true;
  delay += static_cast<int>(faults_.number("delay_extra_ms", 0));
  const auto wait = [](long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0L, ms))); };
  if (timeout_ms <= 0) return {DelayOutcome::Kind::timeout, 0};
  if (fail) {
    wait(std::min(5L, timeout_ms));
    return {DelayOutcome::Kind::fail, 0};
  }
  if (hang || delay >= timeout_ms) {
    wait(timeout_ms);
    return {DelayOutcome::Kind::timeout, 0};
  }
  wait(delay);
  return {DelayOutcome::Kind::ok, delay};
}

void Engine::record_delay(const std::string& name, const std::string& url, const DelayOutcome& out, bool expected_ok) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::system_clock::now();
  const bool ok = out.kind == DelayOutcome::Kind::ok;
  if (role_ == Role::singbox) {
    const std::string leaf = leaf_of(name);
    NodeState& st = states_[leaf];
    st.last_test = std::chrono::steady_clock::now();
    st.history.clear();
    if (ok) st.history.push_back({now, out.delay});
    return;
  }
  NodeState& st = states_[name];
  st.alive = ok;
  st.history.push_back({now, ok ? out.delay : 0});
  while (st.history.size() > 10) st.history.pop_front();
  ExtraState& ex = st.extra[url];
  const bool extra_ok = ok && expected_ok;
  ex.alive = extra_ok;
  ex.history.push_back({now, extra_ok ? out.delay : 0});
  while (ex.history.size() > 10) ex.history.pop_front();
}

Reply Engine::proxy_delay(const std::string& name, const std::string& query) {
  std::string leaf;
  {
    std::lock_guard lock(mu_);
    const Outbound* o = cfg_.find(name);
    if (o == nullptr || (role_ == Role::singbox && o->kind == "global")) return error(404, "Resource not found");
    leaf = leaf_of(name);
  }
  auto q = parse_delay_query(query, 16, role_ == Role::mihomo);
  if (!q) return error(400, "Body invalid");
  std::string& url = q->url;
  const auto& expected = q->expected;
  if (role_ == Role::singbox && (url.empty() || url.starts_with("http://"))) url = kDefaultTestUrl;
  const DelayOutcome out = run_delay(leaf, url, q->timeout);
  record_delay(name, url, out, expected_accepts(expected, kSimulatedStatus));
  if (out.kind == DelayOutcome::Kind::timeout) return error(504, "Timeout");
  if (out.kind == DelayOutcome::Kind::fail) return error(503, "An error occurred in the delay test");
  Json body = Json::object();
  body["delay"] = out.delay;
  return reply_json(200, body);
}

Reply Engine::group_delay(const std::string& name, const std::string& query) {
  Outbound group;
  {
    std::lock_guard lock(mu_);
    const Outbound* o = cfg_.find(name);
    if (o == nullptr || !o->group || o->kind == "global") return error(404, "Resource not found");
    group = *o;
  }
  auto q = parse_delay_query(query, 32, role_ == Role::mihomo);
  if (!q) return error(400, "Body invalid");
  std::string& url = q->url;
  const auto& expected = q->expected;
  if (role_ == Role::mihomo) {
    if (group.type == "URLTest") url = group.test_url;
    if (group.type == "URLTest" || group.type == "Fallback") {
      std::lock_guard lock(mu_);
      fixed_.erase(name);
    }
  } else if (group.type == "URLTest") {
    url = group.test_url;
  } else if (url.empty() || url.starts_with("http://")) {
    url = kDefaultTestUrl;
  }

  // The members to test, each with the leaf it reaches.
  std::vector<std::pair<std::string, std::string>> members;
  {
    std::lock_guard lock(mu_);
    std::set<std::string> leaves;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& m : group.members) {
      const std::string leaf = leaf_of(m);
      if (role_ == Role::singbox) {
        if (!leaves.insert(leaf).second) continue;
        if (group.type == "URLTest") {
          const auto it = states_.find(leaf);
          if (it != states_.end() && it->second.last_test &&
              now - *it->second.last_test < std::chrono::seconds(group.interval_s))
            continue;
        }
      }
      members.emplace_back(m, leaf);
    }
  }
  const bool ok_expected = expected_accepts(expected, kSimulatedStatus);
  Json results = Json::object();
  const std::size_t batch = role_ == Role::singbox ? 10 : members.size();
  for (std::size_t first = 0; first < members.size(); first += std::max<std::size_t>(batch, 1)) {
    std::vector<std::future<DelayOutcome>> running;
    const std::size_t last = std::min(members.size(), first + std::max<std::size_t>(batch, 1));
    for (std::size_t i = first; i < last; ++i) {
      running.push_back(std::async(std::launch::async, [this, &members, &url, i, t = q->timeout] {
        return run_delay(members[i].second, url, t);
      }));
    }
    for (std::size_t i = first; i < last; ++i) {
      const DelayOutcome out = running[i - first].get();
      record_delay(members[i].first, url, out, ok_expected);
      if (out.kind == DelayOutcome::Kind::ok) results[members[i].first] = out.delay;
    }
  }
  if (role_ == Role::mihomo && results.empty()) return error(504, "get delay: all proxies timeout");
  return reply_json(200, sorted_object(results));
}

// ---- configs ---------------------------------------------------------------------------------------

Reply Engine::get_configs() {
  std::lock_guard lock(mu_);
  Json j = Json::object();
  if (role_ == Role::singbox) {
    j["port"] = 0;
    j["socks-port"] = 0;
    j["redir-port"] = 0;
    j["tproxy-port"] = 0;
    j["mixed-port"] = 0;
    j["allow-lan"] = false;
    j["bind-address"] = "*";
    j["mode"] = mode_;
    j["mode-list"] = cfg_.mode_list;
    std::string level = cfg_.log_level;
    if (level == "trace") level = "debug";
    if (level == "fatal" || level == "panic") level = "error";
    j["log-level"] = level;
    j["ipv6"] = false;
    j["tun"] = nullptr;
    return reply_json(200, j);
  }
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  j["port"] = 0;
  j["socks-port"] = 0;
  j["redir-port"] = 0;
  j["tproxy-port"] = 0;
  j["mixed-port"] = cfg_.mixed_port;
  Json tun = Json::object();
  tun["enable"] = tun_running_;
  tun["device"] = tun_running_ ? tun_device_ : tun_settings_.device;
  tun["stack"] = tun_settings_.stack;
  tun["dns-hijack"] = sorted(tun_settings_.dns_hijack);
  tun["auto-route"] = tun_settings_.auto_route;
  tun["auto-detect-interface"] = tun_settings_.auto_detect_interface;
  if (tun_settings_.mtu != 0) tun["mtu"] = tun_settings_.mtu;
  tun["inet4-address"] = sorted(tun_settings_.inet4);
  tun["inet6-address"] = sorted(tun_settings_.inet6);
  if (tun_settings_.auto_redirect) tun["auto-redirect"] = true;
  if (tun_settings_.strict_route) tun["strict-route"] = true;
  if (!tun_settings_.route_exclude.empty()) tun["route-exclude-address"] = sorted(tun_settings_.route_exclude);
  tun["file-descriptor"] = 0;
  j["tun"] = tun;
  j["tuic-server"] = Json::parse(R"({"enable":false,"listen":"","certificate":"","private-key":""})");
  j["ss-config"] = "";
  j["vmess-config"] = "";
  j["authentication"] = Json::array();
  j["skip-auth-prefixes"] = nullptr;
  j["lan-allowed-ips"] = Json::array({"0.0.0.0/0", "::/0"});
  j["lan-disallowed-ips"] = nullptr;
  j["allow-lan"] = cfg_.allow_lan;
  j["bind-address"] = cfg_.bind_address;
  j["inbound-tfo"] = false;
  j["inbound-mptcp"] = false;
  j["mode"] = mode_;
  j["unified-delay"] = cfg_.unified_delay;
  j["log-level"] = cfg_.log_level;
  j["ipv6"] = cfg_.ipv6;
  j["interface-name"] = "";
  j["routing-mark"] = 0;
  Json geox = Json::object();
  const std::string base = "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/";
  geox["geo-ip"] = base + "geoip.dat";
  geox["mmdb"] = base + "geoip.metadb";
  geox["asn"] = base + "GeoLite2-ASN.mmdb";
  geox["geo-site"] = base + "geosite.dat";
  j["geox-url"] = geox;
  j["geo-auto-update"] = false;
  j["geo-update-interval"] = 24;
  j["geodata-mode"] = false;
  j["geodata-loader"] = "memconservative";
  j["geosite-matcher"] = "succinct";
  j["tcp-concurrent"] = cfg_.tcp_concurrent;
  j["find-process-mode"] = cfg_.find_process_mode;
  j["sniffing"] = cfg_.sniffing;
  j["global-client-fingerprint"] = "";
  j["global-ua"] = "clash.meta/v1.19.2";
  j["etag-support"] = true;
  j["keep-alive-idle"] = 0;
  j["keep-alive-interval"] = 0;
  j["disable-keep-alive"] = false;
  return reply_json(200, j);
}

Reply Engine::patch_configs(const std::string& body) {
  Json patch;
  try {
    patch = Json::parse(body);
  } catch (...) {
    return error(400, "Body invalid");
  }
  if (!patch.is_object()) return error(400, "Body invalid");
  if (role_ == Role::singbox) {
    if (patch.contains("mode") && patch["mode"].is_string()) {
      std::string changed;
      {
        std::lock_guard lock(mu_);
        for (const auto& m : cfg_.mode_list) {
          if (ascii_iequals(m, patch["mode"].get<std::string>()) && m != mode_) {
            mode_ = m;
            changed = m;
            store_selection();
          }
        }
      }
      if (!changed.empty()) log(Level::info, "clash-api: updated mode: " + changed);
    }
    return no_content();
  }
  // Decode every field first: a bad value refuses the whole body.
  const auto is = [&](const char* key, bool (Json::*pred)() const) {
    return !patch.contains(key) || patch[key].is_null() || (patch[key].*pred)();
  };
  if (!is("mode", &Json::is_string) || !is("log-level", &Json::is_string) || !is("tun", &Json::is_object) ||
      !is("mixed-port", &Json::is_number_integer) || !is("allow-lan", &Json::is_boolean) ||
      !is("bind-address", &Json::is_string) || !is("ipv6", &Json::is_boolean) || !is("sniffing", &Json::is_boolean) ||
      !is("tcp-concurrent", &Json::is_boolean))
    return error(400, "Body invalid");
  std::optional<std::string> mode, level;
  if (patch.contains("mode") && patch["mode"].is_string()) {
    mode = mihomo_mode(patch["mode"].get<std::string>());
    if (!mode) return error(400, "Body invalid");
  }
  if (patch.contains("log-level") && patch["log-level"].is_string()) {
    level = mihomo_log_level(patch["log-level"].get<std::string>());
    if (!level) return error(400, "Body invalid");
  }
  std::optional<Tun> tun;
  if (patch.contains("tun") && patch["tun"].is_object()) {
    const Json& t = patch["tun"];
    Tun merged;
    {
      std::lock_guard lock(mu_);
      merged = tun_settings_;
    }
    if (t.contains("stack")) {
      const auto stack = t["stack"].is_string() ? mihomo_tun_stack(t["stack"].get<std::string>()) : std::nullopt;
      if (!stack) return error(400, "Body invalid");
      merged.stack = *stack;
    }
    const auto take_bool = [&](const char* key, bool& into) {
      if (t.contains(key) && t[key].is_boolean()) into = t[key].get<bool>();
    };
    const auto take_list = [&](const char* key, std::vector<std::string>& into) {
      if (t.contains(key) && t[key].is_array()) {
        into.clear();
        for (const auto& v : t[key])
          if (v.is_string()) into.push_back(v.get<std::string>());
      }
    };
    if (t.contains("device") && t["device"].is_string()) merged.device = t["device"].get<std::string>();
    take_bool("auto-route", merged.auto_route);
    take_bool("auto-detect-interface", merged.auto_detect_interface);
    take_bool("auto-redirect", merged.auto_redirect);
    take_bool("strict-route", merged.strict_route);
    take_list("dns-hijack", merged.dns_hijack);
    take_list("inet4-address", merged.inet4);
    take_list("inet6-address", merged.inet6);
    take_list("route-exclude-address", merged.route_exclude);
    if (t.contains("mtu") && t["mtu"].is_number_integer()) merged.mtu = t["mtu"].get<long>();
    // `enable` is a plain bool: a TUN object without it switches TUN off.
    merged.enable = t.contains("enable") && t["enable"].is_boolean() && t["enable"].get<bool>();
    tun = merged;
  }
  bool listeners_changed = false;
  {
    std::lock_guard lock(mu_);
    if (mode) mode_ = *mode;
    if (level) cfg_.log_level = *level;
    if (patch.contains("mixed-port") && patch["mixed-port"].is_number_integer()) {
      cfg_.mixed_port = patch["mixed-port"].get<long>();
      listeners_changed = true;
    }
    if (patch.contains("allow-lan") && patch["allow-lan"].is_boolean()) {
      cfg_.allow_lan = patch["allow-lan"].get<bool>();
      listeners_changed = true;
    }
    if (patch.contains("bind-address") && patch["bind-address"].is_string()) {
      cfg_.bind_address = patch["bind-address"].get<std::string>();
      listeners_changed = true;
    }
    if (patch.contains("ipv6") && patch["ipv6"].is_boolean()) cfg_.ipv6 = patch["ipv6"].get<bool>();
    if (patch.contains("sniffing") && patch["sniffing"].is_boolean()) cfg_.sniffing = patch["sniffing"].get<bool>();
    if (patch.contains("tcp-concurrent") && patch["tcp-concurrent"].is_boolean())
      cfg_.tcp_concurrent = patch["tcp-concurrent"].get<bool>();
  }
  if (level) {
    std::lock_guard lock(log_mu_);
    print_level_ = *level == "debug"     ? Level::debug
                   : *level == "info"    ? Level::info
                   : *level == "warning" ? Level::warning
                   : *level == "error"   ? Level::error
                                         : Level::silent;
  }
  if (listeners_changed) start_inbounds(false);
  if (tun) set_tun(tun->enable, *tun);
  return no_content();
}

Reply Engine::put_configs(const std::string& query, const std::string& body) {
  if (role_ == Role::singbox) return no_content();
  Json req;
  try {
    req = Json::parse(body);
  } catch (...) {
    return error(400, "Body invalid");
  }
  if (!req.is_object()) return error(400, "Body invalid");
  const std::string path = req.contains("path") && req["path"].is_string() ? req["path"].get<std::string>() : "";
  const std::string payload =
      req.contains("payload") && req["payload"].is_string() ? req["payload"].get<std::string>() : "";
  std::string text, shown_path;
  if (!payload.empty()) {
    text = payload;
    shown_path = config_path_;
  } else {
    shown_path = path.empty() ? config_path_ : path;
    if (!std::filesystem::path(shown_path).is_absolute()) return error(400, "path is not a absolute path");
    std::error_code ec;
    if (!std::filesystem::exists(shown_path, ec))
      return error(400, fmt::format("stat {}: no such file or directory", shown_path));
    std::ifstream in(shown_path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto cfg = parse(text, shown_path);
  if (!cfg) return error(400, cfg.error());
  hot_apply(std::move(*cfg), query_value(query, "force").value_or("") == "true");
  return no_content();
}

// ---- proxies ---------------------------------------------------------------------------------------

// A subscription's table holds tens of thousands of outbounds and its groups list them all: the
// state is copied under the lock, the text written after it, straight from the shared table.
Reply Engine::get_proxies() {
  std::shared_ptr<const std::vector<Outbound>> table;
  std::vector<ProxyView> views;
  {
    std::lock_guard lock(mu_);
    table = outbounds_;
    views.reserve(table->size());
    for (const auto& o : *table) views.push_back(proxy_view(o));
  }
  // Outbound names are unique (the configuration refuses duplicates). sing-box: GLOBAL first, then
  // the outbounds in configuration order; mihomo: a map, in byte order of the names.
  if (role_ == Role::mihomo)
    std::sort(views.begin(), views.end(),
              [](const ProxyView& a, const ProxyView& b) { return a.outbound->name < b.outbound->name; });
  std::string body;
  body.reserve(views.size() * 400);
  body += "{\"proxies\":{";
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i > 0) body += ',';
    append_go_string(body, views[i].outbound->name);
    body += ':';
    append_proxy(body, views[i]);
  }
  body += "}}";
  if (role_ == Role::singbox) return Reply{200, "text/plain; charset=utf-8", std::move(body)};
  body += '\n';
  return Reply{200, "application/json", std::move(body)};
}

Reply Engine::get_proxy(const std::string& name, bool groups_only) {
  std::string body;
  {
    std::lock_guard lock(mu_);
    const Outbound* o = cfg_.find(name);
    if (o == nullptr || (role_ == Role::singbox && o->kind == "global") || (groups_only && !o->group))
      return error(404, "Resource not found");
    append_proxy(body, proxy_view(*o));
  }
  if (role_ == Role::singbox && !groups_only) return Reply{200, "text/plain; charset=utf-8", std::move(body)};
  body += '\n';
  return Reply{200, "application/json", std::move(body)};
}

Reply Engine::get_groups() {
  std::string body = "{\"proxies\":[";
  {
    std::lock_guard lock(mu_);
    bool first = true;
    const auto add = [&](const Outbound& o) {
      if (!first) body += ',';
      first = false;
      append_proxy(body, proxy_view(o));
    };
    for (const auto& o : cfg_.outbounds)
      if (o.group && o.kind != "global") add(o);
    if (role_ == Role::mihomo)
      if (const Outbound* g = cfg_.find("GLOBAL")) add(*g);
  }
  body += "]}\n";
  return Reply{200, "application/json", std::move(body)};
}

Reply Engine::put_proxy(const std::string& name, const std::string& body) {
  std::lock_guard lock(mu_);
  const Outbound* o = cfg_.find(name);
  if (o == nullptr || (role_ == Role::singbox && o->kind == "global")) return error(404, "Resource not found");
  Json req;
  try {
    req = Json::parse(body);
  } catch (...) {
    return error(400, "Body invalid");
  }
  if (!req.is_object() || (req.contains("name") && !req["name"].is_string())) return error(400, "Body invalid");
  const std::string member = req.value("name", "");
  const bool selectable = role_ == Role::mihomo
                              ? (o->type == "Selector" || o->type == "URLTest" || o->type == "Fallback")
                              : o->type == "Selector";
  if (!selectable) return error(400, "Must be a Selector");
  if (std::find(o->members.begin(), o->members.end(), member) == o->members.end())
    return error(400,
                 role_ == Role::mihomo ? "Selector update error: proxy not exist" : "Selector update error: not found");
  if (o->type == "Selector")
    selected_[name] = member;
  else
    fixed_[name] = member;
  store_selection();
  return no_content();
}

Reply Engine::delete_proxy(const std::string& name) {
  std::lock_guard lock(mu_);
  const Outbound* o = cfg_.find(name);
  if (o == nullptr) return error(404, "Resource not found");
  if (o->type != "URLTest" && o->type != "Fallback") return error(400, "Body invalid");
  fixed_.erase(name);
  return no_content();
}

Reply Engine::get_rules() {
  std::lock_guard lock(mu_);
  Json rules = Json::array();
  for (const auto& r : cfg_.rules) {
    Json item = Json::object();
    item["type"] = r.type;
    item["payload"] = r.payload;
    if (role_ == Role::mihomo) {
      item["proxy"] = r.target;
      item["size"] = r.size;
    } else {
      item["proxy"] = r.action;
    }
    rules.push_back(item);
  }
  Json body = Json::object();
  body["rules"] = rules.empty() && role_ == Role::singbox ? Json(nullptr) : rules;
  return reply_json(200, body);
}

Reply Engine::providers(bool rules) {
  std::lock_guard lock(mu_);
  Json body = Json::object();
  if (role_ == Role::singbox) {
    body["providers"] = rules ? Json::array() : Json::object();
    return reply_json(200, body);
  }
  Json all = Json::object();
  if (rules) {
    for (const auto& name : cfg_.rule_providers) {
      Json p = Json::object();
      p["behavior"] = "Classical";
      p["format"] = "YamlRule";
      p["name"] = name;
      p["ruleCount"] = 0;
      p["type"] = "Rule";
      p["updatedAt"] = rfc3339_nano(std::chrono::system_clock::now());
      p["vehicleType"] = "HTTP";
      all[name] = p;
    }
  } else {
    Json p = Json::object();
    p["expectedStatus"] = "*";
    p["name"] = "default";
    Json list = Json::array();
    for (const auto& o : cfg_.outbounds)
      if (!o.group && !mihomo_builtin(o.name)) list.push_back(proxy_json(o));
    p["proxies"] = list;
    p["testUrl"] = "";
    p["type"] = "Proxy";
    p["vehicleType"] = "Compatible";
    all["default"] = p;
  }
  body["providers"] = sorted_object(all);
  return reply_json(200, body);
}

// ---- connections, DNS and streams --------------------------------------------------------------------

Reply Engine::delete_connections(const std::string* id) {
  std::vector<std::shared_ptr<Connection>> hit;
  {
    std::lock_guard lock(conn_mu_);
    for (const auto& c : connections_)
      if (id == nullptr || c->id == *id) hit.push_back(c);
  }
  for (const auto& c : hit) c->close();
  return no_content();
}

std::string Engine::connections_frame() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(conn_mu_);
    all = connections_;
  }
  Json list = Json::array();
  for (const auto& c : all) {
    const std::string sport = std::to_string(c->source_port), dport = std::to_string(c->destination_port);
    Json item = Json::object();
    if (role_ == Role::mihomo) {
      Json md = Json::object();
      md["network"] = c->network;
      md["type"] = c->type;
      md["sourceIP"] = c->source_ip;
      md["destinationIP"] = c->destination_ip;
      md["sourceGeoIP"] = nullptr;
      md["destinationGeoIP"] = nullptr;
      md["sourceIPASN"] = "";
      md["destinationIPASN"] = "";
      md["sourcePort"] = sport;
      md["destinationPort"] = dport;
      md["inboundIP"] = "127.0.0.1";
      md["inboundPort"] = std::to_string(c->inbound_port);
      md["inboundName"] = "DEFAULT-MIXED";
      md["inboundUser"] = "";
      md["host"] = c->host;
      md["dnsMode"] = "normal";
      md["uid"] = 0;
      md["process"] = "";
      md["processPath"] = "";
      md["specialProxy"] = "";
      md["specialRules"] = "";
      md["remoteDestination"] = c->destination_ip;
      md["dscp"] = 0;
      md["sniffHost"] = "";
      item["id"] = c->id;
      item["metadata"] = md;
      item["upload"] = c->upload.load();
      item["download"] = c->download.load();
      item["start"] = rfc3339_nano(c->start);
      item["chains"] = c->chains;
      item["rule"] = c->rule;
      item["rulePayload"] = c->rule_payload;
    } else {
      std::lock_guard lock(mu_);
      Json md = Json::object();
      md["destinationIP"] = c->destination_ip;
      md["destinationPort"] = dport;
      md["dnsMode"] = "normal";
      md["host"] = c->host;
      md["network"] = c->network;
      md["processPath"] = "";
      md["sourceIP"] = c->source_ip;
      md["sourcePort"] = sport;
      md["type"] = "mixed/" + cfg_.mixed_tag;
      item["chains"] = c->chains;
      item["download"] = c->download.load();
      item["id"] = c->id;
      item["metadata"] = md;
      item["rule"] = c->rule;
      item["rulePayload"] = "";
      item["start"] = rfc3339_nano(c->start);
      item["upload"] = c->upload.load();
    }
    list.push_back(item);
  }
  // The generated connections follow the real ones: a marker element takes their place in the list,
  // and their text, written directly, replaces it in the serialised body.
  const std::string generated = generated_connections_text();
  const std::string marker = "@@generated-connections@@";
  if (!generated.empty()) list.push_back(marker);
  Json body = Json::object();
  if (role_ == Role::mihomo) {
    body["downloadTotal"] = total_down_.load();
    body["uploadTotal"] = total_up_.load();
    body["connections"] = list.empty() ? Json(nullptr) : list;
    body["memory"] = memory_.load();
  } else {
    body["connections"] = list;
    body["downloadTotal"] = total_down_.load();
    body["memory"] = rss_bytes();
    body["uploadTotal"] = total_up_.load();
  }
  std::string text = go_json(body);
  if (!generated.empty()) text.replace(text.rfind('"' + marker + '"'), marker.size() + 2, generated);
  return text + "\n";
}

std::string Engine::generated_connections_text() {
  const long count = faults_.number("generated_connections", 0);
  if (count <= 0) return {};
  // Counters grow with the time since the start, so that every frame differs from the last; the
  // text is written directly (a frame of ten thousand entries is several megabytes).
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  const std::string start = rfc3339_nano(std::chrono::system_clock::now() - std::chrono::seconds(seconds));
  std::string inbound_port, mixed_tag;
  {
    std::lock_guard lock(mu_);
    inbound_port = std::to_string(std::max(0L, cfg_.mixed_port));
    mixed_tag = cfg_.mixed_tag;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(count) * 900);
  for (long i = 0; i < count; ++i) {
    const auto up = static_cast<std::uint64_t>((i % 97 + 1) * (seconds + 1) * 100);
    const auto down = up * 8;
    if (i > 0) out += ',';
    if (role_ == Role::mihomo) {
      fmt::format_to(
          std::back_inserter(out),
          R"J({{"id":"00000000-0000-4000-8000-{0:012}","metadata":{{"network":"tcp","type":"{1}",)J"
          R"J("sourceIP":"127.0.0.1","destinationIP":"","sourceGeoIP":null,"destinationGeoIP":null,)J"
          R"J("sourceIPASN":"","destinationIPASN":"","sourcePort":"{2}","destinationPort":"443",)J"
          R"J("inboundIP":"127.0.0.1","inboundPort":"{3}","inboundName":"DEFAULT-MIXED","inboundUser":"",)J"
          R"J("host":"site{0}.example","dnsMode":"normal","uid":0,"process":"","processPath":"",)J"
          R"J("specialProxy":"","specialRules":"","remoteDestination":"203.0.113.9","dscp":0,"sniffHost":""}},)J"
          R"J("upload":{4},"download":{5},"start":"{6}","chains":["🇭🇰 Hong Kong 00001","Generated"],)J"
          R"J("rule":"DomainSuffix","rulePayload":"example"}})J",
          i, i % 2 == 0 ? "HTTPS" : "Socks5", 20000 + i % 40000, inbound_port, up, down, start);
    } else {
      fmt::format_to(
          std::back_inserter(out),
          R"J({{"chains":["hk-01","Generated"],"download":{5},"id":"00000000-0000-4000-8000-{0:012}",)J"
          R"J("metadata":{{"destinationIP":"","destinationPort":"443","dnsMode":"normal","host":"site{0}.example",)J"
          R"J("network":"tcp","processPath":"","sourceIP":"127.0.0.1","sourcePort":"{2}","type":"mixed/{1}"}},)J"
          R"J("rule":"domain_suffix=example =\u003e route(Generated)","rulePayload":"","start":"{6}","upload":{4}}})J",
          i, mixed_tag, 20000 + i % 40000, inbound_port, up, down, start);
    }
  }
  return out;
}

std::string Engine::traffic_frame() {
  Json j = Json::object();
  j["up"] = rate_up_.load();
  j["down"] = rate_down_.load();
  return go_json(j) + "\n";
}

std::string Engine::memory_frame(bool first) {
  Json j = Json::object();
  const std::uint64_t inuse = first ? 0 : rss_bytes();
  memory_.store(inuse);
  j["inuse"] = inuse;
  j["oslimit"] = 0;
  return go_json(j) + "\n";
}

std::string Engine::log_frame(const LogRecord& r) {
  static const char* mihomo_words[] = {"debug", "debug", "info", "warning", "error", "error", "error", "error"};
  static const char* singbox_words[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic", "panic"};
  Json j = Json::object();
  const auto i = static_cast<std::size_t>(r.level);
  j["type"] = role_ == Role::mihomo ? mihomo_words[i] : singbox_words[i];
  j["payload"] = r.payload;
  return go_json(j) + "\n";
}

Reply Engine::dns_query(const std::string& query) {
  bool enabled;
  std::map<std::string, std::string> hosts;
  {
    std::lock_guard lock(mu_);
    enabled = cfg_.dns_enable || role_ == Role::singbox;
    hosts = cfg_.hosts;
  }
  if (!enabled) return error(500, "DNS section is disabled");
  const std::string name = query_value(query, "name").value_or("");
  std::string type = query_value(query, "type").value_or("");
  if (type.empty()) type = "A";
  const auto t = dns_types().find(type);
  if (t == dns_types().end()) return error(400, "invalid query type");
  const std::string fqdn = name.ends_with(".") ? name : name + ".";
  const std::string bare = ascii_lower(name.ends_with(".") ? name.substr(0, name.size() - 1) : name);
  // Answers are synthetic and stable: hosts entries, loopback for localhost, otherwise a fake-IP
  // style address derived from the name, so that lookups never leave the machine.
  Json answers = Json::array();
  const std::uint32_t h = fnv1a(bare);
  std::string data;
  if (t->second == 1) {
    if (const auto it = hosts.find(bare); it != hosts.end() && it->second.find(':') == std::string::npos)
      data = it->second;
    else if (bare == "localhost")
      data = "127.0.0.1";
    else
      data = fmt::format("198.18.{}.{}", (h >> 8) % 256, h % 254 + 1);
  } else if (t->second == 28) {
    if (const auto it = hosts.find(bare); it != hosts.end() && it->second.find(':') != std::string::npos)
      data = it->second;
    else if (bare == "localhost")
      data = "::1";
    else
      data = fmt::format("fdfe:dcba:9876::{:x}", h % 0xffff + 1);
  }
  if (!data.empty()) {
    Json a = Json::object();
    a["TTL"] = 300;
    a["data"] = data;
    a["name"] = fqdn;
    a["type"] = t->second;
    answers.push_back(a);
  }
  Json q = Json::object();
  q["Name"] = fqdn;
  q["Qtype"] = t->second;
  q["Qclass"] = 1;
  Json body = Json::object();
  body["AD"] = false;
  body["Answer"] = answers;
  body["CD"] = false;
  body["Question"] = Json::array({q});
  body["RA"] = true;
  body["RD"] = true;
  if (role_ == Role::singbox) body["Server"] = "internal";
  body["Status"] = 0;
  body["TC"] = false;
  return reply_json(200, body);
}

// ---- routing ---------------------------------------------------------------------------------------

ApiResult Engine::serve(const ApiRequest& req) {
  const auto qmark = req.target.find('?');
  const std::string raw_path = req.target.substr(0, qmark);
  const std::string query = qmark == std::string::npos ? std::string() : req.target.substr(qmark + 1);
  const auto decoded = path_unescape(raw_path);
  if (!decoded) return {Reply{400, "text/plain; charset=utf-8", "400 Bad Request"}, {}, false};
  // The router works on the decoded path unless the client escaped it differently from the
  // standard form (as with %2F), in which case it keeps the raw path and decodes parameters once.
  const std::string routing = go_path_escape(*decoded) == raw_path ? *decoded : raw_path;
  const auto segs = split_path(routing);
  const std::string& m = req.method;
  const auto param = [&](std::size_t i) {
    const auto once = path_unescape(segs[i]);
    return once ? *once : segs[i];
  };

  enum class Known { none, ok, bad_method };
  Known known = Known::none;
  std::function<ApiResult()> handler;
  const auto route = [&](bool match, std::initializer_list<const char*> methods, std::function<ApiResult()> h) {
    if (!match || known == Known::ok) return;
    for (const char* allowed : methods) {
      if (m == allowed) {
        known = Known::ok;
        handler = std::move(h);
        return;
      }
    }
    known = Known::bad_method;
  };
  const auto reply = [](Reply r) { return ApiResult{std::move(r), {}, false}; };
  const std::size_t n = segs.size();
  const bool mihomo = role_ == Role::mihomo;

  route(n == 0, {"GET"}, [&] {
    Json j = Json::object();
    j["hello"] = mihomo ? "mihomo" : "clash";
    return reply(reply_json(200, j));
  });
  route(n == 1 && segs[0] == "version", {"GET"}, [&] {
    Json j = Json::object();
    j["meta"] = true;
    if (!mihomo) j["premium"] = true;
    j["version"] = mihomo ? "v1.19.2" : "sing-box 1.13.2";
    return reply(reply_json(200, j));
  });
  route(n == 1 && segs[0] == "configs", {"GET", "PATCH", "PUT"}, [&] {
    if (m == "GET") return reply(get_configs());
    if (m == "PATCH") return reply(patch_configs(req.body));
    return reply(put_configs(query, req.body));
  });
  route(n == 1 && segs[0] == "proxies", {"GET"}, [&] { return reply(get_proxies()); });
  route(n == 2 && segs[0] == "proxies" && !segs[1].empty(),
        mihomo ? std::initializer_list<const char*>{"GET", "PUT", "DELETE"}
               : std::initializer_list<const char*>{"GET", "PUT"},
        [&] {
          if (m == "GET") return reply(get_proxy(param(1), false));
          if (m == "PUT") return reply(put_proxy(param(1), req.body));
          return reply(delete_proxy(param(1)));
        });
  route(n == 3 && segs[0] == "proxies" && !segs[1].empty() && segs[2] == "delay", {"GET"},
        [&] { return reply(proxy_delay(param(1), query)); });
  route(n == 1 && segs[0] == "group", {"GET"}, [&] { return reply(get_groups()); });
  route(n == 2 && segs[0] == "group" && !segs[1].empty(), {"GET"}, [&] { return reply(get_proxy(param(1), true)); });
  route(n == 3 && segs[0] == "group" && !segs[1].empty() && segs[2] == "delay", {"GET"},
        [&] { return reply(group_delay(param(1), query)); });
  route(n == 1 && segs[0] == "rules", {"GET"}, [&] { return reply(get_rules()); });
  route(n == 1 && segs[0] == "connections", {"GET", "DELETE"}, [&] {
    if (m == "DELETE") return reply(delete_connections(nullptr));
    StreamSpec s;
    s.kind = StreamSpec::Kind::connections;
    s.websocket = req.upgrade == "websocket";
    if (const auto iv = query_value(query, "interval"); iv && !iv->empty()) {
      const auto parsed = parse_go_int(*iv, 64);
      s.interval_valid = parsed.has_value();
      s.interval_ms = parsed.value_or(0);
    }
    if (!s.websocket) return reply(Reply{200, "application/json", connections_frame()});
    return ApiResult{{}, s, false};
  });
  route(n == 2 && segs[0] == "connections" && !segs[1].empty(), {"DELETE"}, [&] {
    const std::string id = segs[1];  // the id is not unescaped
    return reply(delete_connections(&id));
  });
  route(n == 1 && (segs[0] == "traffic" || segs[0] == "memory"), {"GET"}, [&] {
    StreamSpec s;
    s.kind = segs[0] == "traffic" ? StreamSpec::Kind::traffic : StreamSpec::Kind::memory;
    s.websocket = req.upgrade == "websocket";
    return ApiResult{{}, s, false};
  });
  route(n == 1 && segs[0] == "logs", {"GET"}, [&] {
    StreamSpec s;
    s.kind = StreamSpec::Kind::logs;
    s.websocket = req.upgrade == "websocket";
    std::string level = query_value(query, "level").value_or("");
    if (level.empty()) level = "info";
    static const std::map<std::string, Level> mihomo_levels{{"debug", Level::debug},
                                                            {"info", Level::info},
                                                            {"warning", Level::warning},
                                                            {"error", Level::error},
                                                            {"silent", Level::silent}};
    static const std::map<std::string, Level> singbox_levels{
        {"trace", Level::trace},     {"debug", Level::debug}, {"info", Level::info},   {"warn", Level::warning},
        {"warning", Level::warning}, {"error", Level::error}, {"fatal", Level::fatal}, {"panic", Level::panic}};
    const auto& table = mihomo ? mihomo_levels : singbox_levels;
    const auto it = table.find(level);
    if (it == table.end()) return reply(error(400, "Body invalid"));
    s.level = it->second;
    return ApiResult{{}, s, false};
  });
  route(n == 2 && segs[0] == "providers" && (segs[1] == "proxies" || segs[1] == "rules"), {"GET"},
        [&] { return reply(providers(segs[1] == "rules")); });
  route(n == 3 && segs[0] == "providers" && segs[1] == "proxies" && !segs[2].empty(), {"GET"}, [&] {
    if (!mihomo || param(2) != "default") return reply(error(404, "Resource not found"));
    Reply all = providers(false);
    const Json parsed = Json::parse(all.body);
    return reply(reply_json(200, parsed["providers"]["default"]));
  });
  route(n == 2 && segs[0] == "dns" && segs[1] == "query", {"GET"}, [&] { return reply(dns_query(query)); });

  if (known == Known::none) return reply(Reply{404, "text/plain; charset=utf-8", "404 page not found\n"});
  if (known == Known::bad_method) return reply(Reply{405, "", ""});

  std::string secret;
  {
    std::lock_guard lock(mu_);
    secret = controller_secret_;
  }
  if (!secret.empty()) {
    const auto token = query_value(query, "token");
    const bool ws = req.upgrade == "websocket";
    const bool ok = ws && token && !token->empty() ? same_secret(*token, secret)
                                                   : same_secret(req.authorization, "Bearer " + secret);
    if (!ok) return reply(error(401, "Unauthorized"));
  }
  if (const auto prefix = faults_.value("hang_request"); prefix && routing.starts_with(*prefix)) return {{}, {}, true};
  return handler();
}

}  // namespace velmoran::standin
