// Stands in for ifconfig: the interfaces of network.state.json (all, or the one named) in the
// tool's layout. Every call is recorded in ifconfig.calls; ifconfig.control.json makes it fail or hang.
#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include "standins/macos/network_model.h"
#include "standins/macos/standin_state.h"

namespace st = velmoran::standins;

namespace {

constexpr const char* kTool = "ifconfig";

// Interface flag bits in their order.
constexpr std::pair<unsigned, const char*> kFlags[] = {
    {0x1, "UP"},           {0x2, "BROADCAST"},  {0x4, "DEBUG"},     {0x8, "LOOPBACK"},
    {0x10, "POINTOPOINT"}, {0x20, "SMART"},     {0x40, "RUNNING"},  {0x80, "NOARP"},
    {0x100, "PROMISC"},    {0x200, "ALLMULTI"}, {0x400, "OACTIVE"}, {0x800, "SIMPLEX"},
    {0x1000, "LINK0"},     {0x2000, "LINK1"},   {0x4000, "LINK2"},  {0x8000, "MULTICAST"},
};

std::string netmask_hex(int prefix) {
  // Expects a prefix from 0 to 32. Zero is handled apart because shifting a 32-bit value by 32 is
  // undefined; 24 gives ~0u << 8, printed as 0xffffff00.
  const unsigned mask = prefix == 0 ? 0u : ~0u << (32 - prefix);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", mask);
  return buf;
}

// Prints one interface block. The flag number and the name list are built in the same pass over
// kFlags, so they agree and follow table order: UP, BROADCAST, RUNNING, SIMPLEX and MULTICAST give
// flags=8843. A flag name that is not in the table shows in neither.
void show(const st::Interface& itf) {
  unsigned bits = 0;
  std::string names;
  for (const auto& [bit, name] : kFlags)
    if (itf.has_flag(name)) {
      bits |= bit;
      names += (names.empty() ? "" : ",") + std::string(name);
    }
  std::printf("%s: flags=%x<%s> mtu %d\n", itf.name.c_str(), bits, names.c_str(), itf.mtu);
  if (!itf.ether.empty()) std::printf("\tether %s\n", itf.ether.c_str());
  for (const auto& a : itf.inet) {
    std::printf("\tinet %s ", a.address.c_str());
    // Each optional piece carries its own spacing, so leaving out the destination or the broadcast
    // address leaves no gap in the line.
    if (!a.destination.empty()) std::printf("--> %s ", a.destination.c_str());
    std::printf("netmask %s", netmask_hex(a.prefix).c_str());
    if (!a.broadcast.empty()) std::printf(" broadcast %s", a.broadcast.c_str());
    std::printf("\n");
  }
  for (const auto& a : itf.inet6) {
    // Matched as lowercase text; the scope printed for such an address is the interface's index in
    // hex.
    const bool link_local = a.address.starts_with("fe80:");
    std::printf("\tinet6 %s prefixlen %d ", a.address.c_str(), a.prefix);
    if (link_local) std::printf("scopeid 0x%x ", itf.index);
    std::printf("\n");
  }
  if (itf.has_flag("BROADCAST")) std::printf("\tstatus: active\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Recorded before the control is applied, so a call that is made to fail is still logged.
  st::record_call(kTool, args);
  if (auto status = st::apply_control(kTool, args)) return *status;
  const st::Network net = st::load_network();
  if (args.empty() || (args.size() == 1 && args[0] == "-a")) {
    for (const auto& itf : net.interfaces) show(itf);
    return 0;
  }
  // A lone word is taken as an interface name; a lone option other than -a, or two or more
  // arguments, ends in the usage text and status 1.
  if (args.size() == 1 && !args[0].starts_with("-")) {
    const st::Interface* itf = net.find(args[0]);
    if (!itf) {
      std::fprintf(stderr, "ifconfig: interface %s does not exist\n", args[0].c_str());
      return 1;
    }
    show(*itf);
    return 0;
  }
  // Changing an interface and the other listing options are not modelled.
  std::fputs(
      "usage: ifconfig [-L] [-d] [-m] [-r] [-u] [-v] [-C] [interface address_family [address [dest_address]] "
      "[parameters]]\n",
      stderr);
  return 1;
}
