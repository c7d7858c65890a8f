// test-label: sysproxy
#include "app/network/sysproxy/suspension.h"

#include <cerrno>

#include "app/network/sysproxy/enable.h"
#include "app/network/sysproxy/restore.h"
#include "app/network/sysproxy/test_support.h"
#include "app/network/sysproxy/tun_journal.h"
#include "core/fs/fault.h"

namespace velmoran::app::sysproxy {
namespace {

using namespace testing;

class Suspension : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    services(json::array({
        service("A", "en0", {{"web", endpoint("proxy.corp", 3128)}, {"secure", endpoint("proxy.corp", 3128)}}),
        service("B", "en1"),
        service("VPN", "utun3", {{"socks", endpoint("10.8.0.1", 1080)}}),
    }));
    for (const char* name : {"A", "B", "VPN"}) original_[name] = snapshot(name);
  }
  bool all_off(const std::string& name) {
    const ServiceSnapshot s = snapshot(name);
    // Only the three proxies that a suspension switches off count; other settings of the service
    // may remain.
    return !s.web && !s.secure && !s.socks;
  }
  void expect_original() {
    for (const auto& [name, s] : original_) EXPECT_EQ(snapshot(name), s) << name;
  }
  // Needs a readable TUN journal on disk, since the parse result is dereferenced directly.
  SuspendedSysProxy on_disk() { return *core::sysproxy::read_tun_proxy_journal(slurp(tun_journal())); }
  std::map<std::string, ServiceSnapshot> original_;
};

TEST_F(Suspension, SetsEveryServiceAsideAndPutsItBack) {
  write(journal(), R"({"port":7000,"snapshot":{}})");  // left behind by an earlier run
  auto record = suspend_system_proxy_for_tun(*controller_);
  ASSERT_TRUE(record) << localized(record.error());
  // The outer result tells success from failure; the inner optional is empty when nothing was
  // suspended.
  ASSERT_TRUE(*record);
  EXPECT_EQ((*record)->snapshot.size(), 3u);  // tunnel services included
  EXPECT_EQ((*record)->snapshot.at("A"), original_["A"]);
  EXPECT_EQ((*record)->journal, R"({"port":7000,"snapshot":{}})");
  // A suspension returns early while a port is enabled, so a record it creates carries none.
  EXPECT_FALSE((*record)->enabled_port);
  EXPECT_EQ(on_disk(), **record);
  EXPECT_FALSE(exists(journal()));
  for (const char* name : {"A", "B", "VPN"}) EXPECT_TRUE(all_off(name)) << name;

  // A second suspension keeps the first record, whatever the services say now.
  services(json::array(
      {service("A", "en0", {{"web", endpoint("other", 1)}}), service("B", "en1"), service("VPN", "utun3")}));
  auto again = suspend_system_proxy_for_tun(*controller_);
  ASSERT_TRUE(again && *again);
  // The second call finds the TUN journal and returns what it reads there, so A's record still
  // says proxy.corp:3128 and other:1 is switched off without being recorded.
  EXPECT_EQ(**again, **record);
  EXPECT_TRUE(all_off("A"));

  // TUN off: as suspended, the services and the earlier journal come back.
  std::lock_guard lock(controller_->takeover_lock);
  ASSERT_TRUE(restore_tun_proxy_journal_if_proxy_off(*controller_));
  expect_original();
  EXPECT_FALSE(exists(tun_journal()));
  EXPECT_EQ(slurp(journal()), R"({"port":7000,"snapshot":{}})");
  EXPECT_FALSE(controller_->enabled_port());
}

TEST_F(Suspension, AnEnableSinceTheCallersTestWins) {
  ASSERT_TRUE(enable_system_proxy(*controller_, kPort));
  // Drops the calls made by the enable, so that an empty list below proves the suspension ran no
  // networksetup command, not even a query.
  clear_calls();
  auto record = suspend_system_proxy_for_tun(*controller_);
  ASSERT_TRUE(record);
  EXPECT_FALSE(*record);
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(exists(tun_journal()));
  EXPECT_EQ(controller_->enabled_port(), kPort);
}

TEST_F(Suspension, FailuresLeaveTheServicesAsTheyWere) {
  write(tun_journal(), "{\"snapshot\":");
  auto corrupt = suspend_system_proxy_for_tun(*controller_);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(localized(corrupt.error()).rfind("read TUN proxy journal: ", 0), 0u) << localized(corrupt.error());
  EXPECT_TRUE(set_calls().empty());
  // The truncated journal has to go, or the next case would stop at the same parse failure before
  // reaching the services.
  fs::remove(tun_journal());

  control({{"fail_status", 1}, {"only", "-getsocksfirewallproxy"}, {"only_service", "B"}});
  auto unreadable = suspend_system_proxy_for_tun(*controller_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(localized(unreadable.error()).rfind("networksetup -getsocksfirewallproxy B: ", 0), 0u)
      << localized(unreadable.error());
  // All snapshots are read before the journal is written or a proxy switched off, so one failed
  // query on B leaves neither trace.
  EXPECT_TRUE(set_calls().empty());
  EXPECT_FALSE(exists(tun_journal()));

  // The switch-off fails and the rollback puts A back: no journal remains, no suffix.
  control({{"fail_status", 2}, {"only", "-setsecurewebproxystate"}, {"only_service", "A"}});
  auto failed = suspend_system_proxy_for_tun(*controller_);
  ASSERT_FALSE(failed);
  // The suffix is empty because the rollback succeeded; the trailing space comes from
  // script_failed, whose second placeholder is empty here.
  EXPECT_EQ(localized(failed.error()),
            "Failed to suspend system proxy: Re-enable system proxy manually to authorize recovery: exit status: 2 ");
  no_faults();
  expect_original();
  EXPECT_FALSE(exists(tun_journal()));

  services(json::array());
  // An empty list is refused before a record is built, as it would have nothing to restore.
  EXPECT_EQ(localized(suspend_system_proxy_for_tun(*controller_).error()), "no network services found");
}

TEST_F(Suspension, AFailedRestoreLeavesJournalsAndPortAsTheyWere) {
  ASSERT_TRUE(suspend_system_proxy_for_tun(*controller_));
  // The record as a suspension made while our proxy was on would have written it.
  SuspendedSysProxy record = on_disk();
  record.enabled_port = kPort;
  record.journal = R"({"port":7890,"snapshot":{}})";
  write(tun_journal(), *core::sysproxy::write_tun_proxy_journal(record));
  const std::string tun_text = slurp(tun_journal());

  // The fault hits the removal of the TUN journal, a late step of the restore, so the undoing of
  // the earlier steps is what gets tested.
  core::fs::arm_fs_fault({core::fs::FsOp::Remove, EIO, tun_journal()});
  {
    std::lock_guard lock(controller_->takeover_lock);
    auto r = restore_tun_proxy_journal_if_proxy_off(*controller_);
    ASSERT_FALSE(r);
    EXPECT_EQ(localized(r.error()), "remove TUN proxy journal: Input/output error (os error 5)");
  }
  // The record survives byte for byte, which keeps a later retry possible.
  EXPECT_EQ(slurp(tun_journal()), tun_text);
  EXPECT_FALSE(exists(journal()));  // written back, then taken back
  EXPECT_FALSE(controller_->enabled_port());

  // The same record pre-takeover: the embedded journal's (empty) snapshot puts nothing back and
  // our proxy ends off.
  core::fs::arm_fs_fault({core::fs::FsOp::Remove, EIO, tun_journal()});
  controller_->set_enabled_port(kPort);
  EXPECT_FALSE(restore_tun_proxy_journal_locked(*controller_));
  EXPECT_EQ(controller_->enabled_port(), kPort);
  // Succeeds without disarming anything: the armed fault was used up by the call before, which is
  // also why it had to be armed anew for this half.
  ASSERT_TRUE(restore_tun_proxy_journal_locked(*controller_));
  EXPECT_FALSE(controller_->enabled_port());
  EXPECT_FALSE(exists(tun_journal()));
  // Nothing left to restore.
  EXPECT_TRUE(restore_tun_proxy_journal_locked(*controller_));
}

TEST_F(Suspension, AServiceTheUserChangedDuringTUNStays) {
  ASSERT_TRUE(suspend_system_proxy_for_tun(*controller_));
  services(json::array({
      service("A", "en0", {{"web", endpoint("elsewhere", 8080)}}),
      service("B", "en1", {{"web", ours(kPort)}, {"secure", ours(kPort)}, {"socks", ours(kPort)}}),
      service("VPN", "utun3"),
  }));
  std::lock_guard lock(controller_->takeover_lock);
  ASSERT_TRUE(restore_tun_proxy_journal_if_proxy_off(*controller_));
  // A has a proxy on again, so the recorded proxy.corp:3128 must not overwrite it.
  EXPECT_EQ(proxies("A")["web"], endpoint("elsewhere", 8080));
  // B carries a loopback proxy but the record has no port of ours: left too. VPN was off: restored.
  EXPECT_EQ(proxies("B")["web"], ours(kPort));
  EXPECT_EQ(snapshot("VPN"), original_["VPN"]);
}

TEST_F(Suspension, DisablingTheSystemProxyUnderTUNSetsTheUsersSettingsAside) {
  ASSERT_TRUE(enable_system_proxy(*controller_, kPort));
  ASSERT_TRUE(disable_system_proxy_under_tun_locked(*controller_));
  EXPECT_FALSE(controller_->enabled_port());
  EXPECT_FALSE(exists(journal()));
  const SuspendedSysProxy record = on_disk();
  EXPECT_EQ(record.snapshot.at("A"), original_["A"]);
  // The tunnel service was not taken over, yet its proxy goes off for TUN: it is recorded too.
  EXPECT_EQ(record.snapshot.at("VPN"), original_["VPN"]);
  // The enable's own journal is not carried along, unlike the leftover one in the first test; a
  // restore would otherwise bring it back.
  EXPECT_FALSE(record.journal);
  for (const char* name : {"A", "B", "VPN"}) EXPECT_TRUE(all_off(name)) << name;
  std::lock_guard lock(controller_->takeover_lock);
  ASSERT_TRUE(restore_tun_proxy_journal_pre_takeover(*controller_));
  expect_original();
}

TEST_F(Suspension, DisablingUnderTUNKeepsAnExistingRecord) {
  // An empty snapshot differs from anything a new record of these three services would contain, so
  // an overwrite would show.
  write(tun_journal(), R"({"snapshot":{}})");
  ASSERT_TRUE(enable_system_proxy(*controller_, kPort));
  ASSERT_TRUE(disable_system_proxy_under_tun_locked(*controller_));
  EXPECT_EQ(slurp(tun_journal()), R"({"snapshot":{}})");
  EXPECT_FALSE(exists(journal()));
  EXPECT_TRUE(all_off("A"));
  // Off already: nothing to do.
  clear_calls();
  EXPECT_TRUE(disable_system_proxy_under_tun_locked(*controller_));
  // With the port already off, the call returns before running any networksetup command.
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace velmoran::app::sysproxy
