// test-label: sysproxy
// The exit-time restore against the networksetup stand-in: which services it puts back or switches
// off for each kind of journal, and that a journal it cannot act on safely stays with every service
// untouched.
#include "app/network/sysproxy/exit_restore.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/network/sysproxy/test_support.h"
#include "app/network/sysproxy/tun_journal.h"

namespace velmoran::app::sysproxy {
namespace {

using namespace testing;

const json kCompany = endpoint("proxy.corp.example", 3128);

std::string journal_bytes(std::uint16_t port, const core::sysproxy::SnapshotMap& snapshot) {
  return core::sysproxy::serialize_sysproxy_journal({port, snapshot}).value();
}

ServiceSnapshot company_snapshot() {
  ServiceSnapshot s;
  s.web = core::sysproxy::ProxyEndpoint{"proxy.corp.example", 3128};
  s.bypass = "*.corp.example";
  return s;
}

json all_ours(int port) { return {{"web", ours(port)}, {"secure", ours(port)}, {"socks", ours(port)}}; }

class ExitRestore : public StandinTest {};

TEST_F(ExitRestore, PutsBackOnlyTheServicesThatStillPointAtTheEngine) {
  // Wi-Fi still carries the engine's proxy; Ethernet was changed by the user after the takeover.
  services(
      {service("Wi-Fi", "en0", all_ours(kPort)), service("Ethernet", "en5", {{"web", endpoint("10.0.0.1", 8080)}})});
  write(journal(), journal_bytes(kPort, {{"Wi-Fi", company_snapshot()}, {"Ethernet", company_snapshot()}}));
  controller_->set_enabled_port(kPort);

  restore_proxies_for_exit(*controller_, false);
  EXPECT_EQ(snapshot("Wi-Fi"), company_snapshot());
  EXPECT_EQ(proxies("Ethernet")["web"], endpoint("10.0.0.1", 8080));
  EXPECT_FALSE(exists(journal()));
  EXPECT_FALSE(controller_->enabled_port());
  EXPECT_TRUE(controller_->preparing_to_exit());
}

TEST_F(ExitRestore, AnEmptySnapshotSwitchesOffTheProxiesThatPointAtTheJournalsPort) {
  services({service("Wi-Fi", "en0", all_ours(kPort)), service("Ethernet", "en5", all_ours(kPort + 1)),
            service("Office", "en6", {{"web", kCompany}})});
  write(journal(), journal_bytes(kPort, {}));

  restore_proxies_for_exit(*controller_, false);
  const auto wifi = snapshot("Wi-Fi");
  EXPECT_FALSE(wifi.web || wifi.secure || wifi.socks);
  EXPECT_EQ(proxies("Ethernet")["web"], ours(kPort + 1));
  EXPECT_EQ(proxies("Office")["web"], kCompany);
  EXPECT_FALSE(exists(journal()));
}

// Journals that name no engine port: without a takeover to read the port from, nothing can be told
// to point at the engine, so every service stays as it is and the journal stays for the next start.
TEST_F(ExitRestore, WithoutAKnownPortNoServiceIsTouchedAndTheJournalStays) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::uint16_t> takeover;
    bool restored;  // the services pointing at the takeover's port are put back / off
  } cases[] = {
      {"another shape, takeover off", "{}", std::nullopt, false},
      {"another shape, takeover on", "{}", kPort, true},
      {"port 0 with a snapshot, takeover off", journal_bytes(0, {{"Wi-Fi", company_snapshot()}}), std::nullopt, false},
      {"port 0 with a snapshot, takeover on", journal_bytes(0, {{"Wi-Fi", company_snapshot()}}), kPort, true},
      {"port 0 and no snapshot, takeover off", journal_bytes(0, {}), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services({service("Wi-Fi", "en0", all_ours(kPort)), service("Office", "en6", {{"web", kCompany}})});
    write(journal(), c.bytes);
    controller_->set_enabled_port(c.takeover);
    clear_calls();
    restore_proxies_for_exit(*controller_, false);
    EXPECT_EQ(proxies("Office")["web"], kCompany);
    if (c.restored) {
      EXPECT_NE(proxies("Wi-Fi")["web"], ours(kPort));
      EXPECT_FALSE(exists(journal()));
    } else {
      EXPECT_TRUE(set_calls().empty());
      EXPECT_EQ(slurp(journal()), c.bytes);
    }
  }
}

TEST_F(ExitRestore, InvalidJournalOrNoJournalWithoutTakeoverTouchesNothing) {
  services({service("Wi-Fi", "en0", all_ours(kPort))});
  write(journal(), "{not json");
  restore_proxies_for_exit(*controller_, false);
  EXPECT_TRUE(set_calls().empty());
  EXPECT_EQ(slurp(journal()), "{not json");

  fs::remove(journal());
  restore_proxies_for_exit(*controller_, false);
  EXPECT_TRUE(set_calls().empty());
  EXPECT_EQ(proxies("Wi-Fi")["web"], ours(kPort));

  // No journal but the takeover on: the proxies on its port go off.
  controller_->set_enabled_port(kPort);
  restore_proxies_for_exit(*controller_, false);
  EXPECT_NE(proxies("Wi-Fi")["web"], ours(kPort));
}

TEST_F(ExitRestore, OneServiceFailingKeepsTheJournalAndTheOthersRestored) {
  services({service("Ethernet", "en5", all_ours(kPort)), service("Wi-Fi", "en0", all_ours(kPort))});
  write(journal(), journal_bytes(kPort, {{"Wi-Fi", company_snapshot()}, {"Ethernet", company_snapshot()}}));
  control({{"fail_status", 1}, {"only_service", "Ethernet"}, {"only", "-setwebproxy"}});
  restore_proxies_for_exit(*controller_, false);
  EXPECT_EQ(snapshot("Wi-Fi"), company_snapshot());
  EXPECT_TRUE(exists(journal()));
}

TEST_F(ExitRestore, TheTunJournalIsReadOnlyWithTunOn) {
  services({service("Wi-Fi", "en0")});
  write(tun_journal(), "{broken");
  restore_proxies_for_exit(*controller_, false);
  EXPECT_TRUE(exists(tun_journal()));
  EXPECT_TRUE(calls().empty());
  // With TUN on an unparsable TUN journal stays too; a missing one is no error.
  restore_proxies_for_exit(*controller_, true);
  EXPECT_EQ(slurp(tun_journal()), "{broken");
  fs::remove(tun_journal());
  restore_proxies_for_exit(*controller_, true);
  EXPECT_TRUE(set_calls().empty());
}

// With TUN on, the exit puts the user's settings back from the TUN journal without a user waiting:
// in one script per service, a saved proxy on a loopback port that no longer answers put back as off.
TEST_F(ExitRestore, TheTunJournalIsPutBackUnattendedWithoutDeadLoopbackProxies) {
  services({service("Wi-Fi", "en0")});  // TUN switched the proxies off
  const int dead_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(dead_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(dead_fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t dead = ntohs(a.sin_port);  // bound, never listening: refuses

  core::sysproxy::SuspendedSysProxy record;
  ServiceSnapshot saved;
  saved.web = core::sysproxy::ProxyEndpoint{"127.0.0.1", dead};  // another local proxy, gone by now
  saved.secure = core::sysproxy::ProxyEndpoint{"proxy.corp.example", 3128};
  saved.bypass = "";
  record.snapshot = {{"Wi-Fi", saved}};
  write(tun_journal(), *core::sysproxy::write_tun_proxy_journal(record));

  restore_proxies_for_exit(*controller_, true);
  ::close(dead_fd);
  const ServiceSnapshot now = snapshot("Wi-Fi");
  EXPECT_FALSE(now.web);
  EXPECT_EQ(now.secure, saved.secure);
  EXPECT_FALSE(exists(tun_journal()));
}

}  // namespace
}  // namespace velmoran::app::sysproxy
