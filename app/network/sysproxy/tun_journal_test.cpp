// test-label: sysproxy
// Putting back what TUN set aside: both modes, the decision per service (the user's own changes
// stay, our proxy and switched-off services are restored, equal ones are not written), failures
// that keep the journal for the next attempt, the restore gated on the application's own system
// proxy, the unattended restore without dead loopback proxies, and the system proxy turned off
// under TUN.
#include "app/network/sysproxy/tun_journal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/network/sysproxy/test_support.h"

using namespace velmoran::app::sysproxy;
using namespace velmoran::app::sysproxy::testing;
using velmoran::app::localized;
namespace cs = velmoran::core::sysproxy;

namespace {

// SOCKS stays unset, so a service showing our proxy on all three must also lose its SOCKS entry to
// match this snapshot.
ServiceSnapshot with_web(const std::string& host, std::uint16_t port) {
  ServiceSnapshot s;
  s.web = cs::ProxyEndpoint{host, port};
  s.secure = cs::ProxyEndpoint{host, port};
  s.bypass = "";
  return s;
}

// Starts each test with services A and B without proxies; tests that need other live settings call
// services() again. Journals are saved through the real serializer, so restores from file run the
// real parser on them.
class TunJournal : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    services(json::array({service("A", "en0"), service("B", "en1")}));
  }
  void save(const SuspendedSysProxy& record) { write(tun_journal(), *cs::write_tun_proxy_journal(record)); }
};

TEST_F(TunJournal, PreTakeoverPutsBackTheSettingsFromBeforeTheApplicationsProxy) {
  // TUN suspended the application's own proxy: the services show ours; the embedded journal holds
  // the user's settings from before it.
  services(json::array({service("A", "en0", {{"web", ours(kPort)}, {"secure", ours(kPort)}, {"socks", ours(kPort)}}),
                        service("B", "en1", {{"web", endpoint("user.example", 8080)}})}));
  // The two snapshots differ on purpose: the embedded journal has corp.example for A while the
  // record's own snapshot has our proxy. Only the pre-takeover mode can therefore lead to
  // corp.example.
  SuspendedSysProxy record;
  record.enabled_port = kPort;
  record.journal = *cs::serialize_sysproxy_journal({kPort, {{"A", with_web("corp.example", 3128)}}});
  record.snapshot = {{"A", snapshot("A")}};
  save(record);
  // Set so that the last check shows the restore clearing the port, not one that was never there.
  controller_->set_enabled_port(kPort);

  ASSERT_TRUE(restore_tun_proxy_journal_locked(*controller_));
  EXPECT_EQ(snapshot("A").web, (cs::ProxyEndpoint{"corp.example", 3128}));
  EXPECT_EQ(snapshot("B").web, (cs::ProxyEndpoint{"user.example", 8080}));  // not in the journal
  EXPECT_FALSE(exists(tun_journal()));
  EXPECT_FALSE(exists(journal()));
  EXPECT_FALSE(controller_->enabled_port());
}

// Pre-takeover needs a recorded port to take effect, so both flag values must give the same result
// here.
TEST_F(TunJournal, ARecordWithoutAPortRestoresItsOwnSnapshotInBothModes) {
  for (bool pre : {true, false}) {
    // The first round leaves A restored and removes the journal, so each round sets up the
    // services and the file again.
    services(json::array({service("A", "en0"), service("B", "en1")}));
    SuspendedSysProxy record;
    record.snapshot = {{"A", with_web("corp.example", 3128)}, {"B", snapshot("B")}};
    save(record);
    // Drops the calls recorded so far, so that the check on B sees only what this restore wrote.
    clear_calls();
    auto r = apply_tun_proxy_journal(*controller_, record, pre);
    ASSERT_TRUE(r) << pre << " " << localized(r.error());
    EXPECT_EQ(snapshot("A").web, (cs::ProxyEndpoint{"corp.example", 3128}));
    // B already equals its saved settings: nothing is written for it.
    for (const auto& call : set_calls()) EXPECT_NE(call.at(1), "B");
  }
}

// The record has a port but no embedded journal, which makes pre-takeover fail although the
// record's own snapshot could be applied to A.
TEST_F(TunJournal, PreTakeoverWithoutTheEmbeddedJournalFailsBeforeTouchingAnything) {
  SuspendedSysProxy record;
  record.enabled_port = kPort;
  record.snapshot = {{"A", with_web("corp.example", 3128)}};
  save(record);
  auto r = restore_tun_proxy_journal_locked(*controller_);
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "TUN recovery journal is missing the original system proxy snapshot");
  // The first failure kept the journal, so a second attempt meets the same error, this time in
  // Chinese.
  EXPECT_EQ(IN_ZH(restore_tun_proxy_journal_locked(*controller_)), "TUN 恢复日志缺少原系统代理快照");
  EXPECT_TRUE(set_calls().empty());
  EXPECT_TRUE(exists(tun_journal()));
}

// One service for each branch of the decision: A has everything off, B has our proxy on all three,
// and C has a web proxy set by someone else.
TEST_F(TunJournal, TheUsersChangesStayOursAndSwitchedOffServicesAreRestored) {
  services(json::array({service("A", "en0"),
                        service("B", "en1", {{"web", ours(kPort)}, {"secure", ours(kPort)}, {"socks", ours(kPort)}}),
                        service("C", "en2", {{"web", endpoint("later.example", 1)}})}));
  SuspendedSysProxy record;
  record.enabled_port = kPort;
  for (const char* name : {"A", "B", "C"}) record.snapshot[name] = with_web("corp.example", 3128);
  save(record);
  // The false flag selects the as-suspended mode, where the absent embedded journal is no error. C
  // is skipped without making the call fail.
  auto r = apply_tun_proxy_journal(*controller_, record, false);
  ASSERT_TRUE(r) << localized(r.error());
  EXPECT_EQ(snapshot("A").web, (cs::ProxyEndpoint{"corp.example", 3128}));
  EXPECT_EQ(snapshot("B").web, (cs::ProxyEndpoint{"corp.example", 3128}));
  EXPECT_EQ(snapshot("C").web, (cs::ProxyEndpoint{"later.example", 1}));
  EXPECT_EQ(controller_->enabled_port(), kPort);  // as suspended: the record's port
}

// Neither saved service exists in the simulated network. Finding both names in the message shows
// that the loop goes on after the first failure.
TEST_F(TunJournal, FailingServicesAreJoinedAndTheJournalStays) {
  SuspendedSysProxy record;
  record.snapshot = {{"Gone1", with_web("corp.example", 3128)}, {"Gone2", with_web("corp.example", 3128)}};
  save(record);
  // With a port set, the gate would return success before the journal is read.
  controller_->set_enabled_port(std::nullopt);
  auto r = restore_tun_journal_after_tun_off(*controller_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(localized(r.error()).starts_with("Gone1: ")) << localized(r.error());
  EXPECT_NE(localized(r.error()).find("; Gone2: "), std::string::npos) << localized(r.error());
  EXPECT_TRUE(exists(tun_journal()));
}

// The first two calls run with no journal on disk. The journal saved afterwards could be applied
// to A, so only the enabled port holds the last restore back.
TEST_F(TunJournal, TheRestoreAfterTunWaitsWhileTheApplicationsProxyIsOnAndAMissingJournalIsNothingToDo) {
  EXPECT_TRUE(restore_tun_proxy_journal_locked(*controller_));
  EXPECT_TRUE(restore_tun_journal_after_tun_off(*controller_));
  SuspendedSysProxy record;
  record.snapshot = {{"A", with_web("corp.example", 3128)}};
  save(record);
  controller_->set_enabled_port(kPort);
  EXPECT_TRUE(restore_tun_journal_after_tun_off(*controller_));
  EXPECT_TRUE(exists(tun_journal()));
  EXPECT_TRUE(set_calls().empty());
  EXPECT_TRUE(tun_proxy_journal_exists(*controller_));
}

TEST_F(TunJournal, UnattendedDropsDeadLoopbackProxies) {
  // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back, so no
  // fixed port can clash.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t live = ntohs(a.sin_port);
  // This socket stays open until the end of the test so that no other process can take the port
  // and start to answer on it.
  const int dead_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in b = a;
  // The copy still carries the live port, so it is zeroed to get a port of its own.
  b.sin_port = 0;
  ::bind(dead_fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
  len = sizeof b;
  ::getsockname(dead_fd, reinterpret_cast<sockaddr*>(&b), &len);
  const std::uint16_t dead = ntohs(b.sin_port);  // bound, never listening: refuses

  // One endpoint of each sort: a silent loopback port, an answering one, and a remote host that
  // must be kept without being probed.
  ServiceSnapshot saved;
  saved.web = cs::ProxyEndpoint{"127.0.0.1", dead};
  saved.secure = cs::ProxyEndpoint{"127.0.0.1", live};
  saved.socks = cs::ProxyEndpoint{"corp.example", 1080};
  saved.bypass = "";
  const ServiceSnapshot pruned = prune_dead_loopback_proxies(saved);
  EXPECT_FALSE(pruned.web);
  EXPECT_EQ(pruned.secure, saved.secure);
  EXPECT_EQ(pruned.socks, saved.socks);

  SuspendedSysProxy record;
  record.snapshot = {{"A", saved}};
  save(record);
  // The record has no port, so its own snapshot is applied despite the pre-takeover flag. A has
  // all proxies off, which lets it be restored.
  ASSERT_TRUE(apply_tun_proxy_journal(*controller_, record, true, true));
  const ServiceSnapshot now = snapshot("A");
  EXPECT_FALSE(now.web);
  EXPECT_EQ(now.secure, saved.secure);
  EXPECT_EQ(now.socks, saved.socks);
  EXPECT_FALSE(exists(tun_journal()));
  ::close(fd);
  ::close(dead_fd);
}

// The existing record names first.example and the recovery journal corp.example, so a rewritten
// TUN journal would differ from the bytes read beforehand.
TEST_F(TunJournal, TurningTheProxyOffUnderTunKeepsAnExistingJournal) {
  services(json::array({service("A", "en0", {{"web", ours(kPort)}, {"secure", ours(kPort)}, {"socks", ours(kPort)}})}));
  write(journal(), *cs::serialize_sysproxy_journal({kPort, {{"A", with_web("corp.example", 3128)}}}));
  controller_->set_enabled_port(kPort);
  SuspendedSysProxy earlier;
  earlier.snapshot = {{"A", with_web("first.example", 1)}};
  save(earlier);
  const std::string before = slurp(tun_journal());

  ASSERT_TRUE(disable_system_proxy_under_tun_locked(*controller_));
  EXPECT_EQ(slurp(tun_journal()), before);
  EXPECT_FALSE(exists(journal()));
  EXPECT_FALSE(controller_->enabled_port());
  // The proxies must end off: neither saved setting goes back onto the service while TUN runs.
  const ServiceSnapshot now = snapshot("A");
  EXPECT_FALSE(now.web || now.secure || now.socks);
}

}  // namespace
