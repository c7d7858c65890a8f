// test-label: standins
// scutil, route, netstat and ifconfig over one simulated network: the invocations the application
// makes, answered as the macOS tools answer them (the samples of the tools' reference).
#include "standins/macos/conformance_support.h"

namespace velmoran::standins::conformance {
namespace {

// Builds one entry of a routing table with the keys load_network reads. An empty expire leaves
// that column blank in netstat's output.
json route(const std::string& destination, const std::string& gateway, const std::string& flags,
           const std::string& netif, const std::string& expire = "") {
  return {{"destination", destination}, {"gateway", gateway}, {"flags", flags}, {"netif", netif}, {"expire", expire}};
}

// Builds one address entry. Keys in extra are merged in last and would replace address or prefix;
// the tests use it to give a tunnel address its peer.
json inet(const std::string& address, int prefix, json extra = json::object()) {
  json a = {{"address", address}, {"prefix", prefix}};
  a.update(extra);
  return a;
}

// The part of route's answer that follows the flags. Its mtu of 1500 is the fallback for an
// interface whose state names none, so it suits en0, en1 and utun3 below, but not a tunnel with an
// mtu of its own.
const char* const kMetrics =
    " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
    "       0         0         0         0         0         0      1500         0 \n";

using NetworkTools = StandinTest;

// Rows come out in the order of the state, unsorted: the IPv4 halves 0/1 and 128.0/1 stay apart,
// with the default routes and loopback entries between them. The interface list is empty on
// purpose of no harm here, since netstat prints the netif text of each route without looking the
// interface up.
TEST_F(NetworkTools, NetstatPrintsTheRoutingTablesInTheCurrentLayout) {
  write("network.state.json",
        {{"interfaces", json::array()},
         {"routes",
          {{"inet",
            json::array({route("0/1", "198.18.0.1", "UGScg", "utun4"), route("default", "link#18", "UCSg", "utun3"),
                         route("default", "192.0.2.1", "UGScIg", "en0"), route("127", "127.0.0.1", "UCS", "lo0"),
                         route("127.0.0.1", "127.0.0.1", "UH", "lo0"), route("128.0/1", "198.18.0.1", "UGSc", "utun4"),
                         route("169.254", "link#11", "UCS", "en0", "!")})},
           {"inet6",
            json::array({route("default", "fe80::%utun0", "UGcIg", "utun0"),
                         route("default", "fe80::1%en0", "UGcg", "en0"), route("::1", "::1", "UHL", "lo0")})}}}});
  // Whitespace is part of the contract. Destination and gateway take 18 columns for IPv4 and 39
  // for IPv6, and the expiry is right-aligned in 6, so a route without one ends in seven spaces
  // while "!" stands in the last column.
  check("netstat", {
                       {{"-rn", "-f", "inet"},
                        "Routing tables\n"
                        "\n"
                        "Internet:\n"
                        "Destination        Gateway            Flags               Netif Expire\n"
                        "0/1                198.18.0.1         UGScg               utun4       \n"
                        "default            link#18            UCSg                utun3       \n"
                        "default            192.0.2.1          UGScIg                en0       \n"
                        "127                127.0.0.1          UCS                   lo0       \n"
                        "127.0.0.1          127.0.0.1          UH                    lo0       \n"
                        "128.0/1            198.18.0.1         UGSc                utun4       \n"
                        "169.254            link#11            UCS                   en0      !\n",
                        "",
                        0},
                       {{"-rn", "-f", "inet6"},
                        "Routing tables\n"
                        "\n"
                        "Internet6:\n"
                        "Destination                             Gateway                                 Flags         "
                        "      Netif Expire\n"
                        "default                                 fe80::%utun0                            UGcIg         "
                        "      utun0       \n"
                        "default                                 fe80::1%en0                             UGcg          "
                        "        en0       \n"
                        "::1                                     ::1                                     UHL           "
                        "        lo0       \n",
                        "",
                        0},
                   });
}

TEST_F(NetworkTools, RouteGetAnswersTheRouteOfTheTarget) {
  write("network.state.json",
        {{"interfaces",
          json::array({{{"name", "en1"}, {"inet", json::array({inet("192.0.2.10", 24)})}},
                       {{"name", "utun4"}, {"mtu", 9000}, {"inet", json::array({inet("198.18.0.1", 32)})}}})},
         {"routes",
          {{"inet",
            json::array({route("default", "192.0.2.1", "UGSc", "en1"), route("default", "192.0.2.1", "UGScI", "en1"),
                         route("0/1", "198.18.0.1", "UGSc", "utun4"), route("128.0/1", "198.18.0.1", "UGSc", "utun4"),
                         route("192.0.2", "link#6", "UCS", "en1"), route("192.0.2.10/32", "link#6", "UCSI", "en1")})},
           {"inet6", json::array()}}}});
  // Same line as kMetrics except for the mtu, which follows the answering interface: utun4 sets
  // 9000 in its state, while en1 sets nothing and gets 1500.
  const std::string tunnel_metrics =
      " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
      "       0         0         0         0         0         0      9000         0 \n";
  check("route", {
                     {{"-n", "get", "default"},
                      std::string("   route to: default\n"
                                  "destination: default\n"
                                  "       mask: default\n"
                                  "    gateway: 192.0.2.1\n"
                                  "  interface: en1\n"
                                  "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n") +
                          kMetrics,
                      "",
                      0},
                     // A tunnel that covers the default route with two halves answers for the addresses.
                     {{"-n", "get", "1.1.1.1"},
                      "   route to: 1.1.1.1\n"
                      "destination: default\n"
                      "       mask: 128.0.0.0\n"
                      "    gateway: 198.18.0.1\n"
                      "  interface: utun4\n"
                      "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n" +
                          tunnel_metrics,
                      "",
                      0},
                     {{"-n", "get", "8.8.8.8"},
                      "   route to: 8.8.8.8\n"
                      "destination: default\n"
                      "       mask: 128.0.0.0\n"
                      "    gateway: 198.18.0.1\n"
                      "  interface: utun4\n"
                      "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n" +
                          tunnel_metrics,
                      "",
                      0},
                     {{"-n", "get", "203.0.113.1"},
                      "   route to: 203.0.113.1\n"
                      "destination: 128.0.0.0\n"
                      "       mask: 128.0.0.0\n"
                      "    gateway: 198.18.0.1\n"
                      "  interface: utun4\n"
                      "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n" +
                          tunnel_metrics,
                      "",
                      0},
                     // An interface route has no gateway line; interface-scoped copies never answer.
                     {{"-n", "get", "192.0.2.10"},
                      std::string("   route to: 192.0.2.10\n"
                                  "destination: 192.0.2.0\n"
                                  "       mask: 255.255.255.0\n"
                                  "  interface: en1\n"
                                  "      flags: <UP,DONE,CLONING,STATIC>\n") +
                          kMetrics,
                      "",
                      0},
                     // No route: said on standard error, and the status is still 0.
                     {{"-n", "get", "-inet6", "default"}, "", "route: writing to routing socket: not in table\n", 0},
                     {{"-n", "get", "192.0.2.300"}, "", "route: bad address: 192.0.2.300\n", 68},
                 });

  write("network.state.json", {{"interfaces", json::array({{{"name", "en0"}}, {{"name", "utun3"}}})},
                               {"routes",
                                {{"inet", json::array({route("default", "link#18", "UCSg", "utun3"),
                                                       route("default", "192.0.2.1", "UGScIg", "en0")})},
                                 {"inet6", json::array({route("default", "fe80::1%en0", "UGcg", "en0")})}}}});
  // A link#18 gateway prints no gateway line, just as for the interface route above. With -inet6
  // the target and destination read "::" where IPv4 says "default", but the mask still reads
  // "default".
  check("route", {
                     {{"-n", "get", "default"},
                      std::string("   route to: default\n"
                                  "destination: default\n"
                                  "       mask: default\n"
                                  "  interface: utun3\n"
                                  "      flags: <UP,DONE,CLONING,STATIC,GLOBAL>\n") +
                          kMetrics,
                      "",
                      0},
                     {{"-n", "get", "-inet6", "default"},
                      std::string("   route to: ::\n"
                                  "destination: ::\n"
                                  "       mask: default\n"
                                  "    gateway: fe80::1%en0\n"
                                  "  interface: en0\n"
                                  "      flags: <UP,GATEWAY,DONE,PRCLONING,GLOBAL>\n") +
                          kMetrics,
                      "",
                      0},
                 });
}

// Fixture for the scutil tests that share one sample network. The order of its arrays matters: a
// test below removes the first IPv4 route and edits the third interface by position, so new
// entries belong at the end.
class Scutil : public StandinTest {
 protected:
  // The reference's sample: a VPN on utun6 ranked first, en0 with IPv4 and IPv6.
  void write_sample_network() {
    // The tunnel ranks first through its 0/1 route, en0 second through its default route, and the
    // later 128.0/1 adds nothing new. lo0 carries no default route and is not ranked. In IPv6 only
    // en0 has one.
    write("network.state.json",
          {{"interfaces",
            json::array({{{"name", "lo0"}, {"inet", json::array({inet("127.0.0.1", 8)})}},
                         {{"name", "utun6"},
                          {"inet", json::array({inet("198.51.100.2", 32, {{"destination", "198.51.100.2"}})})},
                          {"vpn_server", "198.51.100.1"},
                          {"dns_servers", {"198.51.100.53"}}},
                         {{"name", "en0"},
                          {"inet", json::array({inet("203.0.113.5", 24)})},
                          {"inet6", json::array({inet("fe80::5%en0", 64), inet("2001:db8::5", 64)})},
                          {"dns_servers", {"203.0.113.1"}}}})},
           {"routes",
            {{"inet",
              json::array({route("0/1", "198.51.100.2", "UGScg", "utun6"),
                           route("default", "203.0.113.1", "UGScg", "en0"), route("127", "127.0.0.1", "UCS", "lo0"),
                           route("128.0/1", "198.51.100.2", "UGSc", "utun6")})},
             {"inet6",
              json::array({route("default", "fe80::1%en0", "UGcg", "en0"), route("::1", "::1", "UHL", "lo0")})}}}});
  }
};

// Expected report for write_sample_network. The flag values add up from the names beside them:
// IPv4 is 1, IPv6 is 2 and DNS is 4, so utun6 has 5 and en0 has 7. In the IPv6 section en0 shows 2
// alone. Its address there is 2001:db8::5, because the link-local fe80::5%en0 listed before it is
// skipped. Each REACH line repeats the reachability of the first network in its section.
const char* const kSampleNwi =
    "Network information\n"
    "\n"
    "IPv4 network interface information\n"
    "   utun6 : flags      : 0x5 (IPv4,DNS)\n"
    "           address    : 198.51.100.2\n"
    "           VPN server : 198.51.100.1\n"
    "           reach      : 0x00000003 (Reachable,Transient Connection)\n"
    "     en0 : flags      : 0x7 (IPv4,IPv6,DNS)\n"
    "           address    : 203.0.113.5\n"
    "           reach      : 0x00000002 (Reachable)\n"
    "\n"
    "   REACH : flags 0x00000003 (Reachable,Transient Connection)\n"
    "\n"
    "IPv6 network interface information\n"
    "     en0 : flags      : 0x2 (IPv6)\n"
    "           address    : 2001:db8::5\n"
    "           reach      : 0x00000002 (Reachable)\n"
    "\n"
    "   REACH : flags 0x00000002 (Reachable)\n"
    "\n"
    "Network interfaces: utun6 en0\n";

// Covers three situations in turn: ranked networks, no ranked network at all, and a forced
// failure.
TEST_F(Scutil, NwiSummarisesTheRankedNetworks) {
  write_sample_network();
  check("scutil", {{{"--nwi"}, kSampleNwi, "", 0}});

  // Without networks of either family.
  write("network.state.json",
        {{"interfaces", json::array({{{"name", "lo0"}, {"inet", json::array({inet("127.0.0.1", 8)})}}})},
         {"routes", {{"inet", json::array({route("127", "127.0.0.1", "UCS", "lo0")})}}}});
  // A loopback interface with an address is not enough to be listed, as it has no default route;
  // the missing "inet6" table reads as empty. The comparison includes the two blank lines after
  // the IPv6 message and the space that ends the last line, so keep both when editing.
  check("scutil", {{{"--nwi"},
                    "Network information\n"
                    "\n"
                    "IPv4 network interface information\n"
                    "   No IPv4 states found\n"
                    "\n"
                    "   REACH : flags 0x00000000 (Not Reachable)\n"
                    "\n"
                    "IPv6 network interface information\n"
                    "   No IPv6 states found\n"
                    "\n"
                    "\n"
                    "   REACH : flags 0x00000000 (Not Reachable)\n"
                    "\n"
                    "Network interfaces: \n",
                    "",
                    0}});

  // The state cannot be had.
  write("scutil.control.json", {{"fail_status", 1}, {"fail_stdout", "No network information\n"}});
  // The network state is still in place here, so the expected text and status 1 can only come from
  // the control file.
  check("scutil", {{{"--nwi"}, "No network information\n", "", 1}});
}

// Changes the state in two steps and expects a different report after each, which requires scutil
// to load the state anew on every run.
TEST_F(Scutil, NwiChangesWithThePrimaryNetworkAndItsAddress) {
  write_sample_network();
  const std::string before = run("scutil", {"--nwi"}).out;
  json state = read("network.state.json");
  // Index 0 is the 0/1 route. The 128.0/1 route through utun6 stays, but now comes after the
  // default route of en0.
  state["routes"]["inet"].erase(0);  // the VPN gives up the default route
  write("network.state.json", state);
  const std::string without_vpn = run("scutil", {"--nwi"}).out;
  EXPECT_NE(without_vpn, before);
  // Ranking follows the first matching route, so with 0/1 gone the order is en0, then utun6. The
  // tunnel moves back instead of disappearing because its second half remains.
  EXPECT_NE(without_vpn.find("Network interfaces: en0 utun6\n"), std::string::npos) << without_vpn;
  state["interfaces"][2]["inet"][0]["address"] = "203.0.113.6";
  write("network.state.json", state);
  EXPECT_NE(run("scutil", {"--nwi"}).out, without_vpn);
}

TEST_F(Scutil, ProxyAndDnsDescribeThePrimaryService) {
  write("networksetup.state.json",
        {{"services", json::array({{{"name", "Wi-Fi"},
                                    {"enabled", true},
                                    {"device", "en0"},
                                    {"web", {{"enabled", true}, {"server", "127.0.0.1"}, {"port", 7890}}},
                                    {"bypass", {"*.local", "169.254/16"}}}})}});
  // Only the web proxy is enabled, so HTTP alone prints a host and port, while HTTPS, SOCKS and
  // auto-configuration print just a zero. The bypass list keeps its order and is numbered from 0.
  // The --dns answer shows the same server twice, the second time as a scoped resolver.
  check("scutil", {
                      {{"--proxy"},
                       "<dictionary> {\n"
                       "  ExceptionsList : <array> {\n"
                       "    0 : *.local\n"
                       "    1 : 169.254/16\n"
                       "  }\n"
                       "  FTPPassive : 1\n"
                       "  HTTPEnable : 1\n"
                       "  HTTPPort : 7890\n"
                       "  HTTPProxy : 127.0.0.1\n"
                       "  HTTPSEnable : 0\n"
                       "  ProxyAutoConfigEnable : 0\n"
                       "  SOCKSEnable : 0\n"
                       "}\n",
                       "",
                       0},
                      {{"--dns"},
                       "DNS configuration\n"
                       "\n"
                       "resolver #1\n"
                       "  nameserver[0] : 192.0.2.1\n"
                       "  if_index : 6 (en0)\n"
                       "  flags    : Request A records, Request AAAA records\n"
                       "  reach    : 0x00000002 (Reachable)\n"
                       "\n"
                       "DNS configuration (for scoped queries)\n"
                       "\n"
                       "resolver #1\n"
                       "  nameserver[0] : 192.0.2.1\n"
                       "  if_index : 6 (en0)\n"
                       "  flags    : Scoped, Request A records, Request AAAA records\n"
                       "  reach    : 0x00000002 (Reachable)\n",
                       "",
                       0},
                  });
}

// The states here name no flags, so the printed ones are chosen by interface name. The hex word is
// the sum of the BSD bits: for utun4, UP 1, POINTOPOINT 10, RUNNING 40 and MULTICAST 8000 give
// 8051.
TEST_F(NetworkTools, IfconfigListsTheInterfaces) {
  write("network.state.json",
        {{"interfaces",
          json::array({{{"name", "utun4"},
                        {"mtu", 1280},
                        {"inet", json::array({inet("198.51.100.11", 32, {{"destination", "198.51.100.11"}})})}}})}});
  // A tunnel prints its peer after the arrow and no broadcast, and the /32 prefix becomes netmask
  // 0xffffffff. An unknown name leaves standard output empty and returns 1.
  check("ifconfig", {
                        {{"utun4"},
                         "utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1280\n"
                         "\tinet 198.51.100.11 --> 198.51.100.11 netmask 0xffffffff\n",
                         "",
                         0},
                        {{"utun9"}, "", "ifconfig: interface utun9 does not exist\n", 1},
                    });
  // Without a state file: the loopback interface and en0.
  remove("network.state.json");
  const auto all = run("ifconfig", {});
  EXPECT_EQ(all.exit_code, 0);
  // Only the beginning is compared, which also proves that lo0 is listed first; what follows its
  // IPv4 line is left open.
  EXPECT_TRUE(all.out.starts_with(
      "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n\tinet 127.0.0.1 netmask 0xff000000\n"))
      << all.out;
  // Searched for anywhere in the output, so lines after the IPv4 address are not pinned. The mtu
  // of 1500 is the fallback, as the default network gives en0 none, and prefix 24 becomes
  // 0xffffff00.
  EXPECT_NE(
      all.out.find("en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n\tether 02:00:5e:00:53:10\n"
                   "\tinet 192.0.2.10 netmask 0xffffff00 broadcast 192.0.2.255\n"),
      std::string::npos)
      << all.out;
}

}  // namespace
}  // namespace velmoran::standins::conformance
