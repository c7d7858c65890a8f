// Stands in for scutil: --nwi (the network information summary, built from the interfaces and
// default routes of network.state.json), --proxy (the proxy settings of the primary network
// service, read from networksetup.state.json) and --dns (the resolvers of the ranked interfaces).
// Every call is recorded in scutil.calls; scutil.control.json makes it fail or hang.
#include <algorithm>
#include <cstdio>
#include <tuple>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/macos/network_model.h"
#include "standins/macos/standin_state.h"

using nlohmann::json;
namespace st = velmoran::standins;

namespace {

constexpr const char* kTool = "scutil";
constexpr unsigned kReachable = 0x2;
constexpr unsigned kTransient = 0x1;

// Tests the bits in a fixed order, so 2 gives "0x00000002 (Reachable)", 3 gives "0x00000003
// (Reachable,Transient Connection)" and 0 gives "0x00000000 (Not Reachable)". The longest of these
// has 43 characters, which the buffer holds.
std::string reach_text(unsigned reach) {
  std::string names;
  if (reach & kReachable) names = "Reachable";
  if (reach & kTransient) names += names.empty() ? "Transient Connection" : ",Transient Connection";
  if (names.empty()) names = "Not Reachable";
  char buf[64];
  std::snprintf(buf, sizeof buf, "0x%08x (%s)", reach, names.c_str());
  return buf;
}

// Yields 2, or 3 for an interface with a VPN server, never 0; the unreachable case comes only from
// nwi_family with an empty ranking.
unsigned reach_of(const st::Interface& itf) { return kReachable | (itf.vpn_server.empty() ? 0 : kTransient); }

// Prints a block for each ranked interface, then the reach of the first one for the family as a
// whole, so the ranking decides the closing line as well as the listing.
void nwi_family(const st::Network& net, bool v6) {
  const auto ranked = st::ranked_interfaces(net, v6);
  const auto six = st::ranked_interfaces(net, true);
  std::printf("%s network interface information\n", v6 ? "IPv6" : "IPv4");
  if (ranked.empty()) std::printf("   No %s states found\n%s", v6 ? "IPv6" : "IPv4", v6 ? "\n" : "");
  for (const st::Interface* itf : ranked) {
    // An interface's IPv4 state carries its IPv6 and DNS marks as well; its IPv6 state only IPv6.
    const bool has4 = !v6;
    // The search compares pointers, not names, so both rankings must be taken from the same net.
    const bool has6 = v6 || std::find(six.begin(), six.end(), itf) != six.end();
    const bool dns = !v6 && !itf->dns_servers.empty();
    std::string names;
    unsigned flags = 0;
    // Bits and names are built together: an IPv4 entry that also ranks for IPv6 and has DNS
    // servers gets 0x1 | 0x2 | 0x4, printed as 0x7 (IPv4,IPv6,DNS), while an IPv6 entry is just
    // 0x2.
    for (const auto& [bit, on, name] :
         {std::tuple{0x1u, has4, "IPv4"}, std::tuple{0x2u, has6, "IPv6"}, std::tuple{0x4u, dns, "DNS"}})
      if (on) {
        flags |= bit;
        names += names.empty() ? name : std::string(",") + name;
      }
    std::printf("%8s : flags      : 0x%x (%s)\n", itf->name.c_str(), flags, names.c_str());
    std::printf("           address    : %s\n",
                v6 ? st::global_inet6(*itf)->address.c_str() : itf->inet[0].address.c_str());
    if (!itf->vpn_server.empty()) std::printf("           VPN server : %s\n", itf->vpn_server.c_str());
    std::printf("           reach      : %s\n", reach_text(reach_of(*itf)).c_str());
  }
  std::printf("\n   REACH : flags %s\n", reach_text(ranked.empty() ? 0 : reach_of(*ranked[0])).c_str());
}

int nwi() {
  const st::Network net = st::load_network();
  std::puts("Network information");
  std::puts("");
  nwi_family(net, false);
  std::puts("");
  nwi_family(net, true);
  // Joins the two rankings without duplicates: the IPv4 order stays and interfaces ranked only for
  // IPv6 follow. IPv4 en0, utun3 and IPv6 en0, en1 give en0 utun3 en1.
  std::vector<const st::Interface*> all = st::ranked_interfaces(net, false);
  for (const st::Interface* itf : st::ranked_interfaces(net, true))
    if (std::find(all.begin(), all.end(), itf) == all.end()) all.push_back(itf);
  std::string names;
  for (const st::Interface* itf : all) names += (names.empty() ? "" : " ") + itf->name;
  std::printf("\nNetwork interfaces: %s\n", names.c_str());
  return 0;
}

// The service whose device carries the primary IPv4 network, else the first enabled one.
json primary_service() {
  // With exceptions turned off, a missing or malformed file yields a discarded value, which is no
  // object; proxy() then gets an empty object and prints its defaults.
  auto state = json::parse(st::read_state("networksetup"), nullptr, false);
  if (!state.is_object() || !state.contains("services") || !state["services"].is_array()) return json::object();
  const auto ranked = st::ranked_interfaces(st::load_network(), false);
  if (!ranked.empty())
    for (const auto& s : state["services"])
      if (s.is_object() && s.value("enabled", false) && s.value("device", std::string()) == ranked[0]->name) return s;
  // Reached when nothing is ranked for IPv4 or when no enabled service has the primary device, as
  // with a tunnel that no service lists.
  for (const auto& s : state["services"])
    if (s.is_object() && s.value("enabled", false)) return s;
  return json::object();
}

// Collects the single-valued settings as pairs and sorts them before printing, so the order of the
// steps below does not show. The exceptions are kept apart because they print as a nested array;
// they can go first since ExceptionsList sorts ahead of FTPPassive, the smallest of the other
// keys.
int proxy() {
  const json s = primary_service();
  // The dictionary's keys in the tool's sorted order.
  std::vector<std::pair<std::string, std::string>> keys;
  std::vector<std::string> exceptions;
  if (s.contains("bypass") && s["bypass"].is_array())
    for (const auto& d : s["bypass"])
      if (d.is_string()) exceptions.push_back(d.get<std::string>());
  keys.emplace_back("FTPPassive", "1");
  for (const auto& [member, prefix] :
       {std::pair{"web", "HTTP"}, std::pair{"secure", "HTTPS"}, std::pair{"socks", "SOCKS"}}) {
    const json p = s.value(member, json::object());
    const std::string server = p.is_object() ? p.value("server", std::string()) : std::string();
    keys.emplace_back(std::string(prefix) + "Enable", p.is_object() && p.value("enabled", false) ? "1" : "0");
    // Port and server depend on the server text, not on the switch: a disabled web proxy with a
    // server and port 8080 still prints both, beside HTTPEnable 0. A server text also proves that
    // p is an object.
    if (!server.empty()) {
      keys.emplace_back(std::string(prefix) + "Port", std::to_string(p.value("port", 0)));
      keys.emplace_back(std::string(prefix) + "Proxy", server);
    }
  }
  const json pac = s.value("auto_proxy_url", json::object());
  keys.emplace_back("ProxyAutoConfigEnable", pac.is_object() && pac.value("enabled", false) ? "1" : "0");
  if (pac.is_object() && !pac.value("url", std::string()).empty())
    keys.emplace_back("ProxyAutoConfigURLString", pac.value("url", std::string()));
  if (s.value("auto_discovery", false)) keys.emplace_back("ProxyAutoDiscoveryEnable", "1");
  // Plain byte order keeps each prefix together: HTTPProxy comes before HTTPSEnable, since P sorts
  // before S.
  std::sort(keys.begin(), keys.end());
  std::puts("<dictionary> {");
  if (!exceptions.empty()) {
    std::puts("  ExceptionsList : <array> {");
    for (std::size_t i = 0; i < exceptions.size(); ++i) std::printf("    %zu : %s\n", i, exceptions[i].c_str());
    std::puts("  }");
  }
  for (const auto& [k, v] : keys) std::printf("  %s : %s\n", k.c_str(), v.c_str());
  std::puts("}");
  return 0;
}

// Numbers only interfaces that have DNS servers: if the first ranked one has none, the second
// becomes resolver #1, and in the unscoped section it is also the only one printed.
void resolvers(const std::vector<const st::Interface*>& ranked, const st::Network& net, bool scoped) {
  int n = 0;
  const auto six = st::ranked_interfaces(net, true);
  for (const st::Interface* itf : ranked) {
    if (itf->dns_servers.empty()) continue;
    std::printf("\nresolver #%d\n", ++n);
    for (std::size_t i = 0; i < itf->dns_servers.size(); ++i)
      std::printf("  nameserver[%zu] : %s\n", i, itf->dns_servers[i].c_str());
    std::printf("  if_index : %d (%s)\n", itf->index, itf->name.c_str());
    const bool has6 = std::find(six.begin(), six.end(), itf) != six.end();
    std::printf("  flags    : %sRequest A records%s\n", scoped ? "Scoped, " : "", has6 ? ", Request AAAA records" : "");
    std::printf("  reach    : %s\n", reach_text(reach_of(*itf)).c_str());
    if (!scoped) break;  // the unscoped configuration holds the primary network's resolver
  }
}

// Both sections walk the same list, with interfaces ranked only for IPv6 at its end, so one of
// those supplies the unscoped resolver only when no IPv4 interface has DNS servers.
int dns() {
  const st::Network net = st::load_network();
  auto ranked = st::ranked_interfaces(net, false);
  for (const st::Interface* itf : st::ranked_interfaces(net, true))
    if (std::find(ranked.begin(), ranked.end(), itf) == ranked.end()) ranked.push_back(itf);
  std::puts("DNS configuration");
  resolvers(ranked, net, false);
  std::puts("\nDNS configuration (for scoped queries)");
  resolvers(ranked, net, true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Recorded before the control file is applied, so that a call made to fail or hang still leaves
  // its line.
  st::record_call(kTool, args);
  if (auto status = st::apply_control(kTool, args)) return *status;
  if (args.size() == 1 && args[0] == "--nwi") return nwi();
  if (args.size() == 1 && args[0] == "--proxy") return proxy();
  if (args.size() == 1 && args[0] == "--dns") return dns();
  // The interactive command mode and the other options are not modelled.
  std::fputs("usage: scutil --nwi | --proxy | --dns\n", stderr);
  return 64;
}
