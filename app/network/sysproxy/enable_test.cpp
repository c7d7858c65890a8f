// test-label: sysproxy
#include "app/network/sysproxy/enable.h"

#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "app/network/sysproxy/restore.h"
#include "app/network/sysproxy/test_support.h"
#include "core/fs/fault.h"

namespace velmoran::app::sysproxy {
namespace {

using namespace testing;
using core::sysproxy::Journal;
using core::sysproxy::SuspendedSysProxy;

// Fixture with three services that differ on purpose: A has a web proxy and a bypass list, B has
// nothing, and C has a SOCKS proxy. A restore that mixes up services or drops a kind of proxy
// therefore shows.
class Enable : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    services(json::array({
        service("A", "en0", {{"web", endpoint("proxy.corp", 3128)}, {"bypass", {"*.corp"}}}),
        service("B", "en1"),
        service("C", "en2", {{"socks", endpoint("socks.home", 1080)}}),
    }));
    // Read before any enable, through the same reader that the application uses, so the values
    // compare directly with those in a journal.
    for (const char* name : {"A", "B", "C"}) original_[name] = snapshot(name);
  }
  void expect_original() {
    for (const auto& [name, s] : original_) EXPECT_EQ(snapshot(name), s) << name;
  }
  // True only if web, secure and SOCKS all point at the port; a service that is partly set does
  // not count.
  bool carries(const std::string& name, int port) {
    const json p = proxies(name);
    return p["web"] == ours(port) && p["secure"] == ours(port) && p["socks"] == ours(port);
  }
  std::map<std::string, ServiceSnapshot> original_;
};

TEST_F(Enable, PointsTheServicesAtThePortWithTheBypassList) {
  controller_->set_user_bypass({"corp.example"});
  ASSERT_TRUE(enable_system_proxy(*controller_, kPort));
  for (const char* name : {"A", "B", "C"}) {
    EXPECT_TRUE(carries(name, kPort)) << name;
    // The user's entry follows the defaults, and A's earlier "*.corp" is gone: the list is
    // replaced, not extended.
    EXPECT_EQ(proxies(name)["bypass"], json({"127.0.0.1", "localhost", "192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12",
                                             "*.local", "*.sentry.io", "corp.example"}));
  }
  EXPECT_EQ(controller_->enabled_port(), kPort);
  const Journal j = *read_sysproxy_journal_file(journal());
  EXPECT_EQ(j.port, kPort);
  EXPECT_EQ(j.snapshot.at("A"), original_["A"]);
  EXPECT_EQ(j.snapshot.at("C"), original_["C"]);
  // The journal is private, in a private directory.
  struct stat st{};
  ASSERT_EQ(::stat(journal().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: 0100600 & 07777 is 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Enable, RefusedWhileExitingWithoutTouchingAnything) {
  controller_->begin_exit();
  // The set-up has already called the tool for its snapshots, so the log must be emptied for the
  // check below to mean anything.
  clear_calls();
  const auto revision = takeover_revision();
  EXPECT_EQ(localized(enable_system_proxy(*controller_, kPort).error()),
            "Application is exiting; system proxy not enabled");
  EXPECT_EQ(IN_ZH(enable_system_proxy_with_takeover(*controller_, kPort)), "应用正在退出，未开启系统代理");
  EXPECT_TRUE(calls().empty());
  // The refusal comes before the revision is raised, so an attempt while exiting leaves no trace
  // in it.
  EXPECT_EQ(takeover_revision(), revision);
  EXPECT_FALSE(exists(journal()));
}

TEST_F(Enable, ANewPortFirstPutsTheUsersSettingsBack) {
  ASSERT_TRUE(enable_system_proxy(*controller_, kPort));
  ASSERT_TRUE(enable_system_proxy(*controller_, 7891));
  const Journal j = *read_sysproxy_journal_file(journal());
  EXPECT_EQ(j.port, 7891);
  // The new journal holds the user's settings, not the first enable's proxy.
  EXPECT_EQ(j.snapshot.at("A"), original_["A"]);
  EXPECT_EQ(j.snapshot.at("B"), original_["B"]);
  EXPECT_TRUE(carries("A", 7891));
  // One restore undoes both enables, because the second journal holds the settings from before the
  // first.
  ASSERT_TRUE(restore_system_proxy_locked(*controller_));
  expect_original();
}

TEST_F(Enable, ChoosesTheServicesWithADevice) {
  services(json::array({service("Wi-Fi", "en0"), service("VPN", "utun4"), service("Modem", "ppp0")}));
  EXPECT_EQ(select_takeover_services({"Wi-Fi", "VPN", "Modem"}), (Words{"Wi-Fi"}));
  // Only tunnels: every service; the device list unreadable: every service.
  EXPECT_EQ(select_takeover_services({"VPN", "Modem"}), (Words{"VPN", "Modem"}));
  // With this listing failing, the excluded services cannot be determined, and the input comes
  // back unfiltered, "VPN" included.
  control({{"fail_status", 1}, {"only", "-listnetworkserviceorder"}});
  EXPECT_EQ(select_takeover_services({"Wi-Fi", "VPN"}), (Words{"Wi-Fi", "VPN"}));
  no_faults();
  // No services at all is an error of its own, since the fallback to the full list has nothing to
  // fall back to.
  services(json::array());
  EXPECT_EQ(localized(enable_system_proxy(*controller_, kPort).error()), "no network services found");
}

TEST_F(Enable, AFailedSetRollsBack) {
  // B's secure proxy cannot be set: the script stops there, C is never touched.
  control({{"fail_status", 1}, {"fail_stdout", "denied\n"}, {"only", "-setsecurewebproxy"}, {"only_service", "B"}});
  auto r = enable_system_proxy(*controller_, kPort);
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "Re-enable system proxy manually to authorize recovery: exit status: 1 denied\n");
  // The calls are read after the rollback has ended, so it too must leave C alone.
  for (const auto& c : set_calls()) EXPECT_NE(c[1], "C") << c[0];
  // The fault on B is still in force during the rollback, which therefore has to succeed without
  // that command.
  expect_original();
  EXPECT_FALSE(exists(journal()));
  EXPECT_FALSE(controller_->enabled_port());
}

TEST_F(Enable, AnIncompleteRollbackKeepsTheJournal) {
  // B's secure proxy fails the set script; while it runs, the tool starts refusing every change,
  // so the rollback cannot put A back either.
  control({{"hang_seconds", 2}, {"fail_status", 1}, {"only", "-setsecurewebproxy"}, {"only_service", "B"}});
  Result<> r;
  // The enable blocks while the tool hangs, so it runs on its own thread. Its result is read only
  // after the join.
  std::thread enabling([&] { r = enable_system_proxy(*controller_, kPort); });
  // Waits up to 4000 times 5 ms, about 20 seconds, for the failing call to appear in the log. The
  // two-second hang then leaves time to switch the tool's behaviour before the rollback starts.
  for (int i = 0;
       i < 4000 && slurp(dir_ / "networksetup.calls").find(R"(["-setsecurewebproxy","B")") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  control({{"require_admin", true}});
  enabling.join();
  ASSERT_FALSE(r);
  // The failing call may already have read the refusing switches (exit status 14) or not (1).
  EXPECT_EQ(localized(r.error()).rfind("Re-enable system proxy manually to authorize recovery: exit status: 1", 0), 0u)
      << localized(r.error());
  EXPECT_NE(localized(r.error()).find(
                "; rollback incomplete: Re-enable system proxy manually to authorize recovery: exit status: 14 "),
            std::string::npos)
      << localized(r.error());
  // The journal must survive, since A still carries the application's proxy and the file holds
  // what A had before.
  EXPECT_TRUE(exists(journal()));
  EXPECT_FALSE(controller_->enabled_port());
  // The journal still puts everything back once the tool accepts changes again.
  no_faults();
  ASSERT_TRUE(restore_system_proxy_locked(*controller_));
  expect_original();

  // The journal cannot be removed after a rollback that worked.
  control({{"fail_status", 1}, {"only", "-setsecurewebproxy"}, {"only_service", "B"}});
  // Here the settings do go back and only the deletion fails, which must be reported as an
  // incomplete rollback too.
  core::fs::arm_fs_fault({core::fs::FsOp::Remove, EIO, journal()});
  auto cleanup = IN_ZH(enable_system_proxy(*controller_, kPort));
  ASSERT_FALSE(cleanup.empty());
  EXPECT_NE(cleanup.find("；回滚未完成：清理恢复日志失败: Input/output error (os error 5)"), std::string::npos)
      << cleanup;
}

TEST_F(Enable, NothingChangesWhenTheJournalCannotBeWritten) {
  // The atomic write fails at its rename into place, the last moment before the journal would
  // exist.
  core::fs::arm_fs_fault({core::fs::FsOp::Rename, EIO, journal()});
  auto r = enable_system_proxy(*controller_, kPort);
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "Failed to write proxy recovery journal: Input/output error (os error 5)");
  EXPECT_TRUE(set_calls().empty());

  // A missing data directory is made private.
  SysproxyController nested(dir_ / "fresh" / "deeper" / "sysproxy-journal.json");
  // The armed fault names the other journal's path, so this enable can write its own.
  ASSERT_TRUE(enable_system_proxy(nested, kPort));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "fresh" / "deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(restore_system_proxy_locked(nested));
}

TEST_F(Enable, SettingsTheRestoreWouldRefuseAreNeverTakenOver) {
  // One refused line is enough: the valid "ok.example" beside it and the clean service B do not
  // save the enable.
  services(json::array({service("A", "en0", {{"bypass", {"ok.example", "Empty"}}}), service("B", "en1")}));
  auto r = enable_system_proxy(*controller_, kPort);
  ASSERT_FALSE(r);
  // The message starts with the service's name, so the user can tell whose list to correct.
  EXPECT_EQ(localized(r.error()), "A: Invalid system proxy bypass rule: Empty");
  EXPECT_TRUE(set_calls().empty());
  EXPECT_FALSE(exists(journal()));
}

// The user's own bypass domains outside the entry rules of the settings (a non-ASCII domain, a
// character the shell would read) do not stop the takeover, and go back unchanged.
TEST_F(Enable, TheUsersOwnBypassLinesAreTakenOverAndPutBackAsTheyWere) {
  services(json::array({service("A", "en0", {{"bypass", {"b\u00fccher.example", "a;touch x", "*.corp"}}})}));
  const ServiceSnapshot before = snapshot("A");
  ASSERT_TRUE(enable_system_proxy(*controller_, kPort));
  EXPECT_TRUE(carries("A", kPort));
  ASSERT_TRUE(restore_system_proxy_locked(*controller_));
  // The snapshot shows the settings as the application reads them; the next check looks at the
  // tool's stored list itself, so a fault in the reader cannot hide a changed line.
  EXPECT_EQ(snapshot("A"), before);
  EXPECT_EQ(proxies("A")["bypass"], json({"b\u00fccher.example", "a;touch x", "*.corp"}));
}

TEST_F(Enable, AnExitDuringTheScriptRollsBack) {
  // Slowing the bypass commands keeps the script running long enough for the exit to begin in the
  // middle of it.
  control({{"hang_seconds", 0.3}, {"only", "-setproxybypassdomains"}});
  Result<> r;
  std::thread enabling([&] { r = enable_system_proxy(*controller_, kPort); });
  // Once the script has started, the exit begins.
  for (int i = 0; i < 2000 && slurp(dir_ / "networksetup.calls").find("\"-setwebproxy\"") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The exit begins while the other thread is still inside the enable, so only the check after the
  // script can notice it.
  controller_->begin_exit();
  enabling.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "Application is exiting; system proxy not enabled");
  no_faults();
  // The rollback has to work although the exit has begun; the refusal applies to enabling, not to
  // putting settings back.
  expect_original();
  EXPECT_FALSE(exists(journal()));
  EXPECT_FALSE(controller_->enabled_port());
}

TEST_F(Enable, VerifyUnchangedRefusesAnyProxyOfTheUsers) {
  const std::string changed = "Proxy settings changed; please diagnose again";
  // Each case reaches a different check: an endpoint in the snapshot, an automatic proxy URL, and
  // automatic discovery.
  const json cases[] = {
      json::array({service("A", "en0", {{"web", endpoint("proxy.corp", 3128)}})}),
      json::array({service("A", "en0", {{"auto_proxy_url", {{"enabled", true}, {"url", "http://wpad/p.pac"}}}})}),
      json::array({service("A", "en0", {{"auto_discovery", true}})}),
  };
  for (const auto& list : cases) {
    SCOPED_TRACE(list.dump());
    services(list);
    // The enable body expects its caller to hold this lock. The guard ends with each pass, so the
    // next one can take it again.
    std::lock_guard lock(controller_->takeover_lock);
    EXPECT_EQ(localized(apply_system_proxy_verified(*controller_, kPort, true).error()), changed);
    EXPECT_TRUE(set_calls().empty());
  }
  // A proxy reported on whose endpoint does not parse (no port).
  services(json::array({service("A", "en0", {{"secure", endpoint("h", 0)}})}));
  {
    // The inner block releases the lock before the last part of the test takes it once more.
    std::lock_guard lock(controller_->takeover_lock);
    EXPECT_EQ(localized(apply_system_proxy_verified(*controller_, kPort, true).error()),
              "Enabled system proxy endpoints could not be read");
  }
  services(json::array({service("A", "en0")}));
  std::lock_guard lock(controller_->takeover_lock);
  // The counterpart to the refusals: a service without any proxy passes the same check and is
  // enabled.
  EXPECT_TRUE(apply_system_proxy_verified(*controller_, kPort, true));
}

// Builds on the same three services; their original settings now live only in the TUN journal,
// while the live ones are off.
class Takeover : public Enable {
 protected:
  // The record of a TUN suspension made while the system proxy was off.
  void suspended_without_proxy() {
    // No enabled port is set, so the takeover uses the record's own snapshot and needs no embedded
    // journal.
    SuspendedSysProxy record;
    record.snapshot = {{"A", original_["A"]}, {"B", original_["B"]}, {"C", original_["C"]}};
    write(tun_journal(), *core::sysproxy::write_tun_proxy_journal(record));
    // The live settings now differ from the recorded ones, so a test can tell which of the two
    // ended up in the new journal.
    services(json::array({service("A", "en0"), service("B", "en1"), service("C", "en2")}));  // all off under TUN
  }
};

TEST_F(Takeover, TakesOverTheSettingsTUNSetAside) {
  suspended_without_proxy();
  ASSERT_TRUE(enable_system_proxy_with_takeover(*controller_, kPort));
  EXPECT_FALSE(exists(tun_journal()));
  EXPECT_TRUE(carries("A", kPort));
  const Journal j = *read_sysproxy_journal_file(journal());
  EXPECT_EQ(j.snapshot.at("A"), original_["A"]);  // the user's settings, not the ones during TUN
  ASSERT_TRUE(restore_system_proxy_locked(*controller_));
  expect_original();
}

TEST_F(Takeover, RefusalsChangeNothing) {
  suspended_without_proxy();
  // An empty snapshot will do, because the refusal rests on the file's existence and not on its
  // content.
  write(journal(), R"({"port":7000,"snapshot":{}})");
  EXPECT_EQ(localized(enable_system_proxy_with_takeover(*controller_, kPort).error()),
            "System proxy recovery journal already exists; cannot take over proxy suspended by TUN");
  fs::remove(journal());
  SuspendedSysProxy record;
  // A port without an embedded journal: the proxy was on, but what the user had before it is not
  // recorded.
  record.enabled_port = 7000;
  write(tun_journal(), *core::sysproxy::write_tun_proxy_journal(record));
  EXPECT_EQ(localized(enable_system_proxy_with_takeover(*controller_, kPort).error()),
            "TUN proxy recovery journal is missing the original system proxy snapshot");
  // The TUN record itself is readable this time; the text embedded in it is what fails to parse.
  record.journal = "not json";
  write(tun_journal(), *core::sysproxy::write_tun_proxy_journal(record));
  EXPECT_EQ(localized(enable_system_proxy_with_takeover(*controller_, kPort).error())
                .rfind("Failed to parse original system proxy snapshot: ", 0),
            0u);
  // Now the TUN journal itself is broken. As with the embedded text, only the start of the message
  // is compared, since the rest comes from the parser.
  write(tun_journal(), "{");
  EXPECT_EQ(
      localized(enable_system_proxy_with_takeover(*controller_, kPort).error()).rfind("read TUN proxy journal: ", 0),
      0u);
  // Checked once for all four attempts: each was refused before the script and before a new
  // journal was written.
  EXPECT_TRUE(set_calls().empty());
  EXPECT_FALSE(exists(journal()));
}

TEST_F(Takeover, AJournalThatCannotBeRemovedUndoesTheTakeover) {
  suspended_without_proxy();
  // A takeover that fails must return to this state, and not to the user's original settings.
  const auto during_tun = snapshot("A");
  // Deleting the TUN journal is the last step that can fail, so the services already point at the
  // port when the rollback starts.
  core::fs::arm_fs_fault({core::fs::FsOp::Remove, EIO, tun_journal()});
  auto r = enable_system_proxy_with_takeover(*controller_, kPort);
  ASSERT_FALSE(r);
  // The message ends with the cause and has no rollback part, which shows that the rollback was
  // complete.
  EXPECT_EQ(
      localized(r.error()),
      "Failed to enable system proxy: Failed to clean up TUN proxy recovery journal: Input/output error (os error 5)");
  EXPECT_EQ(snapshot("A"), during_tun);
  EXPECT_TRUE(exists(tun_journal()));
  EXPECT_FALSE(exists(journal()));
  EXPECT_FALSE(controller_->enabled_port());
}

TEST_F(Takeover, WithoutATUNJournalItIsThePlainEnable) {
  // Leaves a system proxy journal behind. With a TUN journal present this would refuse the
  // takeover; without one, the plain enable restores from it first.
  ASSERT_TRUE(enable_system_proxy(*controller_, 7000));
  ASSERT_TRUE(enable_system_proxy_with_takeover(*controller_, kPort));
  // The port 7000 settings must not have been recorded as the user's own.
  EXPECT_EQ(read_sysproxy_journal_file(journal())->snapshot.at("A"), original_["A"]);
  EXPECT_TRUE(carries("C", kPort));
}

}  // namespace
}  // namespace velmoran::app::sysproxy
