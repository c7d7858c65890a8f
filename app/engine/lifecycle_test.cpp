// test-label: engine
// The engine process under the supervisor, with the stand-in engine as the engine: start and
// readiness, stop (TERM, then KILL after the grace period), crashes and the restart budget, a
// controller that never answers, a refused configuration, and the ports and leftovers of earlier runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <sstream>

#include "app/engine/adoption.h"
#include "app/engine/manager_internal.h"
#include "app/engine/descriptor.h"
#include "app/engine/digest.h"
#include "app/engine/http.h"
#include "app/engine/processes.h"
#include "app/engine/running_config.h"
#include "app/engine/spawn.h"
#include "app/engine/start.h"
#include "app/engine/test_support.h"
#include "app/language/message_language.h"
#include "app/platform/net/loopback.h"
#include "standins/engine/testing/http_server.h"

using namespace velmoran::app::engine;
using namespace velmoran::app::engine::test;
using velmoran::core::runtime::RuntimeSettings;

namespace {

class Lifecycle : public ::testing::Test, public EngineFixture {
 protected:
  Lifecycle() { velmoran::app::set_message_language("en"); }
  ~Lifecycle() override { velmoran::app::set_message_language("zh"); }
  // A failed test shows what the supervisor decided and what the engine said (a controller that
  // could not listen, say), before the fixture removes the data directory.
  void TearDown() override {
    if (HasFailure())
      std::cerr << "--- core-decision.log\n"
                << read_text(decisions()) << "--- core-stdio.log\n"
                << read_text(runtime() / "core-stdio.log");
  }

  RuntimeSettings settings(std::uint16_t mixed) {
    RuntimeSettings s;
    s.mixed_port = mixed;
    return s;
  }
  void fault(const std::string& line) {
    fs::create_directories(runtime());
    std::ofstream(runtime() / "standin-faults", std::ios::app) << line << "\n";
  }
  std::expected<void, StartError> start(const std::shared_ptr<CoreManager>& m, std::uint16_t mixed) {
    return start_core(m, mihomo_config(mixed), settings(mixed));
  }
  pid_t pid_of(const std::shared_ptr<CoreManager>& m) { return core_run_state(*m).value_or(0); }
  fs::path decisions() { return runtime() / "core-decision.log"; }
  // Runs `work` on a thread, jumping the clock by `step` every 100 ms of real time until it ends,
  // but only while it sleeps on the clock with no outside program of ours running: the waits for
  // a port are jumped over, a tool's deadline (ps, lsof) never is, however slow the machine.
  template <class F>
  auto with_jumps(F work, std::chrono::milliseconds step = 500ms) {
    auto f = std::async(std::launch::async, work);
    while (f.wait_for(100ms) != std::future_status::ready)
      if (clock.sleeping() > 0 && !runs_a_child()) clock.jump(step);
    return f.get();
  }
  static std::string read_stat(const fs::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[1024];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  }
  // Whether a live child process of this test exists.
  bool runs_a_child() {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      const std::string text = read_stat(it->path() / "stat");
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid != ::getpid() || state == 'Z') continue;
      return true;
    }
    return false;
  }
};

TEST_F(Lifecycle, AProcessHoldingTheControllerPortIsNotTakenForTheEngine) {
  fault("never_ready=1");  // the engine leaves its controller's port free
  auto m = new_manager();
  ASSERT_TRUE(start(m, free_port()));
  std::uint16_t port = 0;
  std::string secret;
  {
    const auto cell = hold_cell(*m);
    port = cell->controller_port.value_or(0);
    secret = cell->controller_secret.value_or("");
  }
  ASSERT_NE(port, 0);
  // Another program takes the port first and answers /version as an engine would.
  namespace standin_http = velmoran::standin::test;
  standin_http::LoopbackHttpServer squatter(
      [](const standin_http::HttpRequest&) { return standin_http::engine_reply::version_mihomo(); }, port);
  auto secret_seen = [&] {
    for (const auto& r : squatter.requests())
      if (r.header("Authorization") == "Bearer " + secret) return true;
    return false;
  };
  // Before, the supervisor sent it the secret within a few hundred milliseconds and took it for
  // the ready engine; the window is three seconds.
  EXPECT_FALSE(
      wait_until([&] { return secret_seen() || core_manager_status(*m).state == CoreStatus::State::Running; }, 3s));
  EXPECT_FALSE(secret_seen());
  EXPECT_NE(core_manager_status(*m).state, CoreStatus::State::Running);
}

TEST_F(Lifecycle, StartsBecomesRunningAndStopsWithTerm) {
  auto m = new_manager();
  // The fixture stops the manager after the test body, and the callback runs then too: what it
  // writes into must outlive the body.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> states;
  };
  auto seen = std::make_shared<Seen>();
  set_core_status_callback(m, [seen](const CoreStatus& s) {
    std::lock_guard lock(seen->mu);
    seen->states.push_back(s.debug_text());
  });
  const auto mixed = free_port();
  ASSERT_TRUE(start(m, mixed));
  ASSERT_TRUE(wait_status(m, CoreStatus::State::Running)) << core_manager_status(*m).debug_text();
  const pid_t pid = pid_of(m);
  ASSERT_GT(pid, 0);
  auto endpoint = controller_endpoint_snapshot(m);
  ASSERT_TRUE(endpoint);
  EXPECT_NE(endpoint->port, mixed);
  EXPECT_TRUE(is_sha256_hex(endpoint->secret + endpoint->secret)) << "32 lower-case hex digits";
  EXPECT_EQ(
      probe_status("http://127.0.0.1:" + std::to_string(endpoint->port) + "/version", endpoint->secret, 2s, clock),
      200);
  EXPECT_EQ(probe_status("http://127.0.0.1:" + std::to_string(endpoint->port) + "/version", "wrong", 2s, clock), 401);

  auto d = read_core_descriptor(runtime());
  ASSERT_TRUE(d);
  EXPECT_EQ(static_cast<pid_t>(d->pid), pid);
  EXPECT_EQ(d->port, endpoint->port);
  EXPECT_EQ(d->secret, endpoint->secret);
  EXPECT_EQ(d->binary_path, engine);
  EXPECT_EQ(d->config, read_text(runtime() / "config.yaml"));
  EXPECT_NE(d->config->find("external-controller"), std::string::npos);
  EXPECT_EQ(velmoran::app::test_support::mode_of(runtime() / "core-stdio.log"), 0600);
  EXPECT_EQ(count_lines_with(decisions(), " start: bin=" + engine.string() + " engine=Mihomo mixed="), 1);
  EXPECT_EQ(count_lines_with(decisions(), " spawned: pid=" + std::to_string(pid) + " bin="), 1);

  // A second start while running is refused and changes nothing.
  auto again = start(m, mixed);
  ASSERT_FALSE(again);
  EXPECT_EQ(localized(again.error().message), "core is Running, stop it first");
  EXPECT_EQ(pid_of(m), pid);

  EXPECT_TRUE(stop_core(*m));
  EXPECT_EQ(core_manager_status(*m), CoreStatus::stopped());
  EXPECT_FALSE(running(pid));
  EXPECT_FALSE(fs::exists(descriptor_path(runtime())));
  EXPECT_FALSE(controller_endpoint_snapshot(m));
  EXPECT_EQ(count_lines_with(decisions(), "core stop: pid=" + std::to_string(pid) + " outcome=Terminated"), 1);
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->states, (std::vector<std::string>{"Starting", "Running", "Stopped"}));
  }

  // Every start has a secret of its own.
  ASSERT_TRUE(start(m, mixed));
  ASSERT_TRUE(wait_status(m, CoreStatus::State::Running));
  EXPECT_NE(controller_endpoint_snapshot(m)->secret, endpoint->secret);
}

TEST_F(Lifecycle, AnEngineIgnoringTermIsKilledOnlyAfterTheGracePeriod) {
  fault("ignore_sigterm=1");
  auto m = new_manager();
  ASSERT_TRUE(start(m, free_port()));
  ASSERT_TRUE(wait_status(m, CoreStatus::State::Running));
  const pid_t pid = pid_of(m);
  auto stopping = std::async(std::launch::async, [&] { return stop_core(*m); });
  EXPECT_EQ(stopping.wait_for(500ms), std::future_status::timeout);
  EXPECT_TRUE(running(pid));
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // the grace period is running
  clock.jump(5s);
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(stopping.get());
  EXPECT_FALSE(running(pid));
  EXPECT_EQ(count_lines_with(decisions(), "outcome=Killed"), 1);
  EXPECT_EQ(core_manager_status(*m), CoreStatus::stopped());
}

// An engine whose exit the stop cannot see: the stop is not verified, so nothing of what a retry
// needs is dropped. The pid becomes the external engine under the manager's own executable, the
// descriptor stays, the status says why, and the child goes to the reaper, which reaps it for real;
// the next stop, through the external engine's record, then finds it gone and finishes the job.
TEST_F(Lifecycle, AStopThatCannotVerifyTheExitHandsTheEngineToTheReaperAndKeepsTheDescriptor) {
  SupervisorEnv blind = env();
  blind.stop_reap = [](velmoran::platform::Child&) { return false; };
  auto m = new_manager(engine, blind);
  ASSERT_TRUE(start(m, free_port()));
  ASSERT_TRUE(wait_status(m, CoreStatus::State::Running));
  const pid_t pid = pid_of(m);
  ASSERT_GT(pid, 0);

  EXPECT_FALSE(with_jumps([&] { return stop_core(*m); }));
  EXPECT_EQ(core_manager_status(*m),
            CoreStatus::crashed("Could not verify core process exit; descriptor preserved for retry"));
  EXPECT_EQ(count_lines_with(decisions(), "core stop: pid=" + std::to_string(pid) + " outcome=Unconfirmed"), 1);
  auto kept = read_core_descriptor(runtime());
  ASSERT_TRUE(kept);
  EXPECT_EQ(static_cast<pid_t>(kept->pid), pid);
  {
    const auto cell = hold_cell(*m);
    EXPECT_FALSE(cell->child);
    EXPECT_EQ(cell->external_pid, pid);
    EXPECT_EQ(cell->external_path, engine);
    EXPECT_FALSE(cell->adopted);
  }
  EXPECT_EQ(core_run_state(*m), pid);

  // The reaper collects the exit the stop could not see, and ends with an empty list.
  EXPECT_TRUE(wait_until([&] { return SupervisorAccess::reaper(*m)->empty(); }, 60s));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));

  EXPECT_TRUE(with_jumps([&] { return stop_core(*m); }));
  EXPECT_EQ(core_manager_status(*m), CoreStatus::stopped());
  EXPECT_FALSE(fs::exists(descriptor_path(runtime())));
  const auto cell = hold_cell(*m);
  EXPECT_FALSE(cell->external_pid);
}

TEST_F(Lifecycle, CrashesAreRestartedThreeTimesWithinTheWindowThenStayCrashed) {
  fault("crash_after_ms=1200");
  auto m = new_manager();
  // Counted by the callback, which the fixture's stop after the body calls too: the count outlives it.
  auto crashes = std::make_shared<std::atomic<int>>(0);
  set_core_status_callback(m, [crashes](const CoreStatus& s) { *crashes += s.state == CoreStatus::State::Crashed; });
  ASSERT_TRUE(start(m, free_port()));
  // Four runs that each reached Running: three automatic restarts, then the budget is used up.
  // (Each run crashes 1.2 s after its controller answered, so it reaches Running however slow its start.)
  // The hang guard ends before the test runner's time-out, so that a failure shows the logs.
  ASSERT_TRUE(wait_until([&] { return count_lines_with(decisions(), " spawned: ") == 4 && *crashes == 4; }, 240s))
      << count_lines_with(decisions(), " spawned: ") << " " << *crashes;
  std::this_thread::sleep_for(2s);  // long enough for a fifth run to have begun
  EXPECT_EQ(count_lines_with(decisions(), " spawned: "), 4);
  const CoreStatus s = core_manager_status(*m);
  EXPECT_EQ(s.state, CoreStatus::State::Crashed);
  EXPECT_TRUE(s.message.starts_with("Core exited unexpectedly (code 2): panic:")) << s.message;
  // Crashed for good: whatever listens on its last controller port now is not the engine, and the
  // secret is handed out to no one.
  EXPECT_FALSE(controller_endpoint_snapshot(m));
}

TEST_F(Lifecycle, ARestartedEngineRunsWithASecretOfItsOwn) {
  auto m = new_manager();
  ASSERT_TRUE(start(m, free_port()));
  ASSERT_TRUE(wait_status(m, CoreStatus::State::Running));
  const auto first = controller_endpoint_snapshot(m);
  ASSERT_TRUE(first);
  const pid_t first_pid = pid_of(m);
  fault("ready_delay_ms=3000");  // the restarted engine opens its controller late
  ::kill(first_pid, SIGKILL);
  // While the restart is Starting the new secret is set, but the new process has not yet been shown
  // to hold the port: no endpoint is handed out.
  ASSERT_TRUE(wait_until(
      [&] { return pid_of(m) != first_pid && core_manager_status(*m).state == CoreStatus::State::Starting; }, 60s));
  EXPECT_FALSE(controller_endpoint_snapshot(m));
  ASSERT_TRUE(wait_until(
      [&] { return pid_of(m) != first_pid && core_manager_status(*m).state == CoreStatus::State::Running; }, 60s));
  const auto second = controller_endpoint_snapshot(m);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->owner);
  EXPECT_EQ(second->owner->pid, pid_of(m));
  EXPECT_TRUE(endpoint_owner_verified(*second, clock));
  EXPECT_EQ(read_core_descriptor(runtime())->start_ticks, second->owner->start_ticks);
  EXPECT_NE(second->secret, first->secret);
  EXPECT_EQ(read_core_descriptor(runtime())->secret, second->secret);
  const std::string url = "http://127.0.0.1:" + std::to_string(second->port) + "/version";
  EXPECT_EQ(probe_status(url, second->secret, 2s, clock), 200);
  EXPECT_EQ(probe_status(url, first->secret, 2s, clock), 401);
}

// A mode change while an automatic restart is on its way (paused here before its spawn) neither
// waits for the restart nor is lost: the restarted engine runs the new mode.
TEST_F(Lifecycle, AModeChangeDuringAnAutomaticRestartReachesTheRestartedEngine) {
  // The pause outlives the body (a restart may reach it after an early failure), and the body's
  // end lets a paused restart go in any case, so that the fixture's stop never waits for it.
  struct Pause {
    std::promise<void> paused, resume;
    std::shared_future<void> resumed = resume.get_future().share();
    std::atomic<int> spawns{0};
    void release() {
      try {
        resume.set_value();
      } catch (const std::future_error&) {  // let go already
      }
    }
  };
  const auto pause = std::make_shared<Pause>();
  const std::unique_ptr<Pause, void (*)(Pause*)> release_at_end(pause.get(), [](Pause* p) { p->release(); });
  SupervisorEnv with = env();
  with.spawn_begins = [pause] {
    if (++pause->spawns != 2) return;
    pause->paused.set_value();
    pause->resumed.wait();
  };
  auto m = new_manager(engine, with);
  ASSERT_TRUE(start(m, free_port()));
  ASSERT_TRUE(wait_status(m, CoreStatus::State::Running));
  const pid_t first_pid = pid_of(m);
  auto restart_paused = pause->paused.get_future();
  ::kill(first_pid, SIGKILL);
  ASSERT_EQ(restart_paused.wait_for(120s), std::future_status::ready);

  // What set_core_mode does while no engine answers: the cell and the configuration the restarts
  // start from, under the mode's lock.
  auto change = std::async(std::launch::async, [&] {
    const auto held = routing.hold();
    routing.set("global");
    record_running_mode(*m, "global");
  });
  // A hang guard, not a time budget: the change needs no more than the lock.
  const bool waited = change.wait_for(30s) == std::future_status::timeout;
  pause->release();
  change.get();
  EXPECT_FALSE(waited) << "the mode change waited for the restart";

  ASSERT_TRUE(wait_until(
      [&] { return pid_of(m) != first_pid && core_manager_status(*m).state == CoreStatus::State::Running; }, 120s));
  const auto endpoint = controller_endpoint_snapshot(m);
  ASSERT_TRUE(endpoint);
  const auto reported = read_core_run_state(endpoint->port, endpoint->secret, clock);
  ASSERT_TRUE(reported) << localized(reported.error());
  EXPECT_EQ(reported->mode, "global");
}

// A mode change after the spawn, while the engine has not yet answered (no controller to tell it
// to): the engine read its configuration with the old mode, and the readiness watch gives it the
// recorded one before it is shown running.
TEST_F(Lifecycle, AModeChangeWhileTheEngineComesUpReachesIt) {
  fault("ready_delay_ms=3000");  // the engine has read its configuration, its controller opens late
  auto m = new_manager();
  const auto mixed = free_port();
  ASSERT_TRUE(start(m, mixed));
  // The engine listens on its mixed port once it has read its configuration.
  ASSERT_TRUE(wait_until(
      [&] { return pid_of(m) > 0 && velmoran::platform::net::connect_loopback_within(mixed, 200ms).has_value(); },
      60s));
  ASSERT_EQ(core_manager_status(*m).state, CoreStatus::State::Starting);
  {
    // What set_core_mode does while no engine answers.
    const auto held = routing.hold();
    routing.set("global");
    record_running_mode(*m, "global");
  }
  ASSERT_EQ(core_manager_status(*m).state, CoreStatus::State::Starting) << "the engine answered too soon";
  ASSERT_TRUE(wait_status(m, CoreStatus::State::Running));
  const auto endpoint = controller_endpoint_snapshot(m);
  ASSERT_TRUE(endpoint);
  const auto reported = read_core_run_state(endpoint->port, endpoint->secret, clock);
  ASSERT_TRUE(reported) << localized(reported.error());
  EXPECT_EQ(reported->mode, "global");
  EXPECT_EQ(running_config(*m)->mode, "global");
}

TEST_F(Lifecycle, AControllerThatNeverAnswersFailsTheStartAtTheDeadline) {
  fault("never_ready=1");
  auto m = new_manager();
  ASSERT_TRUE(start(m, free_port()));
  const pid_t pid = pid_of(m);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(core_manager_status(*m).state, CoreStatus::State::Starting);
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // the readiness watch is polling
  clock.jump(121s);
  ASSERT_TRUE(wait_status(m, CoreStatus::State::Crashed));
  EXPECT_EQ(core_manager_status(*m).message,
            "Core failed to start or timed out: Readiness probe timed out after 120s with no core error output (see "
            "Activity \u2192 Logs)");
  // The failed start's engine is stopped and its descriptor removed.
  EXPECT_TRUE(wait_until([&] { return !running(pid) && !fs::exists(descriptor_path(runtime())); }, 10s));
  EXPECT_EQ(count_lines_with(decisions(), " spawned: "), 1);  // a failed start is never restarted
}

TEST_F(Lifecycle, ARefusedConfigurationCrashesWithTheEnginesOwnWords) {
  fault("refuse_config=proxy 0: missing type");
  auto m = new_manager();
  ASSERT_TRUE(start(m, free_port()));
  ASSERT_TRUE(wait_status(m, CoreStatus::State::Crashed));
  EXPECT_EQ(core_manager_status(*m).message,
            "Core failed to start or timed out: Parse config error: proxy 0: missing type");
  EXPECT_EQ(count_lines_with(decisions(), " spawned: "), 1);
}

TEST_F(Lifecycle, AMixedPortHeldByALeftoverEngineIsFreed) {
  const auto mixed = free_port();
  const pid_t leftover = launch_engine(engine, home.root() / "leftover", mihomo_config(mixed));
  ASSERT_TRUE(wait_until([&] { return !port_bind_test(ipv4_address("127.0.0.1", mixed)); }, 10s));
  auto m = new_manager();
  // Only the first 5 s wait for the port is jumped over: the clean-up that follows (its ps probes,
  // the TERM grace) runs on the ticking clock, so a loaded machine cannot run its deadlines out.
  auto f = std::async(std::launch::async, [&] { return start(m, mixed); });
  ASSERT_TRUE(wait_status(m, CoreStatus::State::Starting));
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // the first wait for the port
  clock.jump(5s);
  auto r = f.get();
  ASSERT_TRUE(r) << localized(r.error().message);
  EXPECT_FALSE(running(leftover));
  EXPECT_EQ(count_lines_with(decisions(), "external core stop: pid=" + std::to_string(leftover)), 1);
  EXPECT_TRUE(wait_status(m, CoreStatus::State::Running));
}

// A geo file that cannot be replaced because an engine holds it: only this data directory's
// engines are stopped, the one its descriptor names and one of ours that holds the file, each once
// its identity is proven; an engine of the same executable that runs elsewhere on the machine
// (another user's or another data directory's) is left running.
TEST_F(Lifecycle, AGeoFileInUseStopsOnlyThisDataDirectorysEngines) {
  const fs::path geo = runtime() / "geoip.metadb";
  write_file(geo, std::string(4096, 'g'), 0600);
  const pid_t bystander = launch_engine(engine, home.root() / "elsewhere", mihomo_config(free_port()));
  const pid_t holder =
      launch_engine(engine, home.root() / "holder", mihomo_config(free_port()), {"STANDIN_MAP_FILE=" + geo.string()});
  const pid_t named = launch_engine(engine, home.root() / "named", mihomo_config(free_port()));
  const auto maps_geo = [&] {
    return read_text("/proc/" + std::to_string(holder) + "/maps").find(geo.string()) != std::string::npos;
  };
  ASSERT_TRUE(wait_until([&] { return maps_geo() && running(bystander) && running(named); }, 10s));
  const auto identity = velmoran::platform::process_identity(named);
  ASSERT_TRUE(identity);
  write_file(descriptor_path(runtime()),
             descriptor_text(CoreDescriptor{free_port(), "s", static_cast<std::uint32_t>(named), engine, std::nullopt,
                                            identity->start_ticks}),
             0600);

  EXPECT_EQ(kill_leftover_cores(engine, runtime(), geo, std::nullopt, clock), 2u);
  EXPECT_FALSE(running(holder));
  EXPECT_FALSE(running(named));
  EXPECT_TRUE(running(bystander));
  EXPECT_EQ(count_lines_with(decisions(), "external core stop: pid=" + std::to_string(bystander)), 0)
      << read_text(decisions());
}

// A foreign program holds the port: it is reported, and an engine of the same executable that runs
// elsewhere on the machine (another user's or another data directory's, not on this port) is left
// running.
TEST_F(Lifecycle, AMixedPortHeldByAForeignProgramIsReportedWithItsHolder) {
  // Launched first, so that it does not inherit the holder's socket.
  const auto elsewhere_port = free_port();
  const pid_t bystander = launch_engine(engine, home.root() / "elsewhere", mihomo_config(elsewhere_port));
  ASSERT_TRUE(wait_until([&] { return !port_bind_test(ipv4_address("127.0.0.1", elsewhere_port)); }, 10s));
  std::uint16_t mixed = 0;
  const int holder = listen_loopback(mixed);
  auto m = new_manager();
  auto r = with_jumps([&] { return start(m, mixed); });
  ::close(holder);
  EXPECT_TRUE(running(bystander));
  EXPECT_EQ(count_lines_with(decisions(), "external core stop: pid=" + std::to_string(bystander)), 0)
      << read_text(decisions());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "portUnavailable");
  EXPECT_EQ(r.error().port, mixed);
  EXPECT_TRUE(localized(r.error().message)
                  .starts_with("Mixed port " + std::to_string(mixed) + " cannot bind (Address already in use). "))
      << localized(r.error().message);
  EXPECT_NE(localized(r.error().message).find("Occupied by pid=" + std::to_string(::getpid()) + " ("),
            std::string::npos)
      << localized(r.error().message);
  EXPECT_TRUE(
      localized(r.error().message).ends_with("If this persists, change the mixed port or quit the app using it"));
  EXPECT_EQ(core_manager_status(*m), CoreStatus::crashed(localized(r.error().message)));
}

TEST_F(Lifecycle, TheEngineOfAnEarlierRunNamedByTheDescriptorIsStoppedFirst) {
  const auto ctl = free_port();
  const std::string config =
      mihomo_config(free_port()) + "external-controller: 127.0.0.1:" + std::to_string(ctl) + "\nsecret: old-secret\n";
  const pid_t earlier = launch_engine(engine, home.root() / "earlier", config);
  ASSERT_TRUE(wait_until(
      [&] {
        return probe_status("http://127.0.0.1:" + std::to_string(ctl) + "/version", "old-secret", 1s, clock) == 200;
      },
      10s));
  fs::create_directories(runtime());
  write_file(descriptor_path(runtime()),
             descriptor_text({ctl, "old-secret", static_cast<std::uint32_t>(earlier), engine, std::nullopt}), 0600);
  auto m = new_manager();
  ASSERT_TRUE(start(m, free_port()));
  EXPECT_FALSE(running(earlier));
  EXPECT_EQ(count_lines_with(decisions(), "external core stop: pid=" + std::to_string(earlier) + " outcome=Terminated"),
            1);
  ASSERT_TRUE(wait_status(m, CoreStatus::State::Running));
  EXPECT_NE(read_core_descriptor(runtime())->pid, static_cast<std::uint32_t>(earlier));
}

TEST_F(Lifecycle, SpawnFailuresCrashWithTheirStep) {
  auto m = new_manager();
  fs::create_directories(runtime());
  // The log is a link: the open refuses it.
  write_file(home.root() / "elsewhere.log", "");
  fs::create_symlink(home.root() / "elsewhere.log", runtime() / "core-stdio.log");
  ASSERT_TRUE(start(m, free_port()));
  const CoreStatus s = core_manager_status(*m);
  EXPECT_EQ(s.state, CoreStatus::State::Crashed);
  EXPECT_TRUE(s.message.starts_with("open core log: ")) << s.message;
  EXPECT_FALSE(core_run_state(*m));
  // No executable at all.
  auto missing = new_manager(data_dir() / "binaries" / "sing-box");
  auto r = start(missing, free_port());
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error().message), "core binary not found: " + (data_dir() / "binaries" / "sing-box").string());
}

TEST_F(Lifecycle, TheDecisionLogNamesTheConfigurationByLengthAndDigestNotByItsText) {
  auto m = new_manager();
  const auto mixed = free_port();
  const std::string with_password = "mixed-port: " + std::to_string(mixed) +
                                    "\nmode: rule\nproxies:\n  - {name: a, type: ss, server: a.example, port: 1, "
                                    "cipher: aes-128-gcm, password: hunter2}\n"
                                    "rules:\n  - MATCH,DIRECT\n";
  ASSERT_TRUE(start_core(m, with_password, settings(mixed)));
  ASSERT_TRUE(wait_status(m, CoreStatus::State::Running));
  const std::string log = read_text(decisions());
  const std::string config = read_text(runtime() / "config.yaml");
  ASSERT_NE(config.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find(controller_endpoint_snapshot(m)->secret), std::string::npos);
  EXPECT_NE(log.find("cfg_len=" + std::to_string(config.size()) + " cfg_sha256=" + sha256_hex(config)),
            std::string::npos);
}

}  // namespace
