// test-label: sysproxy
#include "app/network/sysproxy/restore.h"

#include <cerrno>

#include "app/network/sysproxy/enable.h"
#include "app/network/sysproxy/test_support.h"
#include "core/fs/fault.h"

namespace velmoran::app::sysproxy {
namespace {

using namespace testing;
using core::sysproxy::Journal;

// Wi-Fi carries the user's company proxy (web and secure) with its bypass list; Ethernet has
// nothing set; VPN is a tunnel service.
json user_services() {
  return json::array({
      service(
          "Wi-Fi", "en0",
          {{"web", endpoint("proxy.corp", 3128)}, {"secure", endpoint("proxy.corp", 3128)}, {"bypass", {"*.corp"}}}),
      service("Ethernet", "en1"),
      service("VPN", "utun2"),
  });
}

class Restore : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    services(user_services());
    for (const char* name : {"Wi-Fi", "Ethernet", "VPN"}) original_[name] = snapshot(name);
  }

  void journal_of(const Journal& j) { write(journal(), *core::sysproxy::serialize_sysproxy_journal(j)); }
  void expect_original(const std::string& name) { EXPECT_EQ(snapshot(name), original_[name]) << name; }

  std::map<std::string, ServiceSnapshot> original_;
};

TEST_F(Restore, EnableThenRestorePutsTheUsersSettingsBack) {
  ASSERT_TRUE(enable_system_proxy(*controller_, kPort));
  EXPECT_EQ(controller_->enabled_port(), kPort);
  EXPECT_EQ(proxies("Wi-Fi")["socks"], ours(kPort));
  // The tunnel service is not taken over.
  EXPECT_EQ(snapshot("VPN"), original_["VPN"]);
  auto j = read_sysproxy_journal_file(journal());
  ASSERT_TRUE(j);
  EXPECT_EQ(j->port, kPort);
  EXPECT_EQ(j->snapshot.at("Wi-Fi"), original_["Wi-Fi"]);
  EXPECT_FALSE(j->snapshot.contains("VPN"));

  ASSERT_TRUE(restore_system_proxy_locked(*controller_));
  for (const char* name : {"Wi-Fi", "Ethernet", "VPN"}) expect_original(name);
  EXPECT_FALSE(exists(journal()));
  EXPECT_FALSE(controller_->enabled_port());
  // Nothing to do a second time: no networksetup command at all.
  clear_calls();
  EXPECT_TRUE(restore_system_proxy_locked(*controller_));
  EXPECT_TRUE(calls().empty());
}

TEST_F(Restore, LeavesWhatTheUserChangedAndSwitchesOffWhatRemainsOurs) {
  ASSERT_TRUE(enable_system_proxy(*controller_, kPort));
  // Since the enable: the user points Wi-Fi's SOCKS proxy elsewhere (Wi-Fi had none before), a
  // new service carries our proxy, and Ethernet's saved settings were our own proxy.
  json list = json::array({
      service("Wi-Fi", "en0", {{"web", ours(kPort)}, {"secure", ours(kPort)}, {"socks", endpoint("socks.home", 1080)}}),
      service("Ethernet", "en1", {{"web", ours(kPort)}, {"secure", ours(kPort)}, {"socks", ours(kPort)}}),
      service("VPN", "utun2"),
      service("Dock", "en7", {{"web", ours(kPort)}, {"secure", ours(kPort)}, {"socks", ours(kPort)}}),
  });
  services(list);
  Journal j = *read_sysproxy_journal_file(journal());
  j.snapshot["Ethernet"].web = j.snapshot["Ethernet"].secure = j.snapshot["Ethernet"].socks =
      ProxyEndpoint{"127.0.0.1", kPort};
  journal_of(j);

  ASSERT_TRUE(restore_system_proxy_locked(*controller_));
  EXPECT_EQ(proxies("Wi-Fi")["socks"], endpoint("socks.home", 1080));
  EXPECT_EQ(proxies("Wi-Fi")["web"], ours(kPort));
  // Restored to 127.0.0.1 on the port, then found carrying our proxy: off.
  for (const char* name : {"Ethernet", "Dock"}) {
    const ServiceSnapshot s = snapshot(name);
    EXPECT_FALSE(s.web || s.secure || s.socks) << name;
  }
  EXPECT_FALSE(exists(journal()));
}

TEST_F(Restore, AnEnableOrRestoreStoppedHalfWayIsStillOurs) {
  ASSERT_TRUE(enable_system_proxy(*controller_, kPort));
  // The process died inside the set script: Wi-Fi's web proxy points at us, its secure proxy is
  // still the user's, its SOCKS proxy still off; Ethernet was not reached.
  services(json::array({
      service("Wi-Fi", "en0", {{"web", ours(kPort)}, {"secure", endpoint("proxy.corp", 3128)}, {"bypass", {"*.corp"}}}),
      service("Ethernet", "en1"),
      service("VPN", "utun2"),
  }));
  ASSERT_TRUE(restore_system_proxy_locked(*controller_));
  for (const char* name : {"Wi-Fi", "Ethernet", "VPN"}) expect_original(name);
  EXPECT_FALSE(exists(journal()));
}

TEST_F(Restore, ContentThatIsNotOurJournalChangesNothing) {
  // The user's company proxy and, on Ethernet, a proxy on our loopback address: none of them may
  // be switched off on the word of a file the enable did not write.
  services(json::array({
      service("Wi-Fi", "en0", {{"web", endpoint("proxy.corp", 3128)}, {"secure", endpoint("proxy.corp", 3128)}}),
      service("Ethernet", "en1", {{"web", ours(kPort)}, {"secure", ours(kPort)}, {"socks", ours(kPort)}}),
  }));
  const auto wifi = snapshot("Wi-Fi");
  const auto ethernet = snapshot("Ethernet");
  for (const std::string text : {"{}", R"({"port":0,"snapshot":{}})", R"({"port":0,"snapshot":{"Wi-Fi":{}}})",
                                 R"({"snapshot":{}})", "[0,{}]", "not json", ""}) {
    SCOPED_TRACE(text);
    for (const bool enabled : {false, true}) {
      controller_->set_enabled_port(enabled ? std::optional<std::uint16_t>(kPort) : std::nullopt);
      write(journal(), text);
      clear_calls();
      auto r = restore_system_proxy_locked(*controller_);
      ASSERT_FALSE(r);
      EXPECT_EQ(localized(r.error()),
                "System proxy recovery journal could not be read; existing proxy settings left intact");
      EXPECT_TRUE(set_calls().empty());
      EXPECT_EQ(slurp(journal()), text);
      EXPECT_EQ(controller_->enabled_port().has_value(), enabled);
    }
  }
  EXPECT_EQ(snapshot("Wi-Fi"), wifi);
  EXPECT_EQ(snapshot("Ethernet"), ethernet);
  EXPECT_EQ(IN_ZH(restore_system_proxy_locked(*controller_)), "系统代理恢复日志无法读取，未覆盖现有代理设置");
}

TEST_F(Restore, WithoutAJournalTheEnabledPortSaysWhatIsOurs) {
  services(json::array({
      service("Wi-Fi", "en0", {{"web", ours(kPort)}, {"secure", ours(kPort)}, {"socks", ours(kPort)}}),
      service("Ethernet", "en1", {{"web", ours(7000)}, {"secure", ours(7000)}, {"socks", ours(7000)}}),
      service("Lab", "en2", {{"web", endpoint("127.0.0.1", kPort)}}),
  }));
  controller_->set_enabled_port(kPort);
  ASSERT_TRUE(restore_system_proxy_locked(*controller_));
  const ServiceSnapshot wifi = snapshot("Wi-Fi");
  EXPECT_FALSE(wifi.web || wifi.secure || wifi.socks);
  // Another port, and a single loopback proxy of the user's: not ours.
  EXPECT_EQ(proxies("Ethernet")["web"], ours(7000));
  EXPECT_EQ(proxies("Lab")["web"], ours(kPort));
  EXPECT_FALSE(controller_->enabled_port());
}

TEST_F(Restore, FailuresKeepTheJournalAndTheEnabledPort) {
  ASSERT_TRUE(enable_system_proxy(*controller_, kPort));
  const std::string journal_text = slurp(journal());
  // A service added since carries our proxy and cannot be switched off: the saved services are
  // restored, the switch-off reports it.
  json list = json::parse(slurp(dir_ / "networksetup.state.json"))["services"];
  list.push_back(service("Dock", "en7", {{"web", ours(kPort)}, {"secure", ours(kPort)}, {"socks", ours(kPort)}}));
  services(list);
  control({{"fail_status", 1}, {"fail_stdout", "denied\n"}, {"only", "-setwebproxystate"}, {"only_service", "Dock"}});
  auto english = restore_system_proxy_locked(*controller_);
  ASSERT_FALSE(english);
  EXPECT_EQ(localized(english.error()),
            "Failed to restore system proxy: Dock: Re-enable system proxy manually to authorize recovery: "
            "exit status: 1 denied\n");
  EXPECT_EQ(slurp(journal()), journal_text);
  EXPECT_EQ(controller_->enabled_port(), kPort);
  expect_original("Wi-Fi");
  expect_original("Ethernet");

  // Two failing services are joined by "; " in Chinese too.
  services(json::array({
      service("A", "en1", {{"web", ours(kPort)}, {"secure", ours(kPort)}, {"socks", ours(kPort)}}),
      service("B", "en2", {{"web", ours(kPort)}, {"secure", ours(kPort)}, {"socks", ours(kPort)}}),
  }));
  write(journal(), R"({"port":7890,"snapshot":{}})");
  control({{"fail_status", 1}, {"only", "-setwebproxystate"}});
  auto chinese = IN_ZH(restore_system_proxy_locked(*controller_));
  ASSERT_FALSE(chinese.empty());
  EXPECT_EQ(chinese.rfind("还原系统代理失败：A: ", 0), 0u) << chinese;
  EXPECT_NE(chinese.find("; B: "), std::string::npos) << chinese;
  EXPECT_EQ(controller_->enabled_port(), kPort);
  no_faults();

  // The journal cannot be removed: everything is restored, the port stays.
  core::fs::arm_fs_fault({core::fs::FsOp::Remove, EIO, journal()});
  auto cleanup = restore_system_proxy_locked(*controller_);
  ASSERT_FALSE(cleanup);
  EXPECT_EQ(localized(cleanup.error()),
            "Failed to clean up system proxy recovery journal: Input/output error (os error 5)");
  EXPECT_EQ(controller_->enabled_port(), kPort);
  EXPECT_TRUE(exists(journal()));
  // Removed by someone else meanwhile: done.
  core::fs::arm_fs_fault({core::fs::FsOp::Remove, ENOENT, journal()});
  EXPECT_TRUE(restore_system_proxy_locked(*controller_));
  EXPECT_FALSE(controller_->enabled_port());
}

TEST_F(Restore, UnsafeJournalValuesNeverReachTheScript) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"port":7890,"snapshot":{"-setwebproxystate":{"web":null,"secure":null,"socks":null,"bypass":null}}})",
       "Recovery journal names an unsafe network service, refused: \"-setwebproxystate\""},
      {R"({"port":7890,"snapshot":{"Wi\nFi":{"web":null,"secure":null,"socks":null,"bypass":null}}})",
       "Recovery journal names an unsafe network service, refused: \"Wi\\nFi\""},
      {R"({"port":7890,"snapshot":{"Wi-Fi":{"web":{"host":"-x","port":80},"secure":null,"socks":null,"bypass":null}}})",
       "Recovery journal holds an unsafe proxy server, refused: \"-x\""},
      {R"({"port":7890,"snapshot":{"Wi-Fi":{"web":{"host":"h","port":0},"secure":null,"socks":null,"bypass":null}}})",
       "Recovery journal holds a proxy on port 0, refused"},
      {R"({"port":7890,"snapshot":{"Wi-Fi":{"web":null,"secure":null,"socks":null,"bypass":"a.example\nEmpty"}}})",
       "Invalid system proxy bypass rule: Empty"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    write(journal(), text);
    clear_calls();
    auto r = restore_system_proxy_locked(*controller_);
    ASSERT_FALSE(r);
    EXPECT_EQ(localized(r.error()), error);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(exists(journal()));
  }
  expect_original("Wi-Fi");
}

// After an adoption the proxy is on only while a service still points at the engine: the journal
// alone does not say so.
TEST_F(Restore, AdoptionMarksTheJournalsPortWhileAServiceCarriesOurProxy) {
  EXPECT_FALSE(restore_sysproxy_state_from_journal(*controller_));
  write(journal(), "{}");
  EXPECT_FALSE(restore_sysproxy_state_from_journal(*controller_));
  EXPECT_FALSE(controller_->enabled_port());
  fs::remove(journal());

  // The enable of the last run, kept across a light quit: the services still carry our proxy.
  ASSERT_TRUE(enable_system_proxy(*controller_, kPort));
  SysproxyController adopted(journal());
  EXPECT_EQ(restore_sysproxy_state_from_journal(adopted), kPort);
  EXPECT_EQ(adopted.enabled_port(), kPort);
  EXPECT_TRUE(exists(journal()));

  // While the application was gone the user set a proxy of their own on Wi-Fi and none on the
  // rest: nothing points at the engine. The proxy is off, the journal settled, their settings kept.
  json changed = user_services();
  changed[0]["web"] = endpoint("proxy.new", 8080);
  changed[0]["secure"] = endpoint("proxy.new", 8080);
  changed[0]["socks"] = endpoint("proxy.new", 1080);
  services(changed);
  const auto theirs = snapshot("Wi-Fi");
  SysproxyController later(journal());
  EXPECT_FALSE(restore_sysproxy_state_from_journal(later));
  EXPECT_FALSE(later.enabled_port());
  EXPECT_FALSE(exists(journal()));
  EXPECT_EQ(snapshot("Wi-Fi"), theirs);
  expect_original("Ethernet");
}

TEST_F(Restore, StaleRecoveryAtStart) {
  EXPECT_EQ(recover_stale_sysproxy_at_start(*controller_), false);
  ASSERT_TRUE(enable_system_proxy(*controller_, kPort));
  SysproxyController fresh(journal());  // a new process: nothing enabled in memory
  EXPECT_EQ(recover_stale_sysproxy_at_start(fresh), true);
  expect_original("Wi-Fi");
  write(journal(), "{}");
  auto failed = recover_stale_sysproxy_at_start(fresh);
  ASSERT_FALSE(failed);
  EXPECT_EQ(localized(failed.error()),
            "System proxy recovery journal could not be read; existing proxy settings left intact");
}

}  // namespace
}  // namespace velmoran::app::sysproxy
