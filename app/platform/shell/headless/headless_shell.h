#pragma once
// The shell without a display: windows are records, IPC calls and run events are injected, emitted
// events, alerts and notifications are captured. With a trace file every action is also appended to
// it as one line, so that tests of the real executable can follow what the shell was asked to do.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "app/platform/shell/headless/fake_status_item.h"
#include "app/platform/shell/shell.h"
#include "app/platform/shell/status_item_process.h"

namespace velmoran::platform {

class HeadlessShell final : public Shell {
 public:
  struct WindowRecord {
    WindowSpec spec;
    bool visible = false;
    std::optional<Rgba> background;
    std::optional<Theme> theme;       // the system's theme as the window sees it
    std::optional<Theme> appearance;  // set_window_appearance; window_theme() answers it first
    bool minimized = false;
    bool minimized_query_fails = false;
    double x = 0, y = 0;      // physical position
    int inactive_raises = 0;  // shown in front without activation
  };
  struct Emitted {
    std::string event;
    std::string payload;
    std::optional<std::string> window;  // emit_to: the one window it went to
  };
  struct Alert {
    AlertLevel level;
    std::string title, message;
  };

  // The constructing thread is the main thread until run() is called on another one.
  explicit HeadlessShell(std::optional<std::filesystem::path> trace = std::nullopt);

  // Shell
  bool has_window(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  [[nodiscard]] std::expected<void, std::string> create_window(const WindowSpec& spec) override;
  [[nodiscard]] std::expected<void, std::string> show_window(const std::string& label) override;
  [[nodiscard]] std::expected<void, std::string> hide_window(const std::string& label) override;
  [[nodiscard]] std::expected<void, std::string> close_window(const std::string& label) override;
  // A reload of the window's page (as the user's reload or a crashed page process would do).
  [[nodiscard]] std::expected<void, std::string> reload_page(const std::string& label);
  [[nodiscard]] std::expected<void, std::string> set_window_size(const std::string& label, double w, double h) override;
  [[nodiscard]] std::expected<void, std::string> set_background(const std::string& label, Rgba colour) override;
  std::optional<Theme> window_theme(const std::string& label) override;
  [[nodiscard]] std::expected<void, std::string> set_window_appearance(const std::string& label,
                                                                       std::optional<Theme> appearance) override;
  void watch_system_theme(std::function<void()> on_change) override;
  std::optional<double> monitor_logical_height(const std::string& label) override;
  [[nodiscard]] std::expected<void, std::string> set_activation_policy(ActivationPolicy policy) override;
  [[nodiscard]] std::expected<bool, std::string> window_visible(const std::string& label) override;
  [[nodiscard]] std::expected<bool, std::string> window_minimized(const std::string& label) override;
  std::optional<WindowSize> window_inner_size(const std::string& label) override;
  [[nodiscard]] std::expected<void, std::string> set_window_position(const std::string& label, double x,
                                                                     double y) override;
  [[nodiscard]] std::expected<void, std::string> show_window_inactive(const std::string& label) override;
  std::optional<MonitorInfo> pointer_monitor() override;
  std::optional<MonitorInfo> primary_monitor() override;
  [[nodiscard]] std::expected<void, std::string> emit(const std::string& event,
                                                      const std::string& json_payload) override;
  [[nodiscard]] std::expected<void, std::string> emit_to(const std::string& label, const std::string& event,
                                                         const std::string& json_payload) override;
  [[nodiscard]] std::expected<void, std::string> dispatch_main(std::function<void()> task) override;
  bool on_main_thread() override;
  [[nodiscard]] std::expected<int, std::string> run(RunHandler handler) override;
  // A fake status item; with a trace, its menus and titles are traced too.
  [[nodiscard]] std::expected<std::unique_ptr<StatusItem>, std::string> create_status_item() override;
  // The status item made last (none before), for tests.
  FakeStatusItem* status_item() { return status_item_.load(); }
  void request_exit(std::optional<std::int32_t> code) override;
  void exit_now(int status) override;
  void alert(AlertLevel level, const std::string& title, const std::string& message) override;
  // Keeps the text as the clipboard's and traces "clipboard <text as JSON>".
  [[nodiscard]] std::expected<void, std::string> set_clipboard_text(const std::string& text) override;
  // Traces "ask" and the title, message and button labels as a JSON array; answers the next queued
  // answer, else the standing answer.
  std::optional<std::string> ask(const std::string& title, const std::string& message, const std::string& confirm,
                                 const std::string& cancel) override;
  std::optional<std::filesystem::path> open_file_dialog(const std::string& title,
                                                        const std::vector<FileFilter>& filters) override;
  std::optional<std::filesystem::path> save_file_dialog(const std::string& title, const std::string& default_name,
                                                        const std::vector<FileFilter>& filters) override;
  [[nodiscard]] std::expected<void, std::string> set_app_menu(
      std::vector<MenuItem> items, std::function<void(const std::string& id)> on_item) override;
  [[nodiscard]] std::expected<bool, std::string> autostart_enabled() override;
  [[nodiscard]] std::expected<void, std::string> set_autostart(bool enabled) override;
  std::shared_ptr<NotificationPoster> notification_poster() override;
  [[nodiscard]] std::expected<void, std::string> set_terminate_handler(
      std::function<TerminateReply()> handler) override;
  // Traces "single-instance <the arguments as a JSON array>", then hands them on.
  void deliver_second_launch(std::vector<std::string> args, std::string cwd) override;

  // Test side.
  // Injects an IPC call from the window `label` (none: from a web view that is not a window of ours);
  // the future resolves with the reply.
  std::future<IpcReply> invoke(std::optional<std::string> label, const std::string& command,
                               std::optional<std::string> json_payload, bool from_packaged_page = true);
  std::future<IpcReply> invoke_bytes(const std::string& label, const std::string& command, std::string bytes);
  // Delivers a run event to the handler of run() (or `handler` when given) on the calling thread;
  // answers whether an ExitRequested was prevented.
  bool inject_run_event(RunEvent::Kind kind, std::optional<std::int32_t> code = std::nullopt);
  void set_run_handler(RunHandler handler);
  // Runs the queued main-thread tasks on the calling thread; answers how many ran.
  int drain_main();
  std::vector<Emitted> emitted();
  std::vector<Alert> alerts();
  // The system notifications posted, as (title, body).
  std::vector<std::pair<std::string, std::string>> notifications();
  // Delivers a terminate request as the system would (on the calling thread, as the main thread).
  void request_terminate();
  // Whether set_terminate_handler is accepted (true at first), for a backend that takes none.
  void set_takes_terminate_requests(bool takes);
  std::optional<WindowRecord> window(const std::string& label);
  std::optional<ActivationPolicy> activation_policy();
  std::vector<MenuItem> app_menu();
  void click_menu_item(const std::string& id);
  void set_window_theme(const std::string& label, std::optional<Theme> theme);
  // The system's light or dark choice changed: the watchers are called on the calling thread.
  void system_theme_changed();
  void set_monitor_height(std::optional<double> height);
  // The monitors: the one under the pointer and the primary one (none: unknown). Window sizes are
  // kept in logical points and reported in physical pixels with the scale factor `scale`.
  void set_monitors(std::optional<MonitorInfo> pointer, std::optional<MonitorInfo> primary);
  void set_scale(double scale);
  void set_minimized(const std::string& label, bool minimized, bool query_fails = false);
  // The user asks to close the window: the window-event handler may prevent it; otherwise the
  // window is closed. Answers whether the window is still there.
  bool request_close(const std::string& label);
  // Makes the next create_window fail with this text.
  void fail_next_window(std::string error);
  void queue_dialog_answer(std::optional<std::filesystem::path> answer);
  void queue_ask_answer(std::optional<std::string> answer);
  // The answer of every ask that finds no queued answer (none at first).
  void set_standing_ask_answer(std::optional<std::string> answer);
  // The asks so far: title, message, confirm and cancel labels.
  std::vector<std::vector<std::string>> asks();
  std::optional<int> exit_status();
  // Appends one line to the trace file (when there is one).
  void trace(const std::string& line);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id main_thread_;
  std::map<std::string, WindowRecord> windows_;
  std::vector<Emitted> emitted_;
  std::vector<Alert> alerts_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::deque<std::function<void()>> main_queue_;
  std::deque<std::optional<std::filesystem::path>> dialog_answers_;
  std::deque<std::optional<std::string>> ask_answers_;
  std::optional<std::string> standing_ask_answer_;
  std::vector<std::vector<std::string>> asks_;
  std::optional<ActivationPolicy> policy_;
  std::vector<MenuItem> menu_;
  std::function<void(const std::string&)> menu_handler_;
  std::vector<std::function<void()>> theme_watchers_;
  bool autostart_ = false;
  std::optional<double> monitor_height_;
  std::optional<MonitorInfo> pointer_monitor_, primary_monitor_;
  double scale_ = 1;
  std::optional<std::string> fail_next_window_;
  RunHandler run_handler_;
  std::optional<int> exit_status_;
  std::optional<std::filesystem::path> trace_path_;
  std::atomic<FakeStatusItem*> status_item_{nullptr};
  std::mutex trace_mu_;
  std::shared_ptr<NotificationPoster> poster_;
  bool closed_ = false;  // the loop has ended: no more main-thread tasks
  bool takes_terminate_requests_ = true;
  std::function<TerminateReply()> terminate_handler_;
};

// The status-menu helper's loop without a desktop: a fake item. With a trace file its menus and
// titles are appended to the trace as "status-item ..." lines, and the lines "click <id>",
// "open <path>" and "close <path>" (path: item indices joined by ".", empty for the top-level menu)
// appended to "<trace>.control" act on the item as a user would.
std::unique_ptr<StatusItemProcess> make_headless_status_item_process(std::optional<std::filesystem::path> trace);
// The trace line of a status item's state.
std::string status_item_trace_line(const FakeStatusItem::Shown& shown);

// The headless backend, as the entry chooses it: its trace file, when given, records every action;
// every ask is answered with `ask_answer` (none: closed without a button).
std::unique_ptr<Shell> make_headless_shell(std::optional<std::filesystem::path> trace,
                                           std::optional<std::string> ask_answer = std::nullopt);

}  // namespace velmoran::platform
