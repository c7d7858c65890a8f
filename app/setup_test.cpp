// test-label: shell
#include "app/setup.h"

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/app_state.h"
#include "app/data/instance_lock.h"
#include "app/data/log_prune.h"
#include "app/engine/link/link.h"
#include "app/engine/manager.h"
#include "app/network/sysproxy/controller.h"
#include "app/language/message_language.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/wiring.h"
#include "app/data/test_home.h"
#include "core/notices/notice_store.h"
#include "core/store/store_schema.h"

using namespace velmoran::app;
using namespace velmoran::app::test_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// An auto-advancing clock that runs an action once a given number of sleeps has passed.
class CountingClock final : public velmoran::platform::Clock {
 public:
  // Time is only the sum of the sleeps so far and starts at zero, so after a start this reads as
  // the total time that start spent waiting.
  Duration monotonic() override { return now_; }
  std::chrono::system_clock::time_point wall() override { return std::chrono::system_clock::time_point(now_); }
  // Returns at once instead of blocking. The action runs inside the sleep, on the caller's thread
  // and after the time has moved, so whatever it releases is free when the waiting code tries
  // again.
  void sleep_for(Duration d, std::stop_token = {}) override {
    now_ += d;
    if (++sleeps == act_after && action) action();
  }
  int sleeps = 0;
  // The count is 1 at the first comparison and only grows, so -1 never matches and the action
  // stays off until a test sets a number.
  int act_after = -1;
  std::function<void()> action;

 private:
  Duration now_{0};
};

// A final newline adds no empty last element, and empty text gives an empty vector, so results can
// be compared with exact lists.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A store file holding the default document with the given change.
std::string store_text(const std::function<void(velmoran::core::StoreSchema&)>& change) {
  auto schema = velmoran::core::default_store_schema();
  change(schema);
  return *velmoran::core::serialize_store_pretty(schema);
}

// An flock belongs to the open file description, not to the process, so a lock taken here
// conflicts with a later open of the same file in this very process. That lets a test play the
// other instance. LOCK_NB turns a lock already held into a failed expectation instead of a hang.
// The caller owns the descriptor, and closing it releases the lock.
int hold_flock(const fs::path& p) {
  int fd = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  return fd;
}

// Gives each test its own home, clock and shell. Members are destroyed in reverse order, so the
// shell goes first, while the clock and the directory that a start was given still exist.
class SetupTest : public ::testing::Test {
 protected:
  // The message language is process-wide and a start sets it from the store. Without the reset, a
  // test that reads English would change the text expected by tests whose start fails before the
  // store is loaded.
  void TearDown() override { set_message_language("zh"); }
  fs::path d() const { return home_.data_dir(); }
  Result<void> setup() {
    SetupOptions o;
    o.clock = &clock_;
    o.data_dir = d();
    o.start_background = false;
    return setup_app(shell_, o);
  }
  TempHome home_;
  CountingClock clock_;
  velmoran::platform::HeadlessShell shell_;
};

TEST_F(SetupTest, FreshStartPreparesThePrivateDirectoryAndRegistersTheState) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(setup());
  testing::internal::GetCapturedStderr();
  // The file holds the bare decimal pid, with no newline after it.
  EXPECT_EQ(read_file(d() / "app.pid"), std::to_string(getpid()));
  EXPECT_EQ(mode_of(d() / "app.pid"), 0600u);
  EXPECT_EQ(mode_of(d()), 0700u);
  EXPECT_EQ(mode_of(d() / "app.lock"), 0600u);
  AppState* state = app_state_lookup(shell_);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(engine::process_routing_mode().mode(), "rule");
  EXPECT_EQ(state->phase.exit_phase(), state::ExitPhase::Running);
  EXPECT_EQ(state->data_dir, d());
  EXPECT_NE(shell_.state<velmoran::core::notices::Notifications>(), nullptr);
  // The instance lock is held by the state.
  EXPECT_FALSE(acquire_instance_lock(d()));
  // The core guard agent was booted out through launchctl.
  EXPECT_EQ(lines_of(read_file(home_.root() / ".velmoran-standins/launchctl.calls")),
            (std::vector<std::string>{
                json({"bootout", "gui/" + std::to_string(getuid()) + "/com.norvale.velmoran.kernel-guard"}).dump()}));
}

TEST_F(SetupTest, CleansTightensTrimsAndPublishesTheGuardResult) {
  write_file(d() / "kernel-guard-session.json", "{}");
  write_file(d() / "node-quality.json", "{}");
  write_file(home_.root() / "Library/LaunchAgents/com.norvale.velmoran.kernel-guard.plist", "<plist/>");
  const std::string store = store_text([](auto& s) { s.ui.lang = "en"; });
  write_file(d() / "store.json", store, 0644);
  write_file(d() / "runtime/config.yaml", "mixed-port: 7890\n", 0644);
  write_file(d() / "logs/2024-01-01.log", "x", 0640);
  // 300000 bytes is above the 262144 that are kept, so the cut must drop 37856 bytes.
  write_file(d() / "webview.log", std::string(300000, 'w'), 0644);
  write_file(d() / "panic.log", std::string(300000, 'p'), 0644);
  // Blank lines after the JSON are accepted: the result is published and its file removed. Other
  // text after the object makes the start leave the file alone, as a later test shows.
  write_file(d() / "kernel-guard-result.json", R"({"kind":"warning","code":"guard.restored","id":"g1"})"
                                               "\n\n  \n");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(setup());
  testing::internal::GetCapturedStderr();

  for (const char* gone : {"kernel-guard-session.json", "node-quality.json", "kernel-guard-result.json"})
    EXPECT_FALSE(fs::exists(d() / gone)) << gone;
  EXPECT_FALSE(fs::exists(home_.root() / "Library/LaunchAgents/com.norvale.velmoran.kernel-guard.plist"));

  // The part up to the first space differs from run to run and is dropped. A line without a space
  // would be kept whole, since npos + 1 wraps to 0.
  std::vector<std::string> logged;
  for (const auto& l : lines_of(read_file(d() / "runtime/core-decision.log")))
    logged.push_back(l.substr(l.find(' ') + 1));
  // The exact list also shows the order of the steps. The session and node-quality files have no
  // line because they are gone before the permission pass, while the guard result has one, so it
  // is consumed only after that pass.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "permissions: tightened kernel-guard-result.json 0o644 -> 0600",
                        "permissions: tightened logs/2024-01-01.log 0o640 -> 0600",
                        "permissions: tightened panic.log 0o644 -> 0600",
                        "permissions: tightened runtime/config.yaml 0o644 -> 0600",
                        "permissions: tightened store.json 0o644 -> 0600",
                        "permissions: tightened webview.log 0o644 -> 0600",
                    }));
  EXPECT_EQ(read_file(d() / "webview.log").size(), 262144u);
  EXPECT_EQ(read_file(d() / "panic.log").size(), 262144u);
  EXPECT_EQ(mode_of(d() / "panic.log"), 0600u);

  auto* center = shell_.state<velmoran::core::notices::Notifications>();
  ASSERT_EQ(center->notices.size(), 1u);
  EXPECT_EQ(center->notices[0].code, "guard.restored");
  EXPECT_EQ(message_language(), velmoran::core::Language::English);
  // The store was read, not rewritten.
  EXPECT_EQ(read_file(d() / "store.json"), store);
}

// The decision log is cut to its tail at start like the application's other logs.
TEST_F(SetupTest, TheDecisionLogIsCutToItsTail) {
  // The first line is a marker that occurs once. With 22 bytes for it and 18 for each filler line
  // the text ends at 300010 bytes, so keeping the last 262144 drops 37866 bytes, far past the
  // marker.
  std::string old = "1 the oldest decision\n";
  while (old.size() < 300000) old += "1 an old decision\n";
  write_file(d() / "runtime/core-decision.log", old);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(setup());
  testing::internal::GetCapturedStderr();
  const std::string kept = read_file(d() / "runtime/core-decision.log");
  EXPECT_EQ(kept.find("the oldest decision"), std::string::npos);
  EXPECT_LT(kept.size(), old.size());
  // A lower bound rather than an exact size, because the start writes its own decisions, such as
  // tightened permissions, to this same log.
  EXPECT_GE(kept.size(), 262144u);
}

// A page that reloads (or whose window goes) can no longer unsubscribe: the window-event hook that
// setup installs drops what that window's page subscribed, and leaves the other windows' alone.
TEST_F(SetupTest, AReplacedPageLosesItsStreamSubscriptions) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(setup());
  testing::internal::GetCapturedStderr();
  // The options named no wiring, so this is the one that setup registered with the shell itself.
  auto* link = shell_.state<Wiring>()->link();
  ASSERT_NE(link, nullptr);
  (void)link->streams().subscribe_traffic("ui:main", std::string("main"));
  (void)link->streams().subscribe_traffic("ui:notices", std::string("notifications"));
  // Asks the link again at each call, so the same lambda shows the count before and after each
  // window event.
  auto subscribers = [&] { return static_cast<unsigned>(link->streams().subscriber_count("traffic")); };
  ASSERT_EQ(subscribers(), 2u);
  shell_.deliver_window_event("main", velmoran::platform::WindowEvent::Kind::PageReplaced);
  EXPECT_EQ(subscribers(), 1u);
  shell_.deliver_window_event("notifications", velmoran::platform::WindowEvent::Kind::Destroyed);
  EXPECT_EQ(subscribers(), 0u);
}

// The window exists before the start here, so the close rule must also hold for windows that setup
// did not create. After the close the window can still be looked up and is merely not visible.
TEST_F(SetupTest, ClosingTheMainWindowOnlyHidesItOnceSetupRan) {
  velmoran::platform::WindowSpec main;
  main.label = "main";
  ASSERT_TRUE(shell_.create_window(main));
  ASSERT_TRUE(setup());
  EXPECT_TRUE(shell_.request_close("main"));
  EXPECT_FALSE(shell_.window("main")->visible);
}

TEST_F(SetupTest, GuardResultWithTrailingTextStaysForTheNextStart) {
  // The object itself is valid JSON; only the word after it spoils the file. It must then stay
  // byte for byte, with no notice published from the part that could be read.
  const std::string text = R"({"kind":"warning","code":"guard.restored"} trailing)";
  write_file(d() / "kernel-guard-result.json", text);
  ASSERT_TRUE(setup());
  EXPECT_EQ(read_file(d() / "kernel-guard-result.json"), text);
  EXPECT_TRUE(shell_.state<velmoran::core::notices::Notifications>()->notices.empty());
}

TEST_F(SetupTest, AFileInThePlaceOfTheSnapshotFolderIsMovedAsideWithANotice) {
  write_file(d() / "store.json", store_text([](auto& s) { s.ui.lang = "en"; }), 0600);
  write_file(d() / "snapshots", "stray");
  ASSERT_TRUE(setup());
  auto* center = shell_.state<velmoran::core::notices::Notifications>();
  ASSERT_EQ(center->notices.size(), 1u);
  const auto& n = center->notices[0];
  EXPECT_EQ(n.kind, velmoran::core::notices::NoticeKind::Warning);
  EXPECT_EQ(n.code, "store.snapshotsMovedAside");
  EXPECT_EQ(n.title, "Snapshot folder repaired");
  // The new name is picked during the start, so the test takes it from the path in the details
  // instead of predicting it.
  const std::string name = fs::path(n.details).filename().string();
  EXPECT_EQ(n.description, "An entry named snapshots in the data folder was not a folder; it was kept as " + name +
                               " so that the configuration can be saved");
  EXPECT_EQ(fs::path(n.details).parent_path(), d());
  EXPECT_EQ(read_file(n.details), "stray");
  // The start only moves the stray entry away; the folder itself appears with the save further
  // down.
  EXPECT_FALSE(fs::exists(d() / "snapshots"));

  // One that appears while the application runs is moved aside by the next save, with the same
  // notice (the center merges the repeat into the first, now naming the second entry).
  const std::string first = n.details;
  // The name is free again after the first move, so a second stray file can take it. The earlier
  // path was copied into a string because the merge rewrites the details of the notice.
  write_file(d() / "snapshots", "stray again");
  auto* state = app_state_lookup(shell_);
  // The change itself does not matter: a commit that alters the document makes the store save, and
  // the save needs the snapshots folder.
  ASSERT_TRUE(state->store->commit([](velmoran::core::StoreSchema& s) -> Result<> {
    s.ui.theme = "dark";
    return {};
  }));
  ASSERT_EQ(center->notices.size(), 1u);
  // Taken afresh instead of through the earlier reference, which need not survive a change to the
  // list of notices.
  const auto& later = center->notices[0];
  EXPECT_EQ(later.code, "store.snapshotsMovedAside");
  EXPECT_EQ(later.title, "Snapshot folder repaired");
  EXPECT_EQ(later.count, 2u);
  // The second entry gets a name of its own, so the first one kept is not overwritten; both
  // contents are read back below.
  EXPECT_NE(later.details, first);
  EXPECT_EQ(read_file(first), "stray");
  EXPECT_EQ(read_file(later.details), "stray again");
  EXPECT_EQ(later.description, "An entry named snapshots in the data folder was not a folder; it was kept as " +
                                   fs::path(later.details).filename().string() +
                                   " so that the configuration can be saved");
  EXPECT_TRUE(fs::is_directory(d() / "snapshots"));
}

// A write killed halfway leaves its temporary file; in the engine's folder it is a copy of the
// configuration, every password and the controller secret in it. Only a live writer's file stays.
TEST_F(SetupTest, TemporaryFilesOfKilledWritesLeaveTheEnginesFolder) {
  // A child that exits at once and is reaped yields a pid that no longer names a process. It
  // leaves through _exit so that it does not run the exit handlers or flush the buffers it
  // inherited from the test process.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  // Until it is reaped the child is a zombie, and its pid still counts as existing for a probe
  // such as kill(pid, 0).
  waitpid(gone, nullptr, 0);
  // The writer's pid follows the target's name: config.yaml written by process 4242 gives
  // .config.yaml.4242.1.1.tmp.
  auto temp = [](const char* target, pid_t pid) { return fmt::format(".{}.{}.1.1.tmp", target, pid); };
  const fs::path runtime = d() / "runtime";
  write_file(runtime / temp("config.yaml", gone), "secret: s3cret\n", 0600);
  write_file(runtime / temp("core-descriptor.json", gone), "{}", 0600);
  // Same target as the first file but with the pid of this running process, so only the state of
  // the writer tells the two apart.
  write_file(runtime / temp("config.yaml", getpid()), "being written", 0600);
  ASSERT_TRUE(setup());
  EXPECT_FALSE(fs::exists(runtime / temp("config.yaml", gone)));
  EXPECT_FALSE(fs::exists(runtime / temp("core-descriptor.json", gone)));
  EXPECT_TRUE(fs::exists(runtime / temp("config.yaml", getpid())));
}

TEST_F(SetupTest, StaleTunFlagIsClearedAndSavedWithoutLosingOtherFields) {
  write_file(d() / "store.json", store_text([](auto& s) {
               s.engine.tun_enable = true;
               // A second value that differs from the flag under test shows that saving the
               // cleared flag keeps the rest of the document.
               s.engine.mixed_port = 7000;
             }),
             0600);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(setup());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cleared stale TUN flag: no running core was adopted\n"),
            std::string::npos);
  // Parsed from the file and not taken from the state, since the cleared flag has to reach the
  // disk.
  auto saved = json::parse(read_file(d() / "store.json"));
  EXPECT_EQ(saved["engine"]["tun_enable"], false);
  EXPECT_EQ(saved["engine"]["mixed_port"], 7000);
}

TEST_F(SetupTest, UnreadableStorePublishesTheRecoveryNotice) {
  // Neither valid JSON nor backed by a snapshot, so the defaults are the only source left.
  write_file(d() / "store.json", "{broken", 0600);
  ASSERT_TRUE(setup());
  auto* center = shell_.state<velmoran::core::notices::Notifications>();
  ASSERT_EQ(center->notices.size(), 1u);
  const auto& n = center->notices[0];
  EXPECT_EQ(n.kind, velmoran::core::notices::NoticeKind::Warning);
  EXPECT_EQ(n.code, "store.recovered");
  EXPECT_EQ(n.source, "store-recovery");
  EXPECT_EQ(n.title_key, "store.recovered");
  // The defaults speak English, and the notice is built after the language is set.
  EXPECT_EQ(n.description, "Primary file unavailable and no snapshot could be used; started with defaults");
  ASSERT_TRUE(n.details.starts_with("source=default\nquarantined=" + (d() / "store.json.corrupt-").string()))
      << n.details;
  // 12 is the length of "quarantined=". The path is the last thing in the details, so the rest of
  // the string is the whole path.
  const auto quarantined = n.details.substr(n.details.find("quarantined=") + 12);
  EXPECT_EQ(read_file(quarantined), "{broken");
}

TEST_F(SetupTest, BusyInstanceWithoutGuardRecoveryFailsAtOnce) {
  fs::create_directories(d());
  // Must stay alive until the start has returned: the object holds the lock, and its release would
  // let the start succeed.
  auto other = acquire_instance_lock(d());
  ASSERT_TRUE(other);
  auto r = setup();
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "另一个 Velmoran 实例正在运行或启动");
  // Nobody holds the guard recovery lock here, so there is nothing to wait for and the refusal
  // comes without a single sleep.
  EXPECT_EQ(clock_.sleeps, 0);
  EXPECT_EQ(app_state_lookup(shell_), nullptr);
  EXPECT_FALSE(fs::exists(d() / "app.pid"));
}

TEST_F(SetupTest, WaitsForAGuardRecoveryAndTakesTheLockOnceItEnds) {
  fs::create_directories(d());
  // Two locks make up this case: the instance lock blocks the start, and the recovery lock marks
  // the holder as a guard that will let go, which makes waiting worthwhile.
  int recovery = hold_flock(d() / "kernel-guard-recovery.lock");
  auto guard_lock = acquire_instance_lock(d());
  ASSERT_TRUE(guard_lock);
  clock_.act_after = 100;  // the guard lets go after 5 s
  // Both locks go within the same sleep, so the next attempt finds the instance lock free. No
  // synchronisation is needed because the start itself calls this through its clock.
  clock_.action = [&] {
    guard_lock->close();
    close(recovery);
  };
  ASSERT_TRUE(setup());
  // Exactly 100 shows that the lock is taken on the first attempt after the release, with no
  // further sleep.
  EXPECT_EQ(clock_.sleeps, 100);
  EXPECT_EQ(mode_of(d() / "kernel-guard-recovery.lock"), 0600u);
}

TEST_F(SetupTest, GivesUpAfterSixtySecondsOfGuardRecovery) {
  fs::create_directories(d());
  int recovery = hold_flock(d() / "kernel-guard-recovery.lock");
  auto guard_lock = acquire_instance_lock(d());
  ASSERT_TRUE(guard_lock);
  auto r = setup();
  close(recovery);
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "另一个 Velmoran 实例正在运行或启动");
  EXPECT_EQ(clock_.monotonic(), std::chrono::nanoseconds(60s));
  // 1200 sleeps over 60 s make 50 ms each, the same step by which 100 sleeps come to 5 s in the
  // test above.
  EXPECT_EQ(clock_.sleeps, 1200);
}

TEST_F(SetupTest, DataDirectoryThatIsAFileIsFatal) {
  write_file(d(), "not a directory");
  auto r = setup();
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "expected a directory");
}

// A start that fails after taking the instance lock lets it go: the next start is not refused as a
// second instance. Each case breaks a different step after the lock.
TEST_F(SetupTest, AFailedStartReleasesTheInstanceLock) {
  // Each case names the step it breaks, the change to the directory that breaks it and a part of
  // the message expected. A folder with something inside stands where a file is needed, so it can
  // be neither written nor simply replaced.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> break_step;
    const char* failure;
  } cases[] = {
      {"app.pid is a folder", [](const fs::path& dir) { fs::create_directories(dir / "app.pid" / "x"); },
       "Is a directory"},
      {"store is a folder", [](const fs::path& dir) { fs::create_directories(dir / "store.json" / "x"); },
       "open store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, including its lock file and the folder that broke the
    // step.
    fs::remove_all(d());
    fs::create_directories(d());
    c.break_step(d());
    velmoran::platform::HeadlessShell shell;
    SetupOptions o;
    o.clock = &clock_;
    o.data_dir = d();
    o.start_background = false;
    testing::internal::CaptureStderr();
    auto r = setup_app(shell, o);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_NE(localized(r.error()).find(c.failure), std::string::npos) << localized(r.error());
    EXPECT_EQ(app_state_lookup(shell), nullptr);
    // app.pid may name this process, which the instance check would refuse: the lock itself is probed.
    ::close(hold_flock(d() / "app.lock"));
  }
}

TEST_F(SetupTest, SecondRegistrationIsReleasedLockFirst) {
  ASSERT_TRUE(setup());
  AppState* first = app_state_lookup(shell_);
  // A directory of its own is needed because the first state already holds the instance lock of
  // the usual one.
  const fs::path other = home_.root() / "other";
  fs::create_directories(other);
  auto lock = acquire_instance_lock(other);
  ASSERT_TRUE(lock);
  // The supervisor goes after the instance lock: when it is released, app.lock must be free already.
  struct Probe {
    fs::path dir;
    bool* lock_was_free;
    // Takes the lock only as a temporary that is released at once, so the probe does not keep it
    // from the last check of the test.
    ~Probe() { *lock_was_free = acquire_instance_lock(dir).has_value(); }
  };
  bool lock_was_free = false;
  auto manager = engine::core_manager_new("", "");
  // The callback keeps the probe alive as long as the manager. The temporary Probe is destroyed
  // here too and writes false, as the lock is still held; the shared one writes last, when the
  // manager lets go of the callback. Sharing it keeps copies of the callback from probing on their
  // own.
  engine::set_core_status_callback(
      manager, [probe = std::make_shared<Probe>(Probe{other, &lock_was_free})](const engine::CoreStatus&) {});
  auto second = std::make_unique<AppState>(std::move(*lock), velmoran::core::Store(), std::move(manager),
                                           std::make_unique<sysproxy::SysproxyController>(""), other, &shell_);
  // The refused state is moved in and is already destroyed when the checks below run, which is
  // what fires the probe.
  EXPECT_FALSE(manage_app_state(shell_, std::move(second)));
  EXPECT_EQ(app_state_lookup(shell_), first);
  EXPECT_TRUE(lock_was_free);
  EXPECT_TRUE(acquire_instance_lock(other));
}

TEST_F(SetupTest, LogPruningRunsAtOnceAndThenEverySixHours) {
  write_file(d() / "store.json", store_text([](auto& s) { s.logs.retention_days = 1; }), 0600);
  ASSERT_TRUE(setup());
  const auto logs = d() / "logs";
  write_file(logs / "2025-03-09.log", "x");
  write_file(logs / "2025-03-10.log", "x");
  velmoran::platform::ManualClock clock(false);
  // Noon of 2025-03-10 in any time zone's reach of a day.
  clock.set_wall(std::chrono::sys_days(std::chrono::year(2025) / 3 / 10) + 12h);
  std::stop_source stop;
  // The loop as setup starts it: the stored retention, read from the application state.
  auto retention = [this]() -> std::optional<std::uint32_t> {
    AppState* state = app_state_lookup(shell_);
    if (!state) return std::nullopt;
    // Looked up on each call instead of captured once, so the value is the one stored at that
    // moment.
    return state->store->snapshot()->schema.logs.retention_days;
  };
  std::thread loop([&] { log_prune_loop(retention, logs, clock, stop.get_token()); });
  // A sleeping loop has finished its first pass. Without this wait the checks below would race
  // with the thread.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  // With one day of retention on 2025-03-10, that day's file stays and the one from the day before
  // goes.
  EXPECT_FALSE(fs::exists(logs / "2025-03-09.log"));
  EXPECT_TRUE(fs::exists(logs / "2025-03-10.log"));
  EXPECT_EQ(mode_of(logs / "2025-03-10.log"), 0600u);
  // One hour short of the six-hour interval, so no second pass is due.
  clock.advance(5h);
  EXPECT_TRUE(fs::exists(logs / "2025-03-10.log"));
  // The stop has to come before the clock moves. The advance leads to 18:00 on 2025-03-11, where
  // another pass would delete the file from 2025-03-10.
  stop.request_stop();
  clock.advance(1h + 24h);  // the next pass would be on 2025-03-11; the stop ends the loop first
  // Joined before the last check so that no pass can still be running, and before the clock and
  // the paths that the thread uses by reference go out of scope.
  loop.join();
  EXPECT_TRUE(fs::exists(logs / "2025-03-10.log"));
}

}  // namespace
