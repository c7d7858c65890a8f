// test-label: sysproxy
// The routing table as netstat prints it: which lines are entries, and which entries are a
// tunnel's hold on the default route.
#include "app/network/tun/routes.h"

#include <gtest/gtest.h>

using namespace velmoran::app::tun;

TEST(TunRoutes, ReadsTheMacosLayoutSkippingHeadersAndShortLines) {
  const std::string out =
      "Routing tables\n"
      "\n"
      "Internet:\n"
      "Destination        Gateway            Flags               Netif Expire\n"
      "0/1                198.18.0.1         UGScg               utun4       \n"
      "default            192.0.2.1          UGScIg                en0       \n"
      "169.254            link#11            UCS                   en0      !\r\n"
      "short line here\n";
  const std::vector<RouteEntry> expected = {
      {"0/1", "UGScg", "utun4"}, {"default", "UGScIg", "en0"}, {"169.254", "UCS", "en0"}};
  EXPECT_EQ(route_lines(out), expected);
}

TEST(TunRoutes, DefaultRouteEntriesAreUnscopedSplitsOnUtun) {
  struct Case {
    RouteEntry entry;
    bool owner;
  };
  const Case cases[] = {
      {{"default", "UGSc", "utun3"}, true},   {{"0/1", "UGScg", "utun4"}, true},  {{"128.0/1", "UGSc", "utun4"}, true},
      {{"1.0.0.0/8", "UGSc", "utun9"}, true}, {{"0/1", "UGSIc", "utun4"}, false},  // interface-scoped
      {{"default", "UCSIg", "utun0"}, false},  // the system keeps scoped defaults on its own utuns
      {{"default", "UGSc", "en0"}, false},     // not a tunnel
      {{"default", "UGSc", "Utun1"}, false},   // case-sensitive
      {{"128.0/2", "UGSc", "utun4"}, false},   // not a split form
      {{"0.0.0.0", "UGSc", "utun4"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_default_route_entry(c.entry), c.owner)
        << c.entry.destination << " " << c.entry.flags << " " << c.entry.netif;
  const OwnerSet owners = default_route_owners(
      {{"0/1", "UGSc", "utun4"}, {"0/1", "UGSc", "utun4"}, {"default", "UGSc", "en0"}, {"128.0/1", "UGSc", "utun4"}});
  EXPECT_EQ(owners, (OwnerSet{{"0/1", "utun4"}, {"128.0/1", "utun4"}}));
}
