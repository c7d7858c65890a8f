// Stands in for netstat: the routing tables (-r, with -n and -f inet|inet6) of network.state.json in
// the layout of macOS 14 and later (Destination Gateway Flags Netif Expire). Every call is
// recorded in netstat.calls; netstat.control.json makes it fail or hang.
#include <cstdio>
#include <string>
#include <vector>

#include "standins/macos/network_model.h"
#include "standins/macos/standin_state.h"

namespace st = velmoran::standins;

namespace {

constexpr const char* kTool = "netstat";
constexpr int kUsage = 64;
constexpr int kNetifWidth = 14;
constexpr int kFlagsWidth = 10;

int usage() {
  std::fputs(
      "usage: netstat [-AaLlnW] [-f address_family | -p protocol]\n"
      "       netstat [-gilns] [-f address_family]\n"
      "       netstat -i | -I interface [-w wait] [-abdgRtS]\n"
      "       netstat -s [-s] [-f address_family | -p protocol] [-w wait]\n"
      "       netstat -i | -I interface -s [-f address_family | -p protocol]\n"
      "       netstat -m [-m]\n"
      "       netstat -r [-Aaln] [-f address_family]\n"
      "       netstat -rs [-s]\n",
      stderr);
  return kUsage;
}

// One row: destination and gateway left-aligned (and cut) in their width, the flags in 10, the
// interface right-aligned, the expiry right-aligned in 6.
void row(int width, const std::string& destination, const std::string& gateway, const std::string& flags,
         const std::string& netif, const std::string& expire) {
  std::printf("%-*.*s %-*.*s %-*.*s %*.*s %6s\n", width, width, destination.c_str(), width, width, gateway.c_str(),
              kFlagsWidth, kFlagsWidth, flags.c_str(), kNetifWidth, kNetifWidth, netif.c_str(), expire.c_str());
}

void table(const std::vector<st::Route>& routes, bool v6) {
  const int width = v6 ? 39 : 18;
  std::puts(v6 ? "Internet6:" : "Internet:");
  row(width, "Destination", "Gateway", "Flags", "Netif", "Expire");
  for (const auto& r : routes) row(width, r.destination, r.gateway, r.flags, r.netif, r.expire);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  st::record_call(kTool, args);
  if (auto status = st::apply_control(kTool, args)) return *status;
  bool routes = false;
  bool inet = true, inet6 = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-f") {
      if (++i >= args.size()) return usage();
      if (args[i] == "inet")
        inet6 = false;
      else if (args[i] == "inet6")
        inet = false;
      else {
        std::fprintf(stderr, "netstat: %s: unknown address family\n", args[i].c_str());
        return 1;
      }
    } else if (a.size() > 1 && a[0] == '-' && a.find_first_not_of("rnalW", 1) == std::string::npos) {
      routes = routes || a.find('r') != std::string::npos;
    } else {
      return usage();
    }
  }
  if (!routes) {
    // Only the routing tables are modelled.
    std::fputs("netstat: only the routing tables (-r) are available here\n", stderr);
    return kUsage;
  }
  const st::Network net = st::load_network();
  std::puts("Routing tables");
  if (inet) {
    std::puts("");
    table(net.inet, false);
  }
  if (inet6) {
    std::puts("");
    table(net.inet6, true);
  }
  return 0;
}
