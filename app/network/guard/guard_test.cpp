// test-label: guard
// The takeover checks and the repair, the periodic capture, and the network proxy guard on the
// manual clock against the stand-ins: a foreign proxy left alone, our proxy repaired, a dead engine
// restarted within its budget, a network change and a wake handled in one cycle.
#include "app/network/guard/guard.h"

#include <fstream>
#include <thread>

#include "app/network/guard/capture.h"
#include "app/network/guard/takeover_check.h"
#include "app/network/guard/test_support.h"
#include "app/network/guard/watch.h"
#include "app/network/sysproxy/enable.h"
#include "core/sysproxy/journal.h"

namespace velmoran::app::guard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using testing::FakeHost;
using testing::GuardTest;
using testing::HttpRequest;
using testing::HttpServer;
using testing::slurp;
namespace reply = testing::reply;

// The world the guard looks at: one loopback server is the network's probe endpoints, the engine's
// mixed port (an HTTP proxy answers a request with an absolute URL) and its controller.
class GuardWorld : public GuardTest {
 protected:
  // The start state is a complete takeover: the stored mixed port, the controller endpoint, the
  // enabled port, the journal and the one service all name the server's port. A test then breaks
  // one piece of it, so the outcome can be put down to that piece.
  void SetUp() override {
    GuardTest::SetUp();
    port_ = server_.port;
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    // The targets are shared by the whole process, and the first pair is the mainland one, the
    // second the global one. Their paths hold no "/version", so a direct request to them falls
    // through to the plain 204.
    set_probe_targets({{base + "/cn1", base + "/cn2"}, {base + "/g1", base + "/g2"}});
    host_.edit_store([&](core::StoreSchema& s) { s.engine.mixed_port = port_; });
    host_.endpoint = bridge::ControllerEndpoint{port_, "s3cret"};
    controller_->set_enabled_port(port_);
    // The journal must carry this port, since a repair refuses one written for another. Its
    // snapshot is empty, so whatever a later journal holds for a service was put there by the
    // repair.
    ASSERT_TRUE(sysproxy::write_sysproxy_journal(*controller_, port_, {}));
    services({ours_on("Wi-Fi", "en0")});
  }
  // All three endpoints are on and point at our port. Tests take this value and change one field
  // to make a partial or a foreign state.
  json ours_on(const std::string& name, const std::string& device) {
    return service(name, device,
                   {{"web", endpoint("127.0.0.1", port_)},
                    {"secure", endpoint("127.0.0.1", port_)},
                    {"socks", endpoint("127.0.0.1", port_)}});
  }
  std::string networksetup_calls() { return slurp(dir_ / "networksetup.calls"); }
  // The quotes around the verb match a whole argument in the call log, so reads and the longer
  // state verbs do not count. Only the web and SOCKS setters are looked for.
  bool any_set_verb() {
    const std::string calls = networksetup_calls();
    return calls.find("\"-setwebproxy\"") != std::string::npos ||
           calls.find("\"-setsocksfirewallproxy\"") != std::string::npos;
  }

  // These flags stand before the server because its handler reads them: members are destroyed in
  // reverse order, so they outlive it. They are atomic so that a test can flip them while the
  // server runs.
  std::atomic<bool> proxied_ok_{true};
  std::atomic<bool> secret_ok_{true};
  HttpServer server_{[this](const HttpRequest& r) {
    if (r.line.find("/version") != std::string::npos)
      return secret_ok_ ? reply::check_bearer(r, "s3cret", [](const HttpRequest&) { return reply::version_mihomo(); })
                        : reply::unauthorized();
    if (r.line.find(" http://") != std::string::npos) return testing::relayed_probe(proxied_ok_);
    return reply::generate_204();
  }};
  std::uint16_t port_ = 0;
  platform::ManualClock clock_{true};
  FakeHost host_{clock_, data(), *controller_};
  std::shared_ptr<network::NetworkChangeChannel> channel_ = std::make_shared<network::NetworkChangeChannel>();
  // The guard keeps a reference to the host's context, so the host must be declared before it. The
  // channel is shared with the test, which can therefore take out what the guard queued.
  NetworkGuard guard_{host_.context, channel_};
};

// ---- the takeover checks and the repair ----

TEST_F(GuardWorld, VerdictsOfTheTakeoverCheck) {
  EXPECT_EQ(check_takeover_snapshot(*controller_, "Wi-Fi", port_), TakeoverVerdict::Intact);
  auto socks_off = ours_on("Wi-Fi", "en0");
  // One of our three endpoints is off and none points elsewhere, which makes the takeover partial
  // and so repairable.
  socks_off["socks"]["enabled"] = false;
  services({socks_off});
  EXPECT_EQ(check_takeover_snapshot(*controller_, "Wi-Fi", port_), TakeoverVerdict::Partial);
  // This state is partial and foreign at once, since SOCKS is still off. The foreign endpoint must
  // win, or a repair would overwrite somebody's setting. Another port on loopback is enough to be
  // foreign.
  auto elsewhere = socks_off;
  elsewhere["web"] = endpoint("127.0.0.1", port_ + 1);
  services({elsewhere});
  EXPECT_EQ(check_takeover_snapshot(*controller_, "Wi-Fi", port_), TakeoverVerdict::NotOurs);
  auto pac = ours_on("Wi-Fi", "en0");
  // All three endpoints are ours here, yet an enabled automatic proxy URL alone makes the settings
  // someone else's.
  pac["auto_proxy_url"] = {{"enabled", true}, {"url", "http://wpad/p.pac"}};
  services({pac});
  EXPECT_EQ(check_takeover_snapshot(*controller_, "Wi-Fi", port_), TakeoverVerdict::NotOurs);
  services({ours_on("Wi-Fi", "en0")});
  // A port other than the enabled one, a service that is not the primary, and an exit under way
  // are errors, not verdicts: the question itself no longer holds, so the caller gets a message to
  // report.
  EXPECT_EQ(localized(check_takeover_snapshot(*controller_, "Wi-Fi", port_ + 1).error()),
            "System proxy takeover state changed");
  EXPECT_EQ(localized(check_takeover_snapshot(*controller_, "Ethernet", port_).error()),
            "Primary network service changed");
  controller_->begin_exit();
  EXPECT_EQ(localized(check_takeover_snapshot(*controller_, "Wi-Fi", port_).error()),
            "Application is exiting; system proxy not enabled");
  controller_->cancel_exit();
}

TEST_F(GuardWorld, RepairJournalsTheUsersSettingsNotOurOwnEndpoints) {
  auto socks_off = ours_on("Wi-Fi", "en0");
  socks_off["socks"]["enabled"] = false;
  services({socks_off});
  // Web and secure still point at our port when the repair reads the service. Saving them as found
  // would make a later restore switch the user back to our own proxy, so the new journal must hold
  // them as off.
  auto repaired = recover_system_proxy_after_fault(*controller_, "Wi-Fi", port_);
  ASSERT_TRUE(repaired) << localized(repaired.error());
  EXPECT_EQ(*repaired, RecoveryOutcome::Repaired);
  EXPECT_EQ(live("Wi-Fi")["socks"]["enabled"], true);
  auto journal = core::sysproxy::read_sysproxy_journal(slurp(controller_->journal_path()));
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->snapshot.contains("Wi-Fi"));
  const auto& saved = journal->snapshot.at("Wi-Fi");
  EXPECT_FALSE(saved.web) << "our own endpoint is recorded as off, not as the user's setting";
  EXPECT_FALSE(saved.secure);
  EXPECT_FALSE(saved.socks);
  // Intact now, and someone else's is its own outcome: nothing is touched.
  EXPECT_EQ(*recover_system_proxy_after_fault(*controller_, "Wi-Fi", port_), RecoveryOutcome::Intact);
  auto foreign = ours_on("Wi-Fi", "en0");
  foreign["web"] = endpoint("10.0.0.2", 3128);
  services({foreign});
  // The call log is cumulative; removing it limits the next check to what the repair runs from
  // here on.
  fs::remove(dir_ / "networksetup.calls");
  EXPECT_EQ(*recover_system_proxy_after_fault(*controller_, "Wi-Fi", port_), RecoveryOutcome::NotOurs);
  EXPECT_FALSE(any_set_verb());
}

TEST_F(GuardWorld, RepairRefusesWithoutAJournalOfThisPortAndRollsBackAFailedWrite) {
  auto socks_off = ours_on("Wi-Fi", "en0");
  socks_off["socks"]["enabled"] = false;
  services({socks_off});
  // A journal for the next port up belongs to another takeover, so the repair must stop before it
  // writes, and SOCKS stays off.
  ASSERT_TRUE(sysproxy::write_sysproxy_journal(*controller_, port_ + 1, {}));
  EXPECT_EQ(localized(recover_system_proxy_after_fault(*controller_, "Wi-Fi", port_).error()),
            "System proxy recovery snapshot unavailable; please re-enable system proxy manually");
  EXPECT_EQ(live("Wi-Fi")["socks"]["enabled"], false);

  ASSERT_TRUE(sysproxy::write_sysproxy_journal(*controller_, port_, {}));
  // Only the SOCKS setter fails, with the tool's own error text. Reads and the other setters keep
  // working, so the rollback has what it needs.
  control("networksetup", {{"fail_status", 4},
                           {"fail_stdout", "** Error: The parameters were not valid.\n"},
                           {"only", "-setsocksfirewallproxy"}});
  auto failed = recover_system_proxy_after_fault(*controller_, "Wi-Fi", port_);
  ASSERT_FALSE(failed);
  // The repair is expected to fail, but its message must not report a failed rollback on top.
  EXPECT_EQ(localized(failed.error()).find("rollback failed"), std::string::npos) << localized(failed.error());
  // Put back as it was before the repair.
  EXPECT_EQ(live("Wi-Fi")["socks"]["enabled"], false);
  EXPECT_EQ(live("Wi-Fi")["web"]["server"], "127.0.0.1");
}

// The journal is a few lines per service; one past the read's bound is refused like a missing one,
// though its text would parse, and nothing is written from it.
TEST_F(GuardWorld, RepairRefusesAJournalPastTheReadBound) {
  auto socks_off = ours_on("Wi-Fi", "en0");
  socks_off["socks"]["enabled"] = false;
  services({socks_off});
  // The padding alone is 1,048,577 spaces, one byte more than 1 MiB, so the file passes the bound
  // whatever the journal's own length. Trailing spaces leave the text valid, which the next line
  // proves: the refusal can then only come from the size.
  const std::string padded = slurp(controller_->journal_path()) + std::string((1u << 20) + 1, ' ');
  ASSERT_TRUE(core::sysproxy::read_sysproxy_journal(padded));
  {
    // The inner scope closes the stream, so the whole text is on disk before the repair reads it.
    std::ofstream out(controller_->journal_path(), std::ios::binary | std::ios::trunc);
    out << padded;
  }
  fs::remove(dir_ / "networksetup.calls");
  EXPECT_EQ(localized(recover_system_proxy_after_fault(*controller_, "Wi-Fi", port_).error()),
            "System proxy recovery snapshot unavailable; please re-enable system proxy manually");
  EXPECT_FALSE(any_set_verb());
  EXPECT_EQ(slurp(controller_->journal_path()), padded);
}

TEST_F(GuardWorld, ABatchThatAlreadyMatchesRunsNothing) {
  // The wanted state is the one just read from the service, so there is no difference to write.
  auto snapshot = sysproxy::read_service_snapshot("Wi-Fi");
  ASSERT_TRUE(snapshot);
  fs::remove(dir_ / "networksetup.calls");
  EXPECT_TRUE(run_networksetup_batch("Wi-Fi", *snapshot));
  EXPECT_FALSE(any_set_verb());
}

TEST_F(GuardWorld, TheEngineAnswersOnlyWithAValidSecret) {
  EXPECT_TRUE(probe_controller_version(host_.context, port_));
  // The port still accepts connections after this; only the answer to the bearer secret changes. A
  // probe that merely connected would pass both times.
  secret_ok_ = false;
  EXPECT_FALSE(probe_controller_version(host_.context, port_)) << "the mixed port accepts, the controller refuses";
}

// ---- the capture ----

TEST_F(GuardWorld, CaptureFollowsTheProxiedPath) {
  const fs::path file = data() / kFaultFileName;
  // Each call takes a fresh ticket and gives it back when it ends; a ticket kept longer would
  // leave the next try_take empty.
  capture_fault_evidence(host_.context, CaptureTicket::try_take());
  EXPECT_FALSE(fs::exists(file)) << "HTTPS works and there is no record: nothing to write";

  proxied_ok_ = false;
  capture_fault_evidence(host_.context, CaptureTicket::try_take());
  auto f = load_fault_evidence_file(file);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->latest.resolved_at_ms);
  EXPECT_FALSE(f->previous);
  EXPECT_EQ(f->latest.proxy_https.primary, (ProbeOutcome{"http_status", 502}));
  // The file's text is kept to compare it whole: a repeated fault in the same generation must not
  // even refresh a time in it.
  const std::string first = slurp(file);
  capture_fault_evidence(host_.context, CaptureTicket::try_take());
  EXPECT_EQ(slurp(file), first) << "the fault goes on: nothing written";

  proxied_ok_ = true;
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(5000)));
  capture_fault_evidence(host_.context, CaptureTicket::try_take());
  f = load_fault_evidence_file(file);
  ASSERT_TRUE(f && f->latest.recovery);
  EXPECT_EQ(f->latest.resolved_at_ms, f->latest.recovery->at_ms);

  // Another generation while a new record is open, and the proxy fails again.
  proxied_ok_ = false;
  // The new revision makes another generation, so this fault opens a record of its own and the
  // resolved one moves to previous.
  sysproxy::bump_takeover_revision();
  capture_fault_evidence(host_.context, CaptureTicket::try_take());
  f = load_fault_evidence_file(file);
  proxied_ok_ = true;
  ASSERT_TRUE(f && f->previous);
  EXPECT_FALSE(f->latest.resolved_at_ms);
  sysproxy::bump_takeover_revision();
  // With the system proxy off there is no proxied path left to recover, so the open record is
  // closed as superseded, not as resolved. A second capture then finds it closed and leaves the
  // file as it is.
  controller_->set_enabled_port(std::nullopt);  // system proxy off: the open record is superseded
  capture_fault_evidence(host_.context, CaptureTicket::try_take());
  f = load_fault_evidence_file(file);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->latest.superseded);
  const std::string marked = slurp(file);
  capture_fault_evidence(host_.context, CaptureTicket::try_take());
  EXPECT_EQ(slurp(file), marked);
}

TEST_F(GuardWorld, OneCaptureAtATime) {
  // The ticket lives to the end of the test. A second taker gets nothing at once, and the task
  // reports false without waiting for the slot.
  auto held = CaptureTicket::try_take();
  ASSERT_TRUE(held);
  EXPECT_FALSE(CaptureTicket::try_take());
  EXPECT_FALSE(start_fault_evidence_task(host_.context)) << "the watchdog's slot is skipped";
}

// ---- the guard ----

TEST_F(GuardWorld, AForeignProxyIsLeftAlone) {
  auto foreign = ours_on("Wi-Fi", "en0");
  foreign["web"] = endpoint("10.0.0.2", 3128);
  services({foreign});
  fs::remove(dir_ / "networksetup.calls");
  // A default stop token can never be stopped, so the cycle runs to its own end.
  guard_.run_cycle({});
  EXPECT_FALSE(any_set_verb());
  EXPECT_EQ(live("Wi-Fi")["web"]["server"], "10.0.0.2");
  EXPECT_TRUE(host_.notice_history().empty());
  EXPECT_EQ(host_.stops.load(), 0);
}

TEST_F(GuardWorld, OurProxySwitchedOffBySomeoneIsRepairedOnce) {
  auto socks_off = ours_on("Wi-Fi", "en0");
  socks_off["socks"]["enabled"] = false;
  services({socks_off});
  guard_.run_cycle({});
  EXPECT_EQ(live("Wi-Fi")["socks"]["enabled"], true);
  EXPECT_EQ(host_.events_named("sysproxy://status").size(), 1u);
  EXPECT_EQ(host_.menu_refreshes(), 1);
  // Receiving takes the queued check out of the channel, so the second cycle below starts only
  // because the test calls it.
  EXPECT_TRUE(channel_->receive(0ms)) << "the guard queues a check of its own";
  EXPECT_TRUE(host_.notice_history().empty()) << "no notice on success";
  // The next cycle finds everything intact and changes nothing.
  fs::remove(dir_ / "networksetup.calls");
  guard_.run_cycle({});
  EXPECT_FALSE(any_set_verb());
}

TEST_F(GuardWorld, AFailedRepairIsReportedOnceAndNotRepeatedForTheSameState) {
  // Without a journal the repair has nothing to restore from and is refused, while the engine
  // still answers. That leads to the failure notice and not to an engine restart.
  fs::remove(controller_->journal_path());
  auto socks_off = ours_on("Wi-Fi", "en0");
  socks_off["socks"]["enabled"] = false;
  services({socks_off});
  guard_.run_cycle({});
  auto notices = host_.notice_history();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "tray.proxy");
  EXPECT_EQ(notices[0].source, "network-proxy-recovery");
  EXPECT_EQ(notices[0].details, "System proxy recovery snapshot unavailable; please re-enable system proxy manually");
  // Dropping the log makes the count below cover the second cycle alone, one line for each call.
  fs::remove(dir_ / "scutil.calls");
  guard_.run_cycle({});
  EXPECT_EQ(host_.notice_history().size(), 1u);
  // It stopped at the remembered state: one sample for the baseline, no direct-path watch.
  const std::string calls = slurp(dir_ / "scutil.calls");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
}

TEST_F(GuardWorld, ADeadEngineIsRestartedTwicePerRunAtMost90SecondsApart) {
  // The endpoint moves to port 1, or to port 2 should the server itself have port 1, so it never
  // names the server that would answer.
  host_.endpoint = bridge::ControllerEndpoint{static_cast<std::uint16_t>(port_ == 1 ? 2 : 1), "s3cret"};  // no answer
  guard_.run_cycle({});
  EXPECT_EQ(host_.stops.load(), 1);
  EXPECT_EQ(host_.starts.load(), 1);
  EXPECT_TRUE(channel_->receive(0ms));
  auto notices = host_.notice_history();
  ASSERT_FALSE(notices.empty());
  // The history is newest first: index 0 is the latest notice, as the failed restart further down
  // relies on.
  EXPECT_EQ(notices[0].code, "core.restarted");
  EXPECT_EQ(notices[0].source, "network-core-restart");
  guard_.run_cycle({});
  EXPECT_EQ(host_.stops.load(), 1) << "less than 90 s since the last restart";
  clock_.advance(90s);
  // The start now fails after the stop. Such a restart still uses up the budget: the count reaches
  // two although the engine did not come back.
  host_.start_result = fail(core::Message::verbatim("boom"));
  guard_.run_cycle({});
  EXPECT_EQ(host_.stops.load(), 2);
  EXPECT_EQ(host_.notice_history()[0].code, "core.restartFailed");
  EXPECT_EQ(host_.notice_history()[0].details, "boom");
  // Ten minutes is well past the 90 s gap, so only the limit of two restarts can hold the guard
  // back now.
  clock_.advance(600s);
  guard_.run_cycle({});
  EXPECT_EQ(host_.stops.load(), 2) << "the budget of the run is spent";
  EXPECT_EQ(guard_.engine_restarts(), 2u);
}

TEST_F(GuardWorld, TheGuardWaitsForBusyLocksAndStaysOutOfTun) {
  host_.endpoint = bridge::ControllerEndpoint{static_cast<std::uint16_t>(port_ == 1 ? 2 : 1), "s3cret"};
  {
    const auto restart = host_.restart_slot.try_acquire();  // a core_restart command runs
    ASSERT_TRUE(restart);
    // The cycle runs on another thread, as the guard does, while this one holds the slot. The join
    // comes before the release, so a guard that waited for the slot would hang the test.
    std::thread([&] { guard_.run_cycle({}); }).join();
  }
  EXPECT_EQ(host_.stops.load(), 0);
  {
    const auto change = host_.changes.lock();  // a configuration change runs
    std::thread([&] { guard_.run_cycle({}); }).join();
  }
  EXPECT_EQ(host_.stops.load(), 0) << "the configuration-change lock is only tried";
  // Both locks are free again and the engine is still silent, so TUN is the only reason left for
  // doing nothing.
  host_.edit_store([&](core::StoreSchema& s) { s.engine.tun_enable = true; });
  fs::remove(dir_ / "route.calls");
  guard_.run_cycle({});
  EXPECT_EQ(host_.stops.load(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "route.calls")) << "outside system-proxy mode nothing is probed";
}

TEST_F(GuardWorld, ANetworkChangeAndAWakeMakeOneCycle) {
  InjectedChangeSource source;
  // The callback is empty, so no guard takes events from the channel and the test drives the cycle
  // itself. The source is declared first and so outlives the watch thread, which is stopped and
  // joined on every way out.
  std::jthread watch([&](std::stop_token stop) { start_network_watch(channel_, source, [] {}, stop); });
  while (!source.notify()) std::this_thread::sleep_for(1ms);  // the source runs
  // This takes out the notice that showed the source was running, so that the count and the queue
  // below start from a known point.
  ASSERT_TRUE(channel_->receive(1s));
  const auto before = channel_->change_count();
  ASSERT_TRUE(source.notify());  // a change of the network
  network::observe_wake(channel_);
  network::trigger_wake();  // and a wake right after
  // The broken proxy gives the cycle something to repair, so the number of status events shows how
  // often it acted.
  auto socks_off = ours_on("Wi-Fi", "en0");
  socks_off["socks"]["enabled"] = false;
  services({socks_off});
  EXPECT_EQ(channel_->change_count(), before + 2) << "each notice counts";
  // The count and the queue differ on purpose: two notices raise the count by two but leave one
  // event to receive.
  ASSERT_TRUE(channel_->receive(1s));
  EXPECT_FALSE(channel_->receive(0ms)) << "the wake joined the queued change";
  guard_.run_cycle({});
  // One cycle, one baseline generation, one repair for the burst.
  EXPECT_EQ(host_.events_named("sysproxy://status").size(), 1u);
  watch.request_stop();
}

}  // namespace
}  // namespace velmoran::app::guard
