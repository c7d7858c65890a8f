// test-label: exit
// The exit flow over a recording mediator: the full exit's order and its single run, the blocked
// exit, a result that cannot reach the main thread, the light quit and its guard preparation, the
// system's terminate request through the exit-request handler, and the watchdog that waits for the
// exit preparation itself.
#include "app/lifecycle/exit_flow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/data/test_home.h"
#include "app/engine/descriptor.h"
#include "app/language/message_language.h"
#include "app/lifecycle/core_guard.h"
#include "app/lifecycle/quit_delegate.h"
#include "app/lifecycle/run_events.h"
#include "app/lifecycle/texts.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/platform/tasks/thread_group.h"
#include "core/notices/notice_store.h"
#include "core/sysproxy/journal.h"

namespace velmoran::app::lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The engine side and the process side of the exit, recorded in one sequence.
class Recorder final : public ExitFlow::Mediator, public ExitFlow::Process {
 public:
  // Holds the exit steps in the order they were recorded. Notifications and guard registrations go
  // to their own lists below, so they never show up in this sequence or in its size.
  std::vector<std::string> calls;
  // Guards the three lists, because the exit work appends from its own thread while the test
  // thread polls them.
  std::mutex mu;
  bool engine_stops = true;
  // By default a handoff check succeeds with pid 4242; an empty optional stands for no engine
  // process, and an error for an engine that cannot be handed over.
  Result<std::optional<std::uint32_t>> handoff = std::optional<std::uint32_t>(4242);
  Result<> registration;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::string> registered;

  void note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Returns a copy taken under the lock, so a polling test can look at the sequence while the exit
  // thread is still adding to it.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return calls;
  }
  void restore_proxies_for_exit(bool tun) override { note(tun ? "restore tun" : "restore"); }
  void cancel_sysproxy_exit() override { note("clear exiting"); }
  // Records the attempt even when it is set to fail, so a blocked exit still shows "stop engine"
  // in the sequence.
  bool stop_engine_for_exit() override {
    note("stop engine");
    return engine_stops;
  }
  void stop_controller_streams() override { note("stop streams"); }
  Result<std::optional<std::uint32_t>> check_core_handoff() override {
    note("handoff");
    return handoff;
  }
  void show_running_again() override { note("show running"); }
  bool reply_to_terminate(bool t) override {
    note(t ? "reply yes" : "reply no");
    // Answers that no terminate request was pending. An approved exit therefore goes on to end the
    // loop itself, and the tests see "reply yes" followed by "exit_now".
    return false;
  }
  void exit_now(int status) override { note("exit_now " + std::to_string(status)); }
  void request_exit(int code) override { note("request_exit " + std::to_string(code)); }
  void end_process(int status) override { note("end_process " + std::to_string(status)); }
  void post_system_notification(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mu);
    notifications.emplace_back(title, body);
  }
  // Keeps the session id before giving the prepared result, so a refused registration is recorded
  // as well.
  Result<> register_guard_agent(const std::string& id) override {
    std::lock_guard lock(mu);
    registered.push_back(id);
    return registration;
  }
};

// A main thread that takes every task (and runs them when drained), or refuses them all.
class Main final : public platform::MainThread {
 public:
  // Set before an exit starts, this makes every dispatch fail, as when the event loop has already
  // gone.
  bool refuse = false;
  std::expected<void, std::string> dispatch_main(std::function<void()> task) override {
    std::lock_guard lock(mu);
    if (refuse) return std::unexpected("the main thread no longer accepts tasks");
    tasks.push_back(std::move(task));
    return {};
  }
  bool on_main_thread() override { return true; }
  // Runs the queued tasks on the calling thread and answers how many there were. The test thread
  // plays the main thread this way, so an exit result is delivered exactly when the test asks for
  // it.
  int drain() {
    std::vector<std::function<void()>> now;
    {
      // The queue is swapped out under the lock and run after it is released; a task that
      // dispatches another one would otherwise lock the same mutex twice. Such a new task waits
      // for the next drain.
      std::lock_guard lock(mu);
      now.swap(tasks);
    }
    for (auto& t : now) t();
    return static_cast<int>(now.size());
  }
  std::mutex mu;
  std::vector<std::function<void()>> tasks;
};

// Polls a condition that another thread will make true: up to 20000 rounds with a sleep of 1 ms,
// so at least 20 seconds before it gives up. The predicate runs on the calling thread and may do
// work itself, such as draining the main queue.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return done();
}

// Gives each case a fresh home, store, phase and recorder. The flow keeps only references to these
// (and a copy of the data directory), so several flows built in one case share the same exit phase
// and continue from where the last one left it.
class ExitFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_message_language("en");
    fs::create_directories(home.data_dir());
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // flow runs. Its later presence or absence tells whether the exit work got as far as removing
    // it.
    std::ofstream(home.data_dir() / "app.pid") << "1";
  }
  // The message language is not a member of the fixture and outlives it, so every case leaves the
  // same one behind, whichever it chose.
  void TearDown() override { set_message_language("zh"); }

  ExitFlow flow() {
    // The recorder is passed twice, as the mediator and as the process, which is what puts the
    // steps of both sides into one sequence.
    return ExitFlow(changes, home.data_dir(), main, notifications::Publisher(&center), app, app, clock);
  }
  // The stored document: TUN on, the UI in English.
  static core::Store stored() {
    core::Store s{"", {}, {}, {}};
    // Reaches the proxy restore as its argument, which is why the full exits below record "restore
    // tun" and not "restore".
    s.schema.engine.tun_enable = true;
    s.schema.ui.lang = "en";
    return s;
  }
  void store_ui_language(const std::string& tag) {
    store.write([&](state::StoreWriter& w) { w.replace([&](core::Store& s) { s.schema.ui.lang = tag; }); });
  }

  test_support::TempHome home;
  // Declared ahead of the members that are built from it: the change service takes a reference to
  // it and to the store, and the three atomics below are aliases into it. Members are initialized
  // in declaration order, so moving this one down would hand out references to an object not yet
  // constructed.
  state::AppPhase app_phase;
  state::StoreService store{stored()};
  state::ConfigChangeService changes{store, app_phase};
  // An alias of the application's own exit phase and not a copy: a case can put the flow into any
  // phase by assigning here.
  std::atomic<state::ExitPhase>& phase = app_phase.exit_phase_cell();
  std::atomic<bool>& lightweight = app_phase.stay_alive_once_cell();
  std::atomic<bool>& update = app_phase.exit_for_update_cell();
  Main main;
  core::notices::Notifications center;
  Recorder app;
  // No case of this fixture steps the clock by hand; the watchdog test at the end builds its own
  // with false and advances it.
  platform::ManualClock clock{true};
};

TEST_F(ExitFlowTest, AFullExitRestoresStopsAndApprovesOnceThenEndsWithTheRequestsCode) {
  ExitFlow f = flow();
  auto handle = f.start_exit_preparation(7);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(f.start_exit_preparation(3));  // a second request starts nothing
  // Waits on the handle and not on the phase, because the phase is approved before the result has
  // been queued for the main thread. The single task expected from the drain below depends on
  // this.
  ASSERT_TRUE(eventually([&] { return handle->load(); }));
  EXPECT_EQ(phase.load(), state::ExitPhase::Approved);
  EXPECT_FALSE(fs::exists(home.data_dir() / "app.pid"));
  EXPECT_EQ(app.seen(), (std::vector<std::string>{"restore tun", "stop engine", "stop streams"}));
  EXPECT_EQ(main.drain(), 1);
  EXPECT_EQ(app.seen().back(), "exit_now 7");
  // Once approved, the exit work does not run again.
  EXPECT_TRUE(f.exit_stop_core(false));
  // The five are the three steps of the exit work, then "reply yes" and "exit_now 7" from the
  // delivery; the extra call added none.
  EXPECT_EQ(app.seen().size(), 5u);
}

TEST_F(ExitFlowTest, AnEngineThatDoesNotStopCancelsTheExitAndShowsWhy) {
  app.engine_stops = false;
  ExitFlow f = flow();
  auto handle = f.start_exit_preparation(std::nullopt);
  ASSERT_TRUE(handle && eventually([&] { return handle->load(); }));
  // The work has failed, but the phase goes back to running only when the main thread delivers the
  // result, so a request arriving in between still finds an exit under way.
  EXPECT_EQ(phase.load(), state::ExitPhase::Preparing);
  EXPECT_TRUE(fs::exists(home.data_dir() / "app.pid"));
  main.drain();
  // The sequence has no "stop streams": the exit work ends at the engine that did not stop, and
  // app.pid stays for the same reason. A refused exit also ends with its reply, without any
  // "exit_now".
  EXPECT_EQ(app.seen(),
            (std::vector<std::string>{"restore tun", "stop engine", "clear exiting", "show running", "reply no"}));
  EXPECT_EQ(phase.load(), state::ExitPhase::Running);
  std::lock_guard lock(center.mu);
  ASSERT_EQ(center.notices.size(), 1u);
  EXPECT_EQ(center.notices[0].code, "app.exitBlocked");
  EXPECT_EQ(center.notices[0].source, "app-exit");
  EXPECT_EQ(center.notices[0].details, "Core could not be stopped; exit canceled, please retry");
}

TEST_F(ExitFlowTest, AResultThatCannotReachTheMainThreadNeverLeavesTheApplicationStuckInAnExit) {
  main.refuse = true;
  {
    ExitFlow f = flow();
    auto handle = f.start_exit_preparation(5);
    ASSERT_TRUE(handle && eventually([&] { return handle->load(); }));
    // An approved exit with no main thread left ends the process directly, with the code of the
    // request. The recorder only notes this and returns, so the phase has to be reset by hand
    // before the second half.
    ASSERT_TRUE(eventually([&] { return app.seen().back() == "end_process 5"; }));
  }
  // Blocked: back to running, so that the next request can exit again.
  phase = state::ExitPhase::Running;
  app.engine_stops = false;
  ExitFlow f = flow();
  auto handle = f.start_exit_preparation(5);
  ASSERT_TRUE(handle && eventually([&] { return handle->load(); }));
  // With no main thread to deliver the refusal, the phase is already back to running once the
  // handle is set, and nothing was drained here.
  EXPECT_EQ(phase.load(), state::ExitPhase::Running);
  EXPECT_TRUE(f.start_exit_preparation(5));
  // Lets the second preparation settle before the case ends, since it works on members of the
  // fixture.
  ASSERT_TRUE(eventually([&] { return phase.load() == state::ExitPhase::Running; }));
}

// An update's exit: refused during another exit; a failed handoff check or exit work cancels it; a
// handed-over engine is left running with the proxy.
TEST_F(ExitFlowTest, AnUpdatesExitHandsTheEngineOverOrCancelsItself) {
  ExitFlow f = flow();
  // Stands in for another exit under way. The update is refused before the handoff check, so the
  // recorder stays empty.
  phase = state::ExitPhase::Preparing;
  auto refused = f.exit_for_update();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(texts::already_exiting));
  EXPECT_TRUE(app.seen().empty());

  phase = state::ExitPhase::Running;
  app.handoff = fail(core::Message::verbatim("Core is not ready for safe handoff; retry the update shortly"));
  // This exit runs on the calling thread and answers with its result, so no waiting or draining is
  // needed.
  auto not_ready = f.exit_for_update();
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(localized(not_ready.error()), "Core is not ready for safe handoff; retry the update shortly");
  EXPECT_EQ(phase.load(), state::ExitPhase::Running);

  app.handoff = std::optional<std::uint32_t>(4242);
  ASSERT_TRUE(f.exit_for_update());
  EXPECT_TRUE(update.load());
  EXPECT_EQ(phase.load(), state::ExitPhase::Approved);
  // The first "handoff" comes from the attempt that failed its check, the second from the one that
  // passed. The retained engine leaves only "stop streams" of the exit work, with neither a
  // restore nor a stop.
  EXPECT_EQ(app.seen(), (std::vector<std::string>{"handoff", "handoff", "stop streams"}));
}

TEST_F(ExitFlowTest, AnUpdatesExitWithoutAnEngineStopsNothingAndAFailedStopCancelsIt) {
  // With no pid to hand over, the update's exit does the full exit work instead of the retained
  // one, so the restore and the engine stop are attempted and the stop can fail.
  app.handoff = std::optional<std::uint32_t>();
  app.engine_stops = false;
  ExitFlow f = flow();
  auto r = f.exit_for_update();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(texts::core_not_stopped));
  // The handoff flag must not stay set after a cancelled exit; the successful update above leaves
  // it set.
  EXPECT_FALSE(update.load());
  EXPECT_EQ(phase.load(), state::ExitPhase::Running);
  // The cancel clears the proxy's exiting mark, but there is no "show running" or "reply no": the
  // caller gets the error as a return value and nothing is delivered on the main thread.
  EXPECT_EQ(app.seen(), (std::vector<std::string>{"handoff", "restore tun", "stop engine", "clear exiting"}));
}

// The system's terminate request without the quit delegate goes through the exit-request handler
// and ends the loop only after the exit flow has approved.
TEST_F(ExitFlowTest, TheSystemsTerminateRequestPassesThroughTheExitRequestHandler) {
  platform::HeadlessShell shell;
  // Built by hand and not with the fixture's helper, because here the shell itself has to be the
  // main thread that takes the exit result.
  ExitFlow f(changes, home.data_dir(), shell, notifications::Publisher(&center), app, app, clock);
  // Connects the shell's run events to the flow under test: it exposes the real phase and the
  // stay-alive flag, and starts the preparation without keeping its handle.
  struct Events final : RunEventMediator {
    ExitFlow& f;
    std::atomic<state::ExitPhase>& phase;
    std::atomic<bool>& stay;
    Events(ExitFlow& f, std::atomic<state::ExitPhase>& p, std::atomic<bool>& s) : f(f), phase(p), stay(s) {}
    std::optional<state::ExitPhase> exit_phase() override { return phase.load(); }
    // Reads and clears the flag in one step, so a single set absorbs at most one exit request.
    bool take_stay_alive_once() override { return stay.exchange(false); }
    void start_exit_preparation(std::optional<std::int32_t> code) override { (void)f.start_exit_preparation(code); }
    void present_main_window() override {}
    void release_instance_lock() override {}
  } events(f, phase, lightweight);
  shell.set_run_handler([&](const platform::RunEvent& e) { on_run_event(events, e); });
  shell.request_terminate();
  // The request has been through the handler but the shell has no exit status yet: the exit is
  // held while the preparation runs.
  EXPECT_FALSE(shell.exit_status());
  // The exit work alone records three steps, so a count of four or more is reached only after the
  // drain has delivered the result.
  ASSERT_TRUE(eventually([&] {
    shell.drain_main();
    return app.seen().size() >= 4;
  }));
  EXPECT_EQ(app.seen().back(), "exit_now 0");
}

TEST_F(ExitFlowTest, LightQuitHandsTheEngineOverAndEndsAfterItsNotification) {
  ExitFlow f = flow();
  f.quit_lightly();
  EXPECT_EQ(phase.load(), state::ExitPhase::Approved);
  // Still set, because the recorder's request_exit reaches no run-event handler that would take
  // it.
  EXPECT_TRUE(lightweight.load());
  // The light quit ends with an exit request to the shell and not with "exit_now": the phase is
  // already approved, so the request can pass. It is waited for, since it follows the
  // notification.
  ASSERT_TRUE(eventually([&] { return app.seen().back() == "request_exit 0"; }));
  // Retained: nothing restored, nothing stopped.
  EXPECT_EQ(app.seen(), (std::vector<std::string>{"handoff", "stop streams", "request_exit 0"}));
  EXPECT_FALSE(fs::exists(home.data_dir() / "app.pid"));
  ASSERT_EQ(app.notifications.size(), 1u);
  EXPECT_EQ(app.notifications[0].first, "Velmoran quit lightly");
  EXPECT_TRUE(app.registered.empty());  // no journal: the system proxy was not taken over
  f.quit_lightly();                     // a second light quit does nothing
  EXPECT_EQ(app.seen().size(), 3u);
}

TEST_F(ExitFlowTest, ALightQuitThatCannotHandOverBecomesAFullExitAndSaysSo) {
  struct Case {
    Result<std::optional<std::uint32_t>> handoff;
    bool told;
  } cases[] = {
      {fail(core::Message::verbatim("Core is not ready for safe handoff; retry the update shortly")), true},
      {std::optional<std::uint32_t>(), false},  // nothing to hand over: an ordinary quit
  };
  for (auto& c : cases) {
    // The previous case ended approved, and from that phase a light quit would do nothing.
    phase = state::ExitPhase::Running;
    app.calls.clear();
    app.notifications.clear();
    app.handoff = c.handoff;
    // The stored language is deliberately unlike the message language, which is still "en" from
    // the set-up; the English title expected below shows that the stored tag does not decide the
    // wording.
    store_ui_language("zh");
    ExitFlow f = flow();
    f.quit_lightly();
    // The predicate drains as it polls: the full exit works on its own thread, and its "exit_now
    // 0" appears only when the queued result is run here.
    ASSERT_TRUE(eventually([&] {
      main.drain();
      return app.seen().back() == "exit_now 0";
    }));
    // Step 0 is the failed "handoff"; a restore straight after it shows that the light quit turned
    // into a full exit.
    EXPECT_EQ(app.seen().at(1), "restore tun");
    EXPECT_EQ(app.notifications.size(), c.told ? 1u : 0u);
    if (c.told) {
      EXPECT_EQ(app.notifications[0].first, "Velmoran quit fully");
      EXPECT_EQ(app.notifications[0].second,
                "Light quit was not possible (Core is not ready for safe handoff; retry the update shortly); the core "
                "was stopped and the system proxy settings restored.");
    }
  }
}

// The reason inside the full-exit notification is built in the message language, which "en-US"
// makes English while the stored tag is not exactly "en": the words around it follow the reason.
TEST_F(ExitFlowTest, TheFullExitNotificationReadsInTheLanguageOfItsReason) {
  struct Case {
    const char* tag;
    std::string reason;
    const char* title;
    const char* body_start;
  } cases[] = {
      {"en-US", "Core is not ready for safe handoff; retry the update shortly", "Velmoran quit fully",
       "Light quit was not possible (Core is not ready"},
      {"zh-CN", "内核尚未就绪，请稍后重试", "Velmoran 已完全退出", "无法轻量退出（内核尚未就绪"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // Only this setting differs between the two rounds, while the stored tag is "en-US" in both,
    // so a change in the notification's language can come only from here.
    set_message_language(c.tag);
    phase = state::ExitPhase::Running;
    app.calls.clear();
    app.notifications.clear();
    // A verbatim reason is not translated, so each case supplies it in the language under test.
    app.handoff = fail(core::Message::verbatim(c.reason));
    store_ui_language("en-US");  // the stored tag is not exactly "en"
    ExitFlow f = flow();
    f.quit_lightly();
    ASSERT_TRUE(eventually([&] {
      main.drain();
      return app.seen().back() == "exit_now 0";
    }));
    ASSERT_EQ(app.notifications.size(), 1u);
    EXPECT_EQ(app.notifications[0].first, c.title);
    EXPECT_TRUE(app.notifications[0].second.starts_with(c.body_start)) << app.notifications[0].second;
  }
}

TEST_F(ExitFlowTest, TheGuardIsRegisteredOnlyForAVerifiedEngineAndAUsableJournal) {
  const fs::path data = home.data_dir();
  // The test process plays the retained engine: its own pid and the path of its own executable
  // form a descriptor whose identity can be verified.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  auto journal = [](std::uint16_t port, bool services) {
    core::sysproxy::SnapshotMap m;
    // One service with an empty snapshot is enough to make the journal nonempty; without it the
    // map has no entries and the guard is refused.
    if (services) m["Wi-Fi"] = {};
    return core::sysproxy::serialize_sysproxy_journal({port, m}).value();
  };
  auto descriptor = [](std::int64_t pid, std::string path) {
    // Doubled braces give literal ones in the format, and the path is dumped as JSON so that it
    // arrives quoted and escaped.
    return fmt::format(R"({{"binary_path":{},"config":null,"pid":{},"port":9090,"secret":"s"}})",
                       nlohmann::json(path).dump(), pid);
  };
  struct Case {
    std::string journal, descriptor;
    std::optional<std::string> error;
  } cases[] = {
      {journal(7890, true), descriptor(::getpid(), self.string()), std::nullopt},
      {journal(0, true), descriptor(::getpid(), self.string()), "guard requires a valid nonempty proxy snapshot"},
      {journal(7890, false), descriptor(::getpid(), self.string()), "guard requires a valid nonempty proxy snapshot"},
      {journal(7890, true), descriptor(::getpid(), "engine"), "cannot verify retained core identity"},
      {journal(7890, true), descriptor(::getpid(), "/bin/sh"), "cannot verify retained core identity"},
  };
  fs::create_directories(data / "runtime");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journal + c.descriptor);
    std::ofstream(data / "sysproxy-journal.json") << c.journal;
    std::ofstream(data / "runtime/core-descriptor.json") << c.descriptor;
    // Removes the result of the case before, so that the notice read below can only come from this
    // attempt.
    fs::remove(data / kResultFile);
    app.registered.clear();
    ExitFlow f = flow();
    const auto failed = f.prepare_guard();
    EXPECT_EQ(failed ? std::optional(localized(*failed)) : std::nullopt, c.error);
    if (!c.error) {
      ASSERT_EQ(app.registered.size(), 1u);
      auto session = read_session(data);
      ASSERT_TRUE(session);
      // The file and the registration must name the same session, and the hash covers the
      // journal's exact bytes, here the string written above.
      EXPECT_EQ(session->id, app.registered[0]);
      EXPECT_EQ(session->journal_hash, sha256_bytes(c.journal));
      EXPECT_TRUE(session_still_matches(*session, data));
    } else {
      // A refused guard never gets as far as the registration, and the reason it returns is also
      // written to the result file as a notice.
      EXPECT_TRUE(app.registered.empty());
      auto result = core::notices::parse_notice(test_support::read_file(data / kResultFile));
      ASSERT_TRUE(result);
      EXPECT_EQ(result->code, "kernel.guard");
      EXPECT_EQ(result->details, *c.error);
    }
  }
  // A failed registration leaves no session file behind.
  std::ofstream(data / "sysproxy-journal.json") << journal(7890, true);
  std::ofstream(data / "runtime/core-descriptor.json") << descriptor(::getpid(), self.string());
  // The successful case above wrote a session file; removing it makes the last check speak only of
  // this attempt.
  fs::remove(data / kSessionFile);
  app.registration = fail(texts::launchctl_exited("exit status: 5"));
  ExitFlow f = flow();
  const auto failed = f.prepare_guard();
  ASSERT_TRUE(failed);
  EXPECT_EQ(localized(*failed), "launchctl exited exit status: 5");
  EXPECT_FALSE(fs::exists(data / kSessionFile));
}

// The watchdog of a terminate request waits for the exit preparation it started, not for the exit
// phase: the phase is already "approved" while the preparation hands its result over, and only the
// exit flow's reply may answer then.
TEST(ShutdownWatchdog, WaitsForThePreparationSoThatTheExitFlowAloneAnswers) {
  platform::ManualClock clock{false};
  std::vector<bool> answers;
  std::vector<std::function<void()>> main_queue;
  std::mutex mu;
  // The test keeps the writable side of the flag, while the delegate gets it as a read-only
  // handle.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  state::ExitPhase phase = state::ExitPhase::Running;
  QuitDelegate::Hooks h;
  h.exit_phase = [&]() -> std::optional<state::ExitPhase> { return phase; };
  h.start_exit_preparation = [&]() -> PreparationHandle {
    phase = state::ExitPhase::Preparing;
    return finished;
  };
  h.answer = [&](bool t) { answers.push_back(t); };
  h.dispatch_main = [&](std::function<void()> f) {
    std::lock_guard lock(mu);
    main_queue.push_back(std::move(f));
  };
  std::function<void(std::stop_token)> watchdog;
  // Captures the watchdog instead of running it, so that the test can start it on a thread it
  // later joins.
  h.spawn = [&](std::function<void(std::stop_token)> f) { watchdog = std::move(f); };
  h.clock = &clock;
  QuitDelegate d(std::move(h));
  ASSERT_EQ(d.should_terminate(), TerminateAnswer::Later);
  // An empty stop token can never ask for a stop, so the watchdog has to end by its own decision.
  std::thread t([&] { watchdog({}); });
  // Time is moved only once the watchdog is known to be asleep; an earlier advance could pass
  // before its sleep began.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 60s));
  phase = state::ExitPhase::Approved;  // the exit work is done; its result is on the way to the main thread
  clock.advance(1s);
  // Asleep again after one second: the watchdog woke with the phase approved and went on waiting,
  // and the empty queue below shows that it prepared no answer.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 60s));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(main_queue.empty());
  }
  // Comes before the handle is set, as in the real flow; when the watchdog sees the preparation
  // finished, the request has already been answered.
  EXPECT_TRUE(d.reply_to_terminate(true));  // deliver_exit_result on the main thread
  finished->store(true);
  // Wakes the watchdog for its last look at the handle; without this step the join below would
  // wait on a clock that stands still.
  clock.advance(1s);
  t.join();
  EXPECT_TRUE(main_queue.empty());
  // Exactly one answer, the exit flow's own: the watchdog added neither a second reply nor a
  // queued one.
  EXPECT_EQ(answers, std::vector<bool>{true});
}

}  // namespace
}  // namespace velmoran::app::lifecycle
