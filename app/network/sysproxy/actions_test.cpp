// test-label: sysproxy
#include "app/network/sysproxy/actions.h"

#include <deque>

#include "app/network/sysproxy/enable.h"
#include "app/network/sysproxy/inspection.h"
#include "app/network/sysproxy/restore.h"
#include "app/network/sysproxy/test_support.h"
#include "app/platform/shell/headless/headless_shell.h"

namespace velmoran::app::sysproxy {
namespace {

using namespace testing;
using core::notices::Notice;
using core::notices::NoticeAction;
using core::notices::NoticeKind;
using State = engine::CoreStatus::State;

class TakeoverApp final : public TakeoverMediator {
 public:
  EngineSettings engine_settings() override { return {mixed_port, tun}; }
  // With a script in states, each call moves the front answer into engine and drops it only while
  // another one follows, so the last answer repeats. {Running, Stopped} thus answers Running,
  // Stopped, Stopped and so on, which lets a test stop the engine between two checks of one
  // action.
  State engine_state() override {
    if (states.empty()) return engine;
    engine = states.front();
    if (states.size() > 1) states.pop_front();
    return engine;
  }
  std::string tun_capture_state(bool) override { return capture; }
  std::vector<std::string> stored_bypass() override { return stored; }
  // The counter goes up before the failure check, so saves counts attempts, and a failed attempt
  // leaves stored as it was.
  Result<> save_bypass(const std::vector<std::string>& entries) override {
    ++saves;
    if (save_error) return fail(core::Message::verbatim(*save_error));
    stored = entries;
    return {};
  }
  // Only engine changes on success; a filled states script would still decide the next answer.
  Result<> start_engine_and_wait() override {
    ++starts;
    if (start_error) return fail(core::Message::verbatim(*start_error));
    engine = State::Running;
    return {};
  }
  void refresh_status_menu() override { ++menu_refreshes; }

  bool tun = false;
  std::uint16_t mixed_port = kPort;
  State engine = State::Running;
  std::deque<State> states;  // answers in turn, the last one kept
  std::string capture = "off";
  std::vector<std::string> stored;
  std::optional<std::string> save_error, start_error;
  int saves = 0, starts = 0, menu_refreshes = 0;
};

// Every test starts with three services: A with a bypass entry of its own, B without one, and VPN
// on a tunnel device. Their snapshots are taken before the test acts, so that expect_original()
// can tell whether an undo or a restore brought back the exact settings.
class Actions : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    services(json::array({service("A", "en0", {{"bypass", {"*.a"}}}), service("B", "en1"), service("VPN", "utun1")}));
    for (const char* name : {"A", "B", "VPN"}) original_[name] = snapshot(name);
  }
  // Keeps the order of emitted(), so back() is the payload of the latest status event and size()
  // tells how often the status was reported.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : shell_.emitted())
      if (e.event == "sysproxy://status") out.push_back(e.payload);
    return out;
  }
  // Copies the notices while holding the center's lock, so the tests can look at them without it.
  std::vector<Notice> published() {
    std::lock_guard lock(center_.mu);
    return {center_.notices.begin(), center_.notices.end()};
  }
  // All three kinds must point at our port; a service with only its web proxy set does not count.
  bool carries(const std::string& name, int port) {
    const json p = proxies(name);
    return p["web"] == ours(port) && p["secure"] == ours(port) && p["socks"] == ours(port);
  }
  // Covers the services recorded in SetUp only; one that a test adds later is not compared.
  void expect_original() {
    for (const auto& [name, s] : original_) EXPECT_EQ(snapshot(name), s) << name;
  }

  core::notices::Notifications center_;
  platform::HeadlessShell shell_;
  // The configuration change's services; the store is the change's only, the actions keep theirs
  // in the mediator.
  state::StoreService store_{[this] {
    core::Store s;
    s.path = dir_ / "data" / "store.json";
    s.schema = core::default_store_schema();
    return s;
  }()};
  state::AppPhase phase_;
  state::ConfigChangeService changes_{store_, phase_};
  TakeoverApp app_;
  // Holds references to the members declared above it, so it must stay below them: members are
  // constructed in the order of their declaration.
  TakeoverContext ctx_{*controller_, shell_, notifications::Publisher(&center_), changes_, phase_, app_};
  std::map<std::string, ServiceSnapshot> original_;
};

// --- inspection ---

TEST_F(Actions, InspectionSortsTheServices) {
  // Replaces the whole service list before each inspection, so the cases do not build on one
  // another. A failed inspection is reported and yields a default value, which lets the remaining
  // cases run.
  auto inspect = [&](json list) {
    services(std::move(list));
    auto r = inspect_network_services_proxy(kPort);
    EXPECT_TRUE(r) << (r ? "" : localized(r.error()));
    return r.value_or(ServiceProxyInspection{});
  };
  const json all_ours = {{"web", ours(kPort)}, {"secure", ours(kPort)}, {"socks", ours(kPort)}};
  EXPECT_TRUE(std::holds_alternative<InspectionConfigured>(inspect(json::array({service("Wi-Fi", "en0", all_ours)}))));
  // A VPN service on a utun device without a proxy does not spoil the result. The next case has
  // the same settings on en1, and there the service counts as off and makes the result partial.
  EXPECT_TRUE(std::holds_alternative<InspectionConfigured>(
      inspect(json::array({service("Wi-Fi", "en0", all_ours), service("VPN", "utun2")}))));
  auto partial = inspect(json::array({service("Wi-Fi", "en0", all_ours), service("Ethernet", "en1")}));
  ASSERT_TRUE(std::holds_alternative<InspectionPartial>(partial));
  EXPECT_EQ(std::get<InspectionPartial>(partial).configured, Words{"Wi-Fi"});
  EXPECT_EQ(std::get<InspectionPartial>(partial).off, Words{"Ethernet"});
  // Two of the three kinds on our port put the service itself under partial, neither under
  // configured nor under off.
  auto half = inspect(json::array({service("Wi-Fi", "en0", {{"web", ours(kPort)}, {"secure", ours(kPort)}})}));
  ASSERT_TRUE(std::holds_alternative<InspectionPartial>(half));
  EXPECT_EQ(std::get<InspectionPartial>(half).partial, Words{"Wi-Fi"});
  // The right port is not enough to make a proxy ours: "localhost" at kPort is a mismatch, and it
  // does not count towards http_all either.
  auto localhost = inspect(json::array({service("Wi-Fi", "en0", {{"web", endpoint("localhost", kPort)}})}));
  ASSERT_TRUE(std::holds_alternative<InspectionConflicting>(localhost));
  EXPECT_EQ(std::get<InspectionConflicting>(localhost).mismatched, Words{"Wi-Fi"});
  EXPECT_FALSE(std::get<InspectionConflicting>(localhost).http_all);
  // An automatic proxy URL conflicts even when all three kinds are ours. The service is then
  // listed under automatic alone, mismatched stays empty, and the three flags still say that every
  // kind points at us.
  json pac = all_ours;
  pac["auto_proxy_url"] = {{"enabled", true}, {"url", "http://wpad/p.pac"}};
  auto automatic = inspect(json::array({service("Wi-Fi", "en0", pac)}));
  ASSERT_TRUE(std::holds_alternative<InspectionConflicting>(automatic));
  const auto& c = std::get<InspectionConflicting>(automatic);
  EXPECT_EQ(c.automatic, Words{"Wi-Fi"});
  EXPECT_TRUE(c.mismatched.empty());
  EXPECT_TRUE(c.http_all && c.https_all && c.socks_all);
  EXPECT_TRUE(
      std::holds_alternative<InspectionOff>(inspect(json::array({service("Wi-Fi", "en0"), service("VPN", "utun2")}))));
  // An empty service list is an error and not the off state.
  services(json::array());
  EXPECT_EQ(localized(inspect_network_services_proxy(kPort).error()), "No network services found to inspect");
}

// --- the bypass list ---

TEST_F(Actions, BypassListWhileTheSystemProxyIsOff) {
  // Forgets the calls made so far, so that the empty check below speaks for the bypass updates
  // alone.
  clear_calls();
  // One bad entry refuses the whole list, the good "ok" included. The save count of 1 further down
  // shows that this refusal never reached the store.
  auto refused = set_proxy_bypass(ctx_, {"ok", "-x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(localized(refused.error()), "Invalid system proxy bypass rule: -x");
  // Four entries become two: the spaces are trimmed, the second spelling is a duplicate because
  // case is ignored, so the first one wins, "<LOCAL>" is lowered and the blank entry is dropped.
  auto saved = set_proxy_bypass(ctx_, {" Corp.example ", "corp.EXAMPLE", "<LOCAL>", ""});
  ASSERT_TRUE(saved) << localized(saved.error());
  EXPECT_EQ(*saved, (Words{"Corp.example", "<local>"}));
  EXPECT_EQ(app_.stored, *saved);
  EXPECT_EQ(controller_->user_bypass_entries(), *saved);
  EXPECT_TRUE(calls().empty());
  // The same list again: nothing applied, nothing saved.
  EXPECT_EQ(set_proxy_bypass(ctx_, {"Corp.example", "<local>"}), *saved);
  EXPECT_EQ(app_.saves, 1);
  phase_.set_exit_phase(state::ExitPhase::Preparing);
  EXPECT_EQ(localized(set_proxy_bypass(ctx_, {"x"}).error()),
            "Application is preparing to exit; retry after canceling exit");
}

TEST_F(Actions, BypassListReachesTheServicesOurProxyHolds) {
  // P has an automatic proxy, and the enable below succeeds all the same. P is not taken over, so
  // the new bypass entry must not show up there.
  services(json::array({
      service("A", "en0"),
      service("B", "en1"),
      service("P", "en2", {{"auto_proxy_url", {{"enabled", true}, {"url", "http://wpad/p.pac"}}}}),
  }));
  ASSERT_TRUE(enable_system_proxy(*controller_, kPort));
  // Since the enable the user switched B's SOCKS proxy off.
  json list = json::parse(slurp(dir_ / "networksetup.state.json"))["services"];
  // Index 1 is B. One kind switched off is enough for B to stop counting as held by us, although
  // its web and secure proxies still point at our port.
  list[1]["socks"]["enabled"] = false;
  services(list);
  // Read after the change, so the comparison below shows that the update itself left B's list
  // alone.
  const json b_bypass = proxies("B")["bypass"];
  auto saved = set_proxy_bypass(ctx_, {"new.example"});
  ASSERT_TRUE(saved) << localized(saved.error());
  EXPECT_EQ(proxies("A")["bypass"].back(), "new.example");
  EXPECT_EQ(proxies("B")["bypass"], b_bypass);
  EXPECT_NE(proxies("P")["bypass"].back(), "new.example");
  EXPECT_EQ(controller_->user_bypass_entries(), Words{"new.example"});

  // The save fails: the old list goes back onto the services.
  app_.save_error = "Save failed: disk full";
  // The failure has to leave the services, the live copy and the stored list agreeing on
  // "new.example"; otherwise the services would bypass hosts that the stored list does not name.
  auto failed = set_proxy_bypass(ctx_, {"other.example"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(localized(failed.error()), "Save failed: disk full");
  EXPECT_EQ(proxies("A")["bypass"].back(), "new.example");
  EXPECT_EQ(controller_->user_bypass_entries(), Words{"new.example"});
  app_.save_error.reset();

  // A split state (the live copy differs from the stored list): sending the stored list repairs it.
  controller_->set_user_bypass({"stale.example"});
  // The stored list already equals the one sent, so comparing those two alone would skip the
  // repair. The shortcut for an unchanged list has to look at the live copy as well.
  ASSERT_TRUE(set_proxy_bypass(ctx_, {"new.example"}));
  EXPECT_EQ(controller_->user_bypass_entries(), Words{"new.example"});

  // The apply fails: the services keep their settings (here the failed command changed nothing,
  // so the rollback has nothing to put back), the lists stay.
  const json before = proxies("A");
  // Lets only the bypass command fail, with status 1, which is the status quoted at the end of the
  // expected error.
  control({{"fail_status", 1}, {"only", "-setproxybypassdomains"}});
  auto apply = set_proxy_bypass(ctx_, {"third.example"});
  ASSERT_FALSE(apply);
  EXPECT_EQ(localized(apply.error()),
            "Failed to update system proxy bypass list: Re-enable system proxy manually to authorize recovery: exit "
            "status: 1 ");
  no_faults();
  EXPECT_EQ(proxies("A"), before);
  EXPECT_EQ(controller_->user_bypass_entries(), Words{"new.example"});
  EXPECT_EQ(app_.stored, Words{"new.example"});
}

// --- the diagnosis actions ---

TEST_F(Actions, DiagnosisRefusalsStillReport) {
  // A running engine with TUN off is no state for the disable fix. The later steps refuse both
  // fixes while TUN's capture is unknown, and the enable fix while the engine is stopped.
  app_.engine = State::Running;
  EXPECT_EQ(localized(diagnosis_disable_sysproxy(ctx_).error()), "Takeover state has changed; re-run diagnostics");
  app_.tun = true;
  app_.capture = "unknown";
  EXPECT_EQ(localized(diagnosis_disable_sysproxy(ctx_).error()), "Takeover state has changed; re-run diagnostics");
  EXPECT_EQ(localized(diagnosis_enable_sysproxy(ctx_).error()), "Takeover state has changed; re-run diagnostics");
  app_.tun = false;
  app_.engine = State::Stopped;
  // The fourth refusal, made in Chinese, so that the notice checked below can be told from the
  // three English ones.
  EXPECT_EQ(IN_ZH(diagnosis_enable_sysproxy(ctx_)), "接管状态已变化，请重新诊断");
  EXPECT_TRUE(set_calls().empty());
  // Four refused calls give four status events and four menu refreshes: the frame around a fix
  // runs on failure too, so the page and the menu do not keep showing an outdated state.
  EXPECT_EQ(statuses().size(), 4u);
  EXPECT_EQ(app_.menu_refreshes, 4);
  const auto notices = published();
  ASSERT_FALSE(notices.empty());
  // The front notice belongs to the latest call, since its details hold the Chinese text.
  EXPECT_EQ(notices.front().source, "diagnostics-proxy");
  EXPECT_EQ(notices.front().code, "tray.proxy");
  EXPECT_EQ(notices.front().kind, NoticeKind::Error);
  EXPECT_EQ(notices.front().details, "接管状态已变化，请重新诊断");
}

TEST_F(Actions, DiagnosisEnableByOutcome) {
  // Off: the verified enable.
  ASSERT_TRUE(diagnosis_enable_sysproxy(ctx_));
  EXPECT_TRUE(carries("A", kPort));
  EXPECT_EQ(controller_->enabled_port(), kPort);
  for (const Notice& n : published()) EXPECT_NE(n.kind, NoticeKind::Error) << n.details;
  // Configured: nothing to do.
  clear_calls();
  ASSERT_TRUE(diagnosis_enable_sysproxy(ctx_));
  EXPECT_TRUE(set_calls().empty());
  // A foreign proxy: refused.
  json list = json::parse(slurp(dir_ / "networksetup.state.json"))["services"];
  // A single foreign web proxy on B is enough to refuse the fix for all services, so another
  // owner's setting is not overwritten.
  list[1]["web"] = endpoint("proxy.corp", 3128);
  services(list);
  EXPECT_EQ(localized(diagnosis_enable_sysproxy(ctx_).error()),
            "Proxy settings changed; check system proxy ownership and diagnose again");
}

TEST_F(Actions, DiagnosisEnableMergesIntoTheJournal) {
  ASSERT_TRUE(enable_system_proxy(*controller_, kPort));
  // A new service with only its web proxy on our port; A lost its SOCKS proxy.
  json list = json::parse(slurp(dir_ / "networksetup.state.json"))["services"];
  // Index 0 is A. With one kind missing on A and one kind set on New, the services are partly
  // configured, so the fix has to complete them instead of finding nothing to do.
  list[0]["socks"]["enabled"] = false;
  list.push_back(service("New", "en5", {{"web", ours(kPort)}, {"bypass", {"n.corp"}}}));
  services(list);
  ASSERT_TRUE(diagnosis_enable_sysproxy(ctx_));
  const auto journal_now = *read_sysproxy_journal_file(journal());
  // Taking A's snapshot anew would record our own proxies as the user's settings, and a later
  // restore would leave A pointing at our port.
  EXPECT_EQ(journal_now.snapshot.at("A"), original_["A"]);  // kept from the first enable
  // A default snapshot is expected for New: its only proxy was ours, so it is not recorded as
  // something to restore, and its bypass entry "n.corp" is not kept either.
  ServiceSnapshot entered;  // our web proxy recorded as absent, and then nothing left: no bypass
  EXPECT_EQ(journal_now.snapshot.at("New"), entered);
  EXPECT_TRUE(carries("A", kPort));
  EXPECT_TRUE(carries("New", kPort));
  // Restores from the merged journal, which shows that the second enable did not damage the
  // entries of the first.
  ASSERT_TRUE(restore_system_proxy_locked(*controller_));
  expect_original();
}

TEST_F(Actions, DiagnosisEnableNeverDropsAnOldJournalUnapplied) {
  // A journal of an enable on another port: A's saved settings hold the user's company proxy.
  write(
      journal(),
      R"({"port":7000,"snapshot":{"A":{"web":{"host":"proxy.corp","port":3128},"secure":null,"socks":null,"bypass":"*.a"}}})");
  // A now shows our web proxy on kPort, while the journal comes from port 7000 and holds
  // proxy.corp:3128 for A. Overwriting that journal would lose the only record of the company
  // proxy.
  services(json::array({service("A", "en0", {{"web", ours(kPort)}, {"bypass", {"*.a"}}}), service("B", "en1")}));
  auto r = diagnosis_enable_sysproxy(ctx_);
  // The user's proxy is back on A, and the enable refuses to take it over.
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "Proxy settings changed; please diagnose again");
  EXPECT_EQ(proxies("A")["web"], endpoint("proxy.corp", 3128));
  // The journal may go only because its settings are back on the services.
  EXPECT_FALSE(exists(journal()));
  // JSON that is not a journal: refused, kept.
  write(journal(), "{}");
  services(json::array({service("A", "en0", {{"web", ours(kPort)}}), service("B", "en1")}));
  EXPECT_EQ(localized(diagnosis_enable_sysproxy(ctx_).error()),
            "System proxy recovery journal could not be read; existing proxy settings left intact");
  // The unreadable journal stays byte for byte, and A keeps its proxy, because nothing reliable is
  // known about what to put back.
  EXPECT_EQ(slurp(journal()), "{}");
  EXPECT_EQ(proxies("A")["web"], ours(kPort));
}

TEST_F(Actions, DiagnosisEnableUndoesWhenTheEngineStopped) {
  // The first check sees a running engine and lets the fix begin; the second sees it stopped, so
  // the fix must undo its changes rather than leave the services pointing at a dead port.
  app_.states = {State::Running, State::Stopped};
  EXPECT_EQ(localized(diagnosis_enable_sysproxy(ctx_).error()), "Core stopped; system proxy restored");
  EXPECT_FALSE(controller_->enabled_port());
  expect_original();
}

TEST_F(Actions, DiagnosisDisableByOutcome) {
  // The disable fix needs an engine that is not running; with Running it refuses, as the refusal
  // test shows.
  app_.engine = State::Stopped;
  // Off with nothing recorded: nothing to do.
  ASSERT_TRUE(diagnosis_disable_sysproxy(ctx_));
  EXPECT_TRUE(set_calls().empty());
  // A mismatch: the journal puts A back, B loses our proxy.
  ASSERT_TRUE(enable_system_proxy(*controller_, kPort));
  json list = json::parse(slurp(dir_ / "networksetup.state.json"))["services"];
  // B loses one of our three kinds after the enable, which makes the services inconsistent with
  // what was set. The fix must still bring every service back to its first settings and then
  // remove the journal.
  list[1]["socks"]["enabled"] = false;
  services(list);
  ASSERT_TRUE(diagnosis_disable_sysproxy(ctx_));
  expect_original();
  EXPECT_FALSE(exists(journal()));
  EXPECT_FALSE(controller_->enabled_port());
  EXPECT_EQ(statuses().back(), R"({"enabled":false,"port":0})");
  // A journal that is not JSON: refused, kept.
  services(json::array({service("A", "en0", {{"web", ours(kPort)}}), service("B", "en1")}));
  write(journal(), "garbage");
  EXPECT_EQ(localized(diagnosis_disable_sysproxy(ctx_).error()),
            "System proxy recovery journal could not be read; existing proxy settings left intact");
  EXPECT_EQ(slurp(journal()), "garbage");
}

// --- the switch ---

TEST_F(Actions, ToggleTurnsTheSystemProxyOnAndOff) {
  // A stopped engine makes the first switch start it, hence one start. That start leaves the
  // engine running, and the second switch turns the proxy off without another start.
  app_.engine = State::Stopped;
  ASSERT_TRUE(sysproxy_toggle_command(ctx_));
  EXPECT_EQ(app_.starts, 1);
  EXPECT_TRUE(carries("A", kPort));
  EXPECT_EQ(statuses().back(), R"({"enabled":true,"port":7890})");
  ASSERT_TRUE(sysproxy_toggle_command(ctx_));
  EXPECT_EQ(app_.starts, 1);
  expect_original();
  EXPECT_EQ(statuses().back(), R"({"enabled":false,"port":0})");
  // One refresh for each of the two commands.
  EXPECT_EQ(app_.menu_refreshes, 2);
  // The success closes the switch's progress notice; nothing of it stays open.
  for (const Notice& n : published()) EXPECT_TRUE(n.kind == NoticeKind::Success || n.resolved_at) << n.code;
}

TEST_F(Actions, ToggleFailures) {
  app_.engine = State::Stopped;
  // Both start errors of this test arrive as verbatim messages, so the text alone decides the
  // notice: this one gives "core.missing" with the settings action, while "spawn failed" below
  // gives "tray.proxy" with the diagnostics action.
  app_.start_error = "Core \"mihomo\" is not installed; download it in Settings before starting";
  EXPECT_EQ(localized(sysproxy_toggle_command(ctx_).error()), *app_.start_error);
  Notice missing = published().front();
  EXPECT_EQ(missing.code, "core.missing");
  EXPECT_EQ(missing.actions, std::vector<NoticeAction>{NoticeAction::Settings});
  EXPECT_EQ(missing.details, *app_.start_error);

  app_.start_error = "spawn failed";
  EXPECT_EQ(localized(sysproxy_toggle_command(ctx_).error()), "spawn failed");
  EXPECT_EQ(published().front().code, "tray.proxy");
  EXPECT_EQ(published().front().actions, std::vector<NoticeAction>{NoticeAction::Diagnostics});

  // The engine stops while the services are pointed at it.
  app_.start_error.reset();
  // The first two answers let the switch go ahead without a start; the third reports the engine
  // stopped, and the switch has to put the settings back. The diagnosis fix above meets its stop
  // on the second answer already.
  app_.states = {State::Running, State::Running, State::Stopped};
  // Calls the switch itself, without the command's notices and status event, so the undo and the
  // refusal below are shown to belong to the switch.
  EXPECT_EQ(localized(toggle_system_proxy(ctx_).error()),
            "Core stopped during administrator authorization; system proxy restored");
  expect_original();
  EXPECT_FALSE(controller_->enabled_port());

  phase_.set_exit_phase(state::ExitPhase::Preparing);
  EXPECT_EQ(localized(toggle_system_proxy(ctx_).error()),
            "Application is preparing to exit; retry after canceling exit");
}

}  // namespace
}  // namespace velmoran::app::sysproxy
