// test-label: sysproxy
// The takeover status readings: the LAN addresses other devices could use, and the readiness of
// the authorized TUN copy (only the house's copy form counts).
#include "app/network/tun/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app/language/message_language.h"

using namespace velmoran::app::tun;
using velmoran::app::localized;
namespace fs = std::filesystem;

namespace {

// Each octet is made unsigned before it is shifted, so a high first octet stays clear of the sign
// bit: ip(192, 168, 1, 5) is 0xC0A80105, the host order that InterfaceEntry holds.
std::uint32_t ip(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

}  // namespace

TEST(LanAddresses, KeepsReachableAddressesOfRunningInterfacesInOrder) {
  const std::vector<InterfaceEntry> entries = {
      {"en10", true, ip(10, 0, 0, 1)},
      {"en0", true, ip(192, 168, 1, 5)},
      {"en0", true, ip(169, 254, 3, 3)},
      {"lo0", true, ip(127, 0, 0, 1)},
      {"en0", true, ip(10, 0, 0, 10)},
      {"en0", true, ip(10, 0, 0, 2)},
      {"en0", true, ip(10, 0, 0, 2)},
      {"en2", false, ip(192, 168, 9, 9)},
      {"en3", true, ip(224, 0, 0, 251)},
      {"en3", true, ip(255, 255, 255, 255)},
      {"en3", true, 0},
      {"utun4", true, ip(100, 64, 0, 7)},
  };
  const std::vector<LanAddress> expected = {
      {"en0", "10.0.0.2"}, {"en0", "10.0.0.10"}, {"en0", "192.168.1.5"}, {"en10", "10.0.0.1"}, {"utun4", "100.64.0.7"}};
  EXPECT_EQ(select_lan_addresses(entries), expected);
  EXPECT_EQ(lan_addresses_json({{"en0", "192.168.1.5"}}), R"([{"interface":"en0","address":"192.168.1.5"}])");
  EXPECT_EQ(lan_addresses_json({}), "[]");
  // The machine's own list reads without error; loopback is never among it.
  auto own = lan_addresses();
  ASSERT_TRUE(own) << localized(own.error());
  for (const auto& a : *own) EXPECT_FALSE(a.address.starts_with("127.")) << a.interface;
}

// Gives each test its own temporary data directory and the means to build the tun-binaries tree in
// it.
class TunReady : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the template must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmoran-tunready-XXXXXX";
    data = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(data); }
  // Both levels get an explicit chmod, because the mode that create_directories leaves depends on
  // the umask.
  fs::path version_dir(const std::string& name = "Mihomo_Meta_v1_19_2") {
    const fs::path root = data / "tun-binaries";
    fs::create_directories(root / name);
    ::chmod(root.c_str(), 0700);
    ::chmod((root / name).c_str(), 0700);
    return root / name;
  }
  // A copy as the administrator script leaves it: root's, the user's group, 0750, two capabilities.
  bool authorize(const fs::path& file) {
    std::ofstream(file) << "#!/bin/sh\n";
    // Owner and mode are set before the capabilities, since Linux drops file capabilities when a
    // file changes owner.
    if (::chown(file.c_str(), 0, ::getegid()) != 0 || ::chmod(file.c_str(), 0750) != 0) return false;
    const std::string cmd = "/usr/sbin/setcap cap_net_admin,cap_net_bind_service=ep '" + file.string() + "'";
    return std::system(cmd.c_str()) == 0;
  }
  fs::path data;
};

TEST_F(TunReady, NeedsAPrivateDirectoryAndAnAuthorizedCopyOfTheChosenEngine) {
  EXPECT_FALSE(tun_copy_ready(data, "mihomo")) << "no tun-binaries";
  // Giving a file to root and setting capabilities both need root; the missing-directory case
  // above runs for any user.
  if (::geteuid() != 0) GTEST_SKIP() << "an authorized copy needs root here";
  const fs::path dir = version_dir();
  ASSERT_TRUE(authorize(dir / "sing-box"));
  EXPECT_FALSE(tun_copy_ready(data, "mihomo")) << "only the other engine's copy";
  EXPECT_TRUE(tun_copy_ready(data, "sing-box"));
  ASSERT_TRUE(authorize(dir / "mihomo"));
  EXPECT_TRUE(tun_copy_ready(data, "mihomo"));

  ::chmod((data / "tun-binaries").c_str(), 0755);
  // Each refusal changes one mode and puts it back afterwards, so the next one can fail only for
  // its own reason.
  EXPECT_FALSE(tun_copy_ready(data, "mihomo")) << "tun-binaries 0755";
  ::chmod((data / "tun-binaries").c_str(), 0700);
  ::chmod(dir.c_str(), 0750);
  EXPECT_FALSE(tun_copy_ready(data, "mihomo")) << "version directory 0750";
  ::chmod(dir.c_str(), 0700);
  // A setuid executable is not the house's copy.
  ::chmod((dir / "mihomo").c_str(), 04750);
  EXPECT_FALSE(tun_copy_ready(data, "mihomo"));
}
