#pragma once
// The status menu at work in the application: its node state behind the tray lock, the menu
// rebuild and its delivery (to the helper process's command channel, else to the status item in
// this process on the main thread), the reload of the engine's proxy groups into the node
// section, the menu's latency test, the handling of the item's events and the dispatch of its
// clicks. It reads the stored document, takes the configuration-change lock and publishes its
// notices through the state services; what else it needs of the rest of the application comes
// through four small interfaces by role (reads, the engine, the window, the switches' work), which the
// composition root answers.
//
// Pieces of their own: the link to the helper process (helper_link.h) and the latency test's
// queue, workers and deadline (latency_run.h).
//
// Threads: loaders, per-click actions, the baseline check and the helper link's two run in a scope
// of the menu's own in the thread group of the context; the latency test's threads are a fixed few,
// started with the first test. Every wait goes through its clock. Lock order: the
// configuration-change lock (taken without waiting, by a baseline check about to publish) before
// the tray lock; the tray lock before anything the interfaces take inside it (only the latency
// test's end, which asks whether the same engine still runs and resolves notices); their other
// calls and the store's reads are never made under it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/bridge/proxies.h"
#include "app/language/result.h"
#include "app/platform/clock/clock.h"
#include "app/platform/shell/shell.h"
#include "app/platform/shell/status_item_process.h"
#include "app/platform/tasks/thread_group.h"
#include "app/platform/tasks/thread_scope.h"
#include "app/state/config_change.h"
#include "app/state/events.h"
#include "app/state/store_service.h"
#include "app/tray/builder.h"
#include "app/tray/helper_link.h"
#include "app/tray/latency_run.h"
#include "app/tray/node_section.h"
#include "app/tray/protocol.h"
#include "app/tray/status_item.h"
#include "core/notices/publish.h"

namespace velmoran::app::tray {

// The outcome of one delay request.
// Whether an engine process runs and its process id.
struct EngineIdentity {
  bool known = false;
  std::uint32_t pid = 0;
};

// The baseline reachability check after a latency test whose every node timed out: whether to
// check now (not while a configuration change or the exit is under way, nor once the engine of the
// test has stopped or been replaced), and whether the TUN setting is on. The menu decides it from
// what it reads.
enum class BaselineGate { Skip, TunOn, Probe };
enum class BaselineResult { Reachable, Unreachable, TunActive };

// The two direct probes of the check, in order: a connectivity-check address of a mainland-China
// provider, then the home page of a large mainland-China site (asked only when the first gave no
// answer). One table, which development runs point at loopback servers.
struct BaselineProbeUrls {
  std::string first = "https://connectivitycheck.platform.hicloud.com/generate_204";
  std::string second = "https://www.baidu.com/";
};
BaselineProbeUrls baseline_probe_urls();
void set_baseline_probe_urls(BaselineProbeUrls urls);
// The notice a check publishes: its kind and code say the result; it offers the diagnostics.
core::notices::Notice baseline_notice(BaselineResult result);
// A check publishes at most one notice in this long.
inline constexpr std::chrono::seconds kBaselineSpacing{600};

// What the menu reads beyond the stored document: what it shows and what runs (each under its own
// lock, never under the tray lock).
class StatusMenuReads {
 public:
  virtual ~StatusMenuReads() = default;
  // Everything of a build but the node section.
  virtual MenuInputs menu_inputs() = 0;
  virtual bool engine_running() = 0;
  virtual EngineIdentity engine_identity() = 0;
  virtual bool controller_available() = 0;
  // Whether the system proxy is on, and the engine's status in its debug form ("Running",
  // "Crashed(\"…\")"): what the proxy switch saw before it acts.
  virtual bool system_proxy_enabled() = 0;
  virtual std::string engine_status_text() = 0;
};

// The menu's requests: to the running engine and its controller, and the baseline check's direct
// probes.
class StatusMenuEngine {
 public:
  virtual ~StatusMenuEngine() = default;
  // The engine of a test still runs unchanged, the application is not exiting and no
  // configuration change is under way.
  virtual bool same_core_still_running(const EngineIdentity& expected) = 0;
  // The running engine's groups in the order of the active profile's declaration, the undeclared
  // ones (sing-box, share-link and override-made groups) after them, "GLOBAL" last; each member
  // node once, in the table the groups refer to.
  [[nodiscard]] virtual Result<bridge::ProxyGroups> load_groups() = 0;
  // One delay request for a member through the running engine's controller (the controller class
  // when there is none).
  virtual bridge::NodeDelayOutcome probe_node(const std::string& node, const std::string& url,
                                              std::chrono::milliseconds limit) = 0;
  // One HEAD request straight to the address, past every proxy (the system's and the engine's),
  // within 5 s: true when any HTTP answer came, whatever its status.
  virtual bool probe_direct(const std::string& url) = 0;
  // Selects a member of a group of the running engine.
  [[nodiscard]] virtual Result<> select_node(const std::string& group, const std::string& node) = 0;
  // The speed title's feed starts again (after the status item came back into this process).
  virtual void restart_speed_feed() = 0;
};

// The main window and the exit, as the menu asks for them (on the main thread, but the light quit).
class StatusMenuWindow {
 public:
  virtual ~StatusMenuWindow() = default;
  virtual void present_main_window(std::optional<std::string> page) = 0;
  // Clears the lightweight flag and asks for the full exit.
  virtual void quit() = 0;
  // Lightweight mode (the main window and its web process go; engine, proxy and menu stay).
  virtual void enter_lightweight_mode() = 0;
  virtual void quit_lightly() = 0;
};

// The work of the menu's switches, which other subsystems do; the menu runs each click on a thread
// of its own and publishes the click's notices around it.
class StatusMenuActions {
 public:
  virtual ~StatusMenuActions() = default;
  // One mode switch (shared with the mode command).
  [[nodiscard]] virtual Result<> set_mode(const std::string& mode) = 0;
  // The system-proxy switch: off when on, on for the mixed port when off (the engine started first).
  // Fails with `texts::state_not_ready` while the takeover is not there yet.
  [[nodiscard]] virtual Result<> toggle_system_proxy() = 0;
  // The system proxy's status to the pages.
  virtual void emit_system_proxy_status() = 0;
  // The switch's result notice under the source, worded by the takeover (a missing engine offers
  // the settings, any other failure the diagnostics).
  virtual void publish_system_proxy_result(const std::string& source, const Result<>& result) = 0;
  // One line of the engine's decision log.
  virtual void log_decision(const std::string& line) = 0;
  // The TUN switch, which publishes its own notices.
  virtual void set_tun(bool on) = 0;
  // Copies the terminal proxy command for the configured mixed port: none, or why not.
  virtual std::optional<std::string> copy_terminal_proxy_command() = 0;
  // Makes the profile the active one. Fails with `texts::state_not_ready` while the profiles are
  // not there yet.
  [[nodiscard]] virtual Result<> switch_profile(const std::string& id) = 0;
  virtual void resolve_notices(std::string_view source) = 0;
};

// The result notice of a menu action: a success of the code and source, or an error that carries
// the failure and offers the diagnostics.
core::notices::Notice action_result_notice(std::string source, std::string code, std::optional<std::string> failure);

// The notice of a node selection from the menu that failed (source "tray-node", the single action
// diagnostics), worded in the message language of now.
core::notices::Notice node_failure_notice(const core::Message& failure);

class StatusMenu {
 public:
  struct Context {
    platform::MainThread& main;
    platform::Clock& clock;
    platform::ThreadGroup& threads;
    // The stored document (the UI language, the engine kind), the configuration change (whose lock
    // a baseline check takes without waiting before it publishes) and the notices.
    const state::StoreService& store;
    state::ConfigChangeService& changes;
    state::Events& events;
    StatusMenuReads& reads;
    StatusMenuEngine& engine;
    StatusMenuWindow& window;
    StatusMenuActions& actions;
    // Makes the status item of this process (main thread); none when the desktop has none. The
    // failure carries the desktop's own words.
    std::function<Result<std::unique_ptr<platform::StatusItem>>()> make_item;
  };
  explicit StatusMenu(Context ctx);
  ~StatusMenu();
  StatusMenu(const StatusMenu&) = delete;
  StatusMenu& operator=(const StatusMenu&) = delete;

  // ---- where the status item lives
  // Starts the helper process (`program` with the helper switch) and links it; without a program,
  // or when it cannot be started, installs the status item in this process. Main thread. The
  // error: the status item could not be installed in this process.
  [[nodiscard]] Result<> install(const std::optional<std::filesystem::path>& helper_program);
  // Installs the status item in this process (main thread).
  [[nodiscard]] Result<> install_native_item();
  // The helper has ended: the status item comes back into this process (main thread).
  void restore_native_item();
  // The helper's process id while one is linked.
  std::optional<int> helper_pid();

  // ---- the menu
  void refresh_tray_menu();
  void run_tray_update_on_main(Command command);
  // The speed title goes out only when its text differs from the last one that reached the same
  // status item (the helper's or this process's): a title that did not change costs no command,
  // no helper line and no main-thread wake-up. A status item that is new (a helper started, the
  // item back in this process) gets the next title whatever it is.
  void show_speed(const std::string& title);
  // Speed titles handed on so far (a figure for tests and benchmarks).
  std::uint64_t speed_sends() const { return speed_sends_.load(); }
  // The node section in this process's language, built under the tray lock.
  TrayMenuData load_tray_menu_data();
  // Delivers node rows; true when they reached the helper or the in-process menu.
  bool push_tray_node_rows(const std::string& title, const std::vector<TrayNodeRow>& rows, bool testing);
  void push_tray_node_section(bool testing);

  // ---- the node state
  // A change of what the engine runs: the state is emptied and reloaded, the menu rebuilt.
  void configuration_changed();
  void spawn_proxy_groups_refresh(bool nodes_only);
  // A group's selection changed in the running engine (from the window or from the menu): the
  // node rows follow it.
  void selection_changed();
  void start_tray_delay_test();
  // The baseline reachability check on a thread of its own, for the generation the ending test left
  // and the engine that ran when it started.
  void spawn_baseline_check(std::uint64_t generation, EngineIdentity expected);
  TrayNodeState node_state();
  // Runs `edit` under the tray lock (tests and the latency test's helpers).
  void with_node_state(const std::function<void(TrayNodeState&)>& edit);

  // ---- events and clicks (main thread)
  void tray_event_handler(const TrayEvent& event);
  void dispatch_tray_action(const std::string& id);

  // The in-process delegate (main thread; none while a helper shows the item).
  StatusMenuDelegate* delegate() { return delegate_.get(); }
  platform::StatusItem* item() { return item_.get(); }
  // Node-row deliveries made so far (a figure for tests and benchmarks).
  std::uint64_t node_pushes() const { return node_pushes_.load(); }
  // The menu's threads running now, the latency test's apart (a figure for tests).
  std::size_t threads_running() const { return scope_.running(); }
  // The latency test's threads started so far (a figure for tests).
  std::size_t latency_threads() const { return latency_.threads(); }

 private:
  // A loader on a thread of its own; `done` runs once it has ended (at once when none starts).
  void spawn_loader(bool nodes_only, std::function<void()> done);
  void run_proxy_groups_loader(std::uint64_t epoch, bool nodes_only);
  // The latency test of token `token`, for the engine that ran at its start.
  LatencyRun::Test delay_test(std::uint64_t token, EngineIdentity expected, Instant start);
  void run_baseline_check(std::uint64_t generation, EngineIdentity expected);
  // Whether the baseline check may run now for the engine of the test: not while a configuration
  // change or the exit is under way, nor once that engine has stopped or been replaced.
  BaselineGate baseline_gate(const EngineIdentity& expected);
  // The switches' thread bodies, each with its notices.
  void switch_mode(const std::string& mode);
  void toggle_system_proxy();
  void toggle_tun();
  void copy_terminal_proxy_command();
  void switch_profile(const std::string& id);
  bool apply_node_rows_here(const std::string& title, const std::vector<TrayNodeRow>& rows, bool testing);
  // Hands `command` to the helper; a menu's or node rows' nodes are kept as what the helper has.
  bool send_to_helper(const std::shared_ptr<HelperLink>& helper, Command command);
  bool spawn(std::function<void(std::stop_token)> body);

  Context ctx_;
  std::mutex tray_mu_;
  TrayNodeState nodes_;
  // Set on the main thread once the helper runs; read by the feeds' and the loader's threads.
  std::atomic<std::shared_ptr<HelperLink>> helper_;
  // Main thread only.
  std::unique_ptr<platform::StatusItem> item_;
  std::unique_ptr<StatusMenuDelegate> delegate_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::atomic<std::uint64_t> node_pushes_{0};
  // The node rows the helper was last given (by a menu, whole rows or changes) and which helper:
  // the next rows for the same helper travel as the rows that changed. Behind their own lock, held
  // while a command is handed on, so that the helper gets changes in the order they were made.
  std::mutex nodes_sent_mu_;
  std::weak_ptr<HelperLink> nodes_sent_to_;
  std::optional<TrayMenuData> nodes_sent_;
  // The status item of this process: a new one each install (counted), so that a title sent to an
  // earlier item or to the helper is not taken as shown by it.
  std::atomic<std::uint64_t> native_items_{0};
  // The last speed title handed on and where it went (the helper's link, or the in-process item
  // by its count); behind its own lock, held while it is handed on so that titles keep their order.
  std::mutex speed_mu_;
  std::optional<std::string> speed_sent_;
  std::weak_ptr<HelperLink> speed_helper_;   // set when it went to the helper
  std::optional<std::uint64_t> speed_item_;  // set when it went to the item of this process
  std::atomic<std::uint64_t> speed_sends_{0};
  // The baseline check: one at a time (a second one stops at once), and when it last published.
  std::mutex baseline_single_flight_;
  std::optional<Instant> baseline_published_;  // under baseline_single_flight_
  LatencyRun latency_;
  platform::ThreadScope scope_{ctx_.threads};  // last: its threads use everything above
};

// The status-menu helper process's life: its status item on the loop's main thread, the command
// lines of standard input applied there, the item's events written as lines to standard output.
// Answers the exit status: 0 when the input ended or an event could not be written, 1 when the
// status item could not be made.
int run_status_menu_helper(platform::StatusItemProcess& process);

// The status-menu helper process: shows `item` on the main thread that `main` runs, applies the
// command lines of its standard input there and writes the item's events as lines to its standard
// output. Returns when the input ends (or a write fails); the caller ends the loop and the process
// with status 0.
void run_helper_stdin_loop(platform::MainThread& main, std::function<void(Command)> apply);
// Writes one event line to standard output and flushes; false when that failed.
bool write_tray_event(const TrayEvent& event);

}  // namespace velmoran::app::tray
