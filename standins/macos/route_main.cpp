// Stands in for route: "get" of the default route or of an address (-n, -inet, -inet6), answered
// from the routing table of network.state.json in the tool's layout. As on macOS, a get that finds
// no route says so on standard error and still exits 0. Every call is recorded in route.calls;
// route.control.json makes it fail or hang.
#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include "standins/macos/network_model.h"
#include "standins/macos/standin_state.h"

namespace st = velmoran::standins;

namespace {

constexpr const char* kTool = "route";
constexpr int kUsage = 64;
constexpr int kNoHost = 68;

int usage() {
  std::fputs("usage: route [-dnqtv] command [[modifiers] args]\n", stderr);
  return kUsage;
}

// The route flag names in the order of their bits; DONE marks every answer of the kernel.
struct FlagName {
  char letter;
  const char* name;
};
constexpr FlagName kFlagNames[] = {
    {'U', "UP"},        {'G', "GATEWAY"}, {'H', "HOST"},      {'R', "REJECT"},    {'D', "DYNAMIC"}, {'M', "MODIFIED"},
    {'\0', "DONE"},     {'C', "CLONING"}, {'X', "XRESOLVE"},  {'L', "LLINFO"},    {'S', "STATIC"},  {'B', "BLACKHOLE"},
    {'2', "PROTO2"},    {'1', "PROTO1"},  {'c', "PRCLONING"}, {'W', "WASCLONED"}, {'3', "PROTO3"},  {'b', "BROADCAST"},
    {'m', "MULTICAST"}, {'I', "IFSCOPE"}, {'i', "IFREF"},     {'Y', "PROXY"},     {'r', "ROUTER"},  {'g', "GLOBAL"},
};

std::string flag_list(const st::Route& r) {
  std::string out;
  for (const auto& f : kFlagNames) {
    if (f.letter != '\0' && !r.has_flag(f.letter)) continue;
    if (!out.empty()) out += ",";
    out += f.name;
  }
  return "<" + out + ">";
}

std::string address_text(const st::Prefix& p) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(p.v6 ? AF_INET6 : AF_INET, p.bytes, text, sizeof text);
  return text;
}

// The network part of a route as the tool names it: the all-zero IPv4 address reads "default".
std::string destination_text(const st::Prefix& p) {
  if (!p.v6) {
    bool zero = true;
    for (int i = 0; i < 4; ++i) zero = zero && p.bytes[i] == 0;
    if (zero) return "default";
  }
  return address_text(p);
}

// A netmask: "default" when it is empty, else written as an address.
std::string mask_text(int length, bool v6) {
  if (length == 0) return "default";
  st::Prefix m;
  m.v6 = v6;
  for (int bit = 0; bit < length; ++bit) m.bytes[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  return address_text(m);
}

// The route the kernel answers for the target: for "default" the default route itself, for an
// address the most specific route that holds it. Interface-scoped copies are not candidates.
const st::Route* lookup(const std::vector<st::Route>& table, const std::string& target, bool v6,
                        st::Prefix& destination) {
  if (target == "default") {
    for (const auto& r : table)
      if (r.destination == "default" && !r.has_flag('I')) {
        destination = *st::parse_destination("default", v6);
        return &r;
      }
    return nullptr;
  }
  const auto address = st::parse_address(target, v6);
  const st::Route* best = nullptr;
  for (const auto& r : table) {
    if (r.has_flag('I')) continue;
    const auto d = st::parse_destination(r.destination, v6);
    if (!d || !d->contains(*address)) continue;
    if (!best || d->length > destination.length) {
      best = &r;
      destination = *d;
    }
  }
  return best;
}

int get(const std::vector<std::string>& words, bool v6) {
  if (words.size() != 1) return usage();
  const std::string& target = words[0];
  if (target != "default" && !st::parse_address(target, v6)) {
    std::fprintf(stderr, "route: bad address: %s\n", target.c_str());
    return kNoHost;
  }
  const st::Network net = st::load_network();
  st::Prefix destination;
  const st::Route* r = lookup(v6 ? net.inet6 : net.inet, target, v6, destination);
  if (!r) {
    std::fputs("route: writing to routing socket: not in table\n", stderr);
    return 0;  // the tool ends every get with status 0
  }
  const std::string route_to = target == "default" ? (v6 ? "::" : "default") : target;
  std::printf("   route to: %s\n", route_to.c_str());
  std::printf("destination: %s\n", destination_text(destination).c_str());
  if (!r->has_flag('H')) std::printf("       mask: %s\n", mask_text(destination.length, v6).c_str());
  if (r->has_flag('G')) std::printf("    gateway: %s\n", r->gateway.c_str());
  if (!r->netif.empty()) std::printf("  interface: %s\n", r->netif.c_str());
  std::printf("      flags: %s\n", flag_list(*r).c_str());
  const st::Interface* itf = net.find(r->netif);
  std::puts(" recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire");
  std::printf("%8u  %8u  %8u  %8u  %8u  %8u  %8d  %8u \n", 0u, 0u, 0u, 0u, 0u, 0u, itf ? itf->mtu : 1500, 0u);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  st::record_call(kTool, args);
  if (auto status = st::apply_control(kTool, args)) return *status;
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with("-") && args[i].size() > 1 &&
         args[i].find_first_not_of("dnqtv", 1) == std::string::npos)
    ++i;
  if (i >= args.size()) return usage();
  if (args[i] != "get") {
    // Only the look-up is modelled; changing the table is not.
    std::fprintf(stderr, "route: %s: not supported here\n", args[i].c_str());
    return kUsage;
  }
  bool v6 = false;
  std::vector<std::string> words;
  for (++i; i < args.size(); ++i) {
    if (args[i] == "-inet6")
      v6 = true;
    else if (args[i] == "-inet")
      v6 = false;
    else if (args[i] == "-net" || args[i] == "-host")
      continue;
    else
      words.push_back(args[i]);
  }
  return get(words, v6);
}
