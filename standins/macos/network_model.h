#pragma once
// The simulated Mac's network as route, netstat, scutil and ifconfig see it, kept in
// network.state.json:
//   {"interfaces": [{"name": "en0", "index": 6, "flags": ["UP", ...], "mtu": 1500,
//                    "ether": "…", "inet": [{"address": "192.0.2.10", "prefix": 24,
//                    "broadcast": "…", "destination": "…"}], "inet6": [{"address": "…", "prefix": 64}],
//                    "dns_servers": ["192.0.2.1"], "vpn_server": "…"}],
//    "routes": {"inet": [{"destination": "default", "gateway": "192.0.2.1", "flags": "UGScg",
//                         "netif": "en0", "expire": ""}], "inet6": [...]}}
// Route destinations, gateways and flags are written as netstat prints them. Without a state file
// the Mac has a loopback interface and en0 with IPv4 and IPv6 default routes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmoran::standins {

struct InterfaceAddress {
  std::string address;
  int prefix = 0;
  std::string broadcast;    // IPv4 only
  std::string destination;  // the peer of a point-to-point interface
};

struct Interface {
  std::string name;
  int index = 0;
  std::vector<std::string> flags;  // UP, BROADCAST, LOOPBACK, POINTOPOINT, SMART, RUNNING, SIMPLEX, MULTICAST…
  int mtu = 1500;
  std::string ether;
  std::vector<InterfaceAddress> inet;
  std::vector<InterfaceAddress> inet6;
  std::vector<std::string> dns_servers;
  std::string vpn_server;
  bool has_flag(const std::string& f) const;
};

struct Route {
  std::string destination;
  std::string gateway;
  std::string flags;
  std::string netif;
  std::string expire;
  bool has_flag(char f) const { return flags.find(f) != std::string::npos; }
};

struct Network {
  std::vector<Interface> interfaces;
  std::vector<Route> inet;
  std::vector<Route> inet6;
  const Interface* find(const std::string& name) const;
};

Network load_network();

// An IP address as 16 bytes (IPv4 in the first four) and its prefix length.
struct Prefix {
  bool v6 = false;
  std::uint8_t bytes[16] = {};
  int length = 0;
  bool contains(const Prefix& address) const;
};

// A route destination as netstat writes it ("default", "127", "169.254", "0/1", "128.0/1",
// "192.0.2.1", "2001:db8::/64", "fe80::%utun0/64").
std::optional<Prefix> parse_destination(const std::string& text, bool v6);
// A plain address ("192.0.2.1", "2001:db8::1").
std::optional<Prefix> parse_address(const std::string& text, bool v6);

// The destination forms by which the default route or its covering halves are written.
bool is_default_destination(const std::string& destination);

// The interfaces that carry a default route of the family, ordered by their first such route in
// the routing table: the order the system ranks its networks in.
std::vector<const Interface*> ranked_interfaces(const Network& net, bool v6);

// The first IPv6 address of an interface that is not link-local, or null.
const InterfaceAddress* global_inet6(const Interface& itf);

}  // namespace velmoran::standins
