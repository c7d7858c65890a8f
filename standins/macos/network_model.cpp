/*
 * Builds a network model from stored JSON, or from a built-in one when the stored text is not a
 * JSON object, and answers questions about it. Loading is lenient: a field that is absent or of
 * the wrong JSON type becomes an empty value or a fallback. Tunnels of running engines are laid
 * over the result last. Destinations stay text in the tables until parse_destination turns one
 * into a Prefix to match addresses against, while ranking compares the text itself. Lookups return
 * pointers into the caller's model, which must outlive them with its interface list unchanged.
 */
#include "standins/macos/network_model.h"

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "standins/macos/standin_state.h"

namespace velmoran::standins {

using nlohmann::json;

namespace {

// Must stay valid JSON, as load_network parses it without the no-throw option. The netif names
// have to match interface names, or ranked_interfaces drops their routes.
const char* const kDefaultNetwork = R"({
  "interfaces": [
    {"name": "lo0", "index": 1, "mtu": 16384,
     "inet": [{"address": "127.0.0.1", "prefix": 8}],
     "inet6": [{"address": "::1", "prefix": 128}, {"address": "fe80::1%lo0", "prefix": 64}]},
    {"name": "en0", "index": 6, "ether": "02:00:5e:00:53:10",
     "inet": [{"address": "192.0.2.10", "prefix": 24, "broadcast": "192.0.2.255"}],
     "inet6": [{"address": "fe80::10%en0", "prefix": 64}, {"address": "2001:db8::10", "prefix": 64}],
     "dns_servers": ["192.0.2.1"]}
  ],
  "routes": {
    "inet": [
      {"destination": "default", "gateway": "192.0.2.1", "flags": "UGScg", "netif": "en0"},
      {"destination": "127", "gateway": "127.0.0.1", "flags": "UCS", "netif": "lo0"},
      {"destination": "127.0.0.1", "gateway": "127.0.0.1", "flags": "UH", "netif": "lo0"},
      {"destination": "169.254", "gateway": "link#6", "flags": "UCS", "netif": "en0", "expire": "!"},
      {"destination": "192.0.2", "gateway": "link#6", "flags": "UCS", "netif": "en0"}
    ],
    "inet6": [
      {"destination": "default", "gateway": "fe80::1%en0", "flags": "UGcg", "netif": "en0"},
      {"destination": "::1", "gateway": "::1", "flags": "UHL", "netif": "lo0"},
      {"destination": "2001:db8::/64", "gateway": "link#6", "flags": "UC", "netif": "en0"},
      {"destination": "fe80::%en0/64", "gateway": "link#6", "flags": "UCI", "netif": "en0"}
    ]
  }
})";

// The contains test comes first because operator[] on a const object requires the key to exist.
std::string text(const json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj[key].is_string() ? obj[key].get<std::string>() : std::string();
}

int integer(const json& obj, const char* key, int fallback) {
  return obj.is_object() && obj.contains(key) && obj[key].is_number_integer() ? obj[key].get<int>() : fallback;
}

std::vector<std::string> texts(const json& obj, const char* key) {
  std::vector<std::string> out;
  if (obj.is_object() && obj.contains(key) && obj[key].is_array())
    for (const auto& v : obj[key])
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::vector<InterfaceAddress> addresses(const json& obj, const char* key) {
  std::vector<InterfaceAddress> out;
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_array()) return out;
  for (const auto& a : obj[key]) {
    InterfaceAddress ia;
    ia.address = text(a, "address");
    // An entry without a prefix is a single host: 32 bits under "inet", otherwise 128.
    ia.prefix = integer(a, "prefix", std::strcmp(key, "inet") == 0 ? 32 : 128);
    ia.broadcast = text(a, "broadcast");
    ia.destination = text(a, "destination");
    out.push_back(ia);
  }
  return out;
}

// What an interface of this kind reports when the state names no flags.
std::vector<std::string> default_flags(const std::string& name) {
  if (name.starts_with("lo")) return {"UP", "LOOPBACK", "RUNNING", "MULTICAST"};
  if (name.starts_with("utun") || name.starts_with("ppp") || name.starts_with("ipsec"))
    return {"UP", "POINTOPOINT", "RUNNING", "MULTICAST"};
  return {"UP", "BROADCAST", "SMART", "RUNNING", "SIMPLEX", "MULTICAST"};
}

std::vector<Route> routes(const json& obj, const char* key) {
  std::vector<Route> out;
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_array()) return out;
  for (const auto& r : obj[key])
    out.push_back({text(r, "destination"), text(r, "gateway"), text(r, "flags"), text(r, "netif"), text(r, "expire")});
  return out;
}

// Whether the process runs (a zombie counts as gone: its adapter closed with it).
bool process_runs(long pid) {
  // Signal 0 delivers nothing and only probes. Zero and negative pids are refused first because
  // kill would take them as process groups.
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  const std::string stat = read_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  // The command name may itself hold parentheses, so the last one counts: in "42 (a) b) Z" it is
  // at 8 and the state letter at 10. Text without that letter leaves the answer of kill standing.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// The TUN adapters that running stand-in engines announced (engine-tun.<pid>.json in the state
// directory): each adds its utun interface on 198.18.0.1 and the two halves of the default route
// through it, ahead of the table's own routes, as an engine's auto-route does.
void add_engine_tuns(Network& net) {
  std::error_code ec;
  // A directory that cannot be opened or read on ends the loop without an exception, keeping what
  // was added so far.
  for (std::filesystem::directory_iterator it(state_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("engine-tun.") || !name.ends_with(".json")) continue;
    // Broken JSON gives a discarded value, which fails the is_object test, so a half-written file
    // is skipped.
    const json j = json::parse(read_file(it->path()), nullptr, false);
    if (!j.is_object() || !j.contains("pid") || !j["pid"].is_number_integer()) continue;
    if (!process_runs(j["pid"].get<long>())) continue;
    const std::string device = text(j, "device");
    // Names are the lookup key, so a device already in the model is not added twice.
    if (!device.starts_with("utun") || net.find(device)) continue;
    Interface itf;
    itf.name = device;
    // Grows with the list: after the two default interfaces the first tunnel gets 22 and the next
    // 23.
    itf.index = static_cast<int>(net.interfaces.size()) + 20;
    itf.flags = default_flags(device);
    itf.mtu = 9000;
    itf.inet.push_back({"198.18.0.1", 30, "", "198.18.0.1"});
    net.interfaces.push_back(itf);
    std::vector<Route> own = {{"0/1", "198.18.0.1", "UGScg", device, ""},
                              {"128.0/1", "198.18.0.1", "UGSc", device, ""},
                              {"198.18.0.1", "198.18.0.1", "UH", device, ""}};
    // Going in front makes the tunnel rank first; of several, the one added last leads. The
    // existing default route stays in the table, and IPv6 is untouched.
    net.inet.insert(net.inet.begin(), own.begin(), own.end());
  }
}

}  // namespace

bool Interface::has_flag(const std::string& f) const { return std::find(flags.begin(), flags.end(), f) != flags.end(); }

const Interface* Network::find(const std::string& name) const {
  for (const auto& i : interfaces)
    if (i.name == name) return &i;
  return nullptr;
}

Network load_network() {
  json j = json::parse(read_state("network"), nullptr, false);
  // An empty object is a valid state and gives a model without interfaces; only a non-object
  // brings in the default.
  if (!j.is_object()) j = json::parse(kDefaultNetwork);
  Network net;
  if (j.contains("interfaces") && j["interfaces"].is_array()) {
    int position = 0;
    for (const auto& i : j["interfaces"]) {
      Interface itf;
      itf.name = text(i, "name");
      // The counter advances even when an index is given, so a second interface without one gets
      // 2.
      itf.index = integer(i, "index", ++position);
      // A "flags" key that is present wins even when empty, which leaves the interface without UP
      // and so unranked.
      itf.flags = i.is_object() && i.contains("flags") ? texts(i, "flags") : default_flags(itf.name);
      itf.mtu = integer(i, "mtu", itf.name.starts_with("lo") ? 16384 : 1500);
      itf.ether = text(i, "ether");
      itf.inet = addresses(i, "inet");
      itf.inet6 = addresses(i, "inet6");
      itf.dns_servers = texts(i, "dns_servers");
      itf.vpn_server = text(i, "vpn_server");
      net.interfaces.push_back(itf);
    }
  }
  const json r = j.value("routes", json::object());
  net.inet = routes(r, "inet");
  net.inet6 = routes(r, "inet6");
  // Has to come last: it checks for duplicate names among the loaded interfaces, and the
  // assignments above would overwrite its routes.
  add_engine_tuns(net);
  return net;
}

bool Prefix::contains(const Prefix& address) const {
  if (v6 != address.v6) return false;
  for (int bit = 0; bit < length; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((bytes[bit / 8] & mask) != (address.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

std::optional<Prefix> parse_address(const std::string& text, bool v6) {
  Prefix p;
  p.v6 = v6;
  std::string plain = text;
  if (v6) plain = plain.substr(0, plain.find('%'));  // a zone names the link, not the address
  if (inet_pton(v6 ? AF_INET6 : AF_INET, plain.c_str(), p.bytes) != 1) return std::nullopt;
  p.length = v6 ? 128 : 32;
  return p;
}

std::optional<Prefix> parse_destination(const std::string& text, bool v6) {
  if (text == "default") {
    Prefix p;
    p.v6 = v6;
    return p;
  }
  const auto slash = text.find('/');
  std::string addr = text.substr(0, slash);
  std::optional<int> length;
  if (slash != std::string::npos) {
    const std::string len = text.substr(slash + 1);
    // These checks keep std::stoi from throwing: one to three digits, no sign.
    if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    length = std::stoi(len);
    if (*length > (v6 ? 128 : 32)) return std::nullopt;
  }
  if (!v6) {
    // netstat leaves out the trailing zero bytes of a network: "127" is 127.0.0.0/8.
    const int parts = static_cast<int>(std::count(addr.begin(), addr.end(), '.')) + 1;
    if (parts < 1 || parts > 4) return std::nullopt;
    for (int i = parts; i < 4; ++i) addr += ".0";
    if (!length) length = parts * 8;
  }
  auto p = parse_address(addr, v6);
  if (!p) return std::nullopt;
  p->length = length.value_or(128);
  return p;
}

bool is_default_destination(const std::string& d) {
  // Matched as exact text. From 1/8 through 64/2 the blocks cover first bytes 1 to 127, and
  // 128.0/1 adds the rest.
  static const char* const kForms[] = {"default", "0",         "1",         "0/0",  "0/1",  "1/8",
                                       "2/7",     "4/6",       "8/5",       "16/4", "32/3", "64/2",
                                       "128.0/1", "0.0.0.0/0", "1.0.0.0/8", "::/0", "::/1", "8000::/1"};
  for (const char* f : kForms)
    if (d == f) return true;
  return false;
}

std::vector<const Interface*> ranked_interfaces(const Network& net, bool v6) {
  std::vector<const Interface*> out;
  for (const auto& route : v6 ? net.inet6 : net.inet) {
    if (!is_default_destination(route.destination)) continue;
    const Interface* itf = net.find(route.netif);
    if (!itf || itf->has_flag("LOOPBACK") || !itf->has_flag("UP")) continue;
    if (v6 ? global_inet6(*itf) == nullptr : itf->inet.empty()) continue;
    // Both halves of a split default route name the same interface, which keeps the place of its
    // first route.
    if (std::find(out.begin(), out.end(), itf) == out.end()) out.push_back(itf);
  }
  return out;
}

const InterfaceAddress* global_inet6(const Interface& itf) {
  for (const auto& a : itf.inet6)
    if (!a.address.starts_with("fe80:")) return &a;
  return nullptr;
}

}  // namespace velmoran::standins
