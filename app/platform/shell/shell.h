#pragma once
// What the application asks of its web-view shell: windows by label, IPC calls with the calling
// window's label, events to pages, main-thread dispatch, run events, terminate requests, alerts,
// file dialogs, menus, autostart, system notifications, wake from sleep, native events (deep links,
// second launches) and a registry of managed state by type. Backends: headless/ (records, for tests
// and machines without a display) and gtk/ (the real window); the entry chooses one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "app/platform/shell/status_item.h"

namespace velmoran::platform {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

enum class Theme { Light, Dark };
enum class ActivationPolicy { Regular, Accessory };
enum class AlertLevel { Info, Warning, Error };

struct WindowSpec {
  std::string label;
  std::string url;  // packaged asset path, e.g. "index.html?goto=settings"
  std::string title;
  double width = 800, height = 600;
  double min_width = 0, min_height = 0;
  bool centered = false;
  bool visible = true;
  bool overlay_title_bar = false;
  std::optional<Rgba> background;
  // Window properties of small tool windows (the notifications overlay): the defaults are those of
  // an ordinary application window.
  bool resizable = true;
  bool decorations = true;     // title bar and frame
  bool transparent = false;    // the page may draw a transparent background
  bool always_on_top = false;  // kept above other windows
  bool focusable = true;       // takes the keyboard focus when shown
  bool shadow = true;
};

// A monitor in physical pixels, with its scale factor (physical pixels per logical point).
struct MonitorInfo {
  double x = 0, y = 0, width = 0, height = 0;
  double scale = 1;
  bool operator==(const MonitorInfo&) const = default;
};

// A window's inner size in physical pixels, with the scale factor of its monitor.
struct WindowSize {
  double width = 0, height = 0;
  double scale = 1;
};

// What happens to a window: the user asks to close it (the handler may keep it open by calling
// prevent_close()), it is gone, or a new page took the place of its old one (a reload, a
// navigation, or the page's process ended by a crash): what the old page registered is orphaned.
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, PageReplaced };
  std::string label;
  Kind kind = Kind::CloseRequested;
  void prevent_close() const {
    if (prevented) *prevented = true;
  }
  std::shared_ptr<bool> prevented;
};

struct RunEvent {
  enum class Kind { Ready, Reopen, ExitRequested, Exit };
  Kind kind = Kind::Ready;
  std::optional<std::int32_t> exit_code;  // ExitRequested: the requested status, if any
  // ExitRequested: the handler keeps the application running by calling prevent_exit().
  void prevent_exit() const {
    if (prevented) *prevented = true;
  }
  std::shared_ptr<bool> prevented;
};

struct IpcReply {
  bool ok = false;
  std::string json;  // the value (ok) or the error value (not ok), as JSON text
};

struct IpcCall {
  std::string command;
  std::optional<std::string> json_payload;   // the arguments object as JSON text
  std::optional<std::string> bytes_payload;  // raw bytes instead of JSON
  std::optional<std::string> window_label;   // none: the calling web view is not one of our windows
  bool from_packaged_page = true;            // the page was served from the packaged assets
  std::function<void(IpcReply)> reply;       // called exactly once
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct MenuItem {
  enum class Kind { Custom, Separator, Predefined, Submenu };
  Kind kind = Kind::Custom;
  std::string id;  // Custom: reported to the menu handler; Predefined: the role ("quit", "copy", ...)
  std::string label;
  std::string accelerator;
  bool enabled = true;
  std::vector<MenuItem> items;  // Submenu
};

// The sound name that asks for the system's default notification sound.
inline constexpr const char* kDefaultNotificationSound = "NSUserNotificationDefaultSoundName";

// A system notification: a title and a body, with a sound name or silent.
struct SystemNotification {
  std::string title;
  std::string body;
  std::optional<std::string> sound;
};

// Hands one notification without actions to the system's notification service; does not wait for
// it to be shown, clicked or dismissed, but may block while the service takes the request.
class NotificationPoster {
 public:
  virtual ~NotificationPoster() = default;
  [[nodiscard]] virtual std::expected<void, std::string> post(const SystemNotification& notification) = 0;
};

// The windows of the application, by label.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool has_window(const std::string& label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> show_window(const std::string& label) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> hide_window(const std::string& label) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> close_window(const std::string& label) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_window_size(const std::string& label, double w,
                                                                         double h) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_background(const std::string& label, Rgba colour) = 0;
  // The theme the window shows now: its own appearance when one is set, else the system's.
  virtual std::optional<Theme> window_theme(const std::string& label) = 0;
  // The window's appearance, which its own widgets (the menu bar and its menus) take: light, dark,
  // or none to follow the system's. The default does nothing.
  [[nodiscard]] virtual std::expected<void, std::string> set_window_appearance(const std::string& label,
                                                                               std::optional<Theme> appearance);
  // Calls `on_change` on the main thread whenever the system's light or dark choice changes; a
  // backend that cannot tell never calls it.
  virtual void watch_system_theme(std::function<void()> on_change);
  virtual std::optional<double> monitor_logical_height(const std::string& label) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_activation_policy(ActivationPolicy policy) = 0;
  // Window state and placement. The defaults answer that the backend cannot tell or do it.
  [[nodiscard]] virtual std::expected<bool, std::string> window_visible(const std::string& label);
  [[nodiscard]] virtual std::expected<bool, std::string> window_minimized(const std::string& label);
  virtual std::optional<WindowSize> window_inner_size(const std::string& label);
  // The position of the window's outer top-left corner, in physical pixels.
  [[nodiscard]] virtual std::expected<void, std::string> set_window_position(const std::string& label, double x,
                                                                             double y);
  // Shows the window in front of all others without activating the application or focusing it.
  [[nodiscard]] virtual std::expected<void, std::string> show_window_inactive(const std::string& label);
  // Calls `then` on the main thread once the window's first page has finished loading (or failed
  // to, or its window or web process went first), so that work competing with the page for the
  // machine can wait for the window's first frame. False when there is nothing to wait for (no
  // such window, a window that is not shown, a page loaded already, a backend without pages):
  // `then` is dropped and the caller goes on at once. Main thread. The default has no pages.
  virtual bool after_first_page(const std::string& label, std::function<void()> then);
  // The monitor under the mouse pointer, and the primary monitor.
  virtual std::optional<MonitorInfo> pointer_monitor();
  virtual std::optional<MonitorInfo> primary_monitor();
};

// Events to the pages; the payload is JSON text.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // To every page.
  [[nodiscard]] virtual std::expected<void, std::string> emit(const std::string& event,
                                                              const std::string& json_payload) = 0;
  // To the pages of one window only; nothing is sent when no window has that label.
  [[nodiscard]] virtual std::expected<void, std::string> emit_to(const std::string& label, const std::string& event,
                                                                 const std::string& json_payload) = 0;
};

// The main thread, which runs the shell's loop and owns every window.
class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues the task on the main thread; fails once the loop no longer accepts tasks.
  [[nodiscard]] virtual std::expected<void, std::string> dispatch_main(std::function<void()> task) = 0;
  virtual bool on_main_thread() = 0;
};

// The whole shell: the three roles above, the run loop and what the application asks of the
// system through it. Subsystems are handed the roles they use; the composition root the shell.
class Shell : public WindowHost, public EventEmitter, public MainThread {
 public:
  using SetupHook = std::function<std::expected<void, std::string>()>;
  using RunHandler = std::function<void(const RunEvent&)>;
  using IpcHandler = std::function<bool(IpcCall&)>;  // false: not ours, the shell rejects the call
  using Listener = std::function<void(const std::string& json_payload)>;
  using WindowEventHandler = std::function<void(const WindowEvent&)>;
  // A second launch of the program: its argument list and working directory.
  using SecondLaunchHandler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  ~Shell() override = default;

  // Managed state, one value per type. The first registration wins: a second one is dropped (and
  // false returned). A registered value is never replaced or removed while the shell lives.
  template <class T>
  bool manage(std::unique_ptr<T> value) {
    std::unique_lock lock(managed_mu_);
    auto key = std::type_index(typeid(T));
    if (managed_.count(key)) {
      lock.unlock();
      value.reset();  // released outside the registry's lock
      return false;
    }
    managed_.emplace(key, std::shared_ptr<void>(value.release(), [](void* p) { delete static_cast<T*>(p); }));
    return true;
  }
  template <class T>
  T* state() const {
    std::lock_guard lock(managed_mu_);
    auto it = managed_.find(std::type_index(typeid(T)));
    return it == managed_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // Registrations made when the application is built.
  void set_setup_hook(SetupHook hook) { setup_hook_ = std::move(hook); }
  void set_ipc_handler(IpcHandler handler) { ipc_handler_ = std::move(handler); }
  // The handler of every window's events; backends call deliver_window_event on the main thread.
  void set_window_event_handler(WindowEventHandler handler);
  // Answers whether the handler prevented a close request.
  bool deliver_window_event(const std::string& label, WindowEvent::Kind kind);

  // Native events inside the application (for example "deep-link://new-url").
  void listen(const std::string& event, Listener listener);
  void deliver_native_event(const std::string& event, const std::string& json_payload);

  // The single-instance hand-over: a second launch's arguments reach the handler on the main thread
  // (nothing happens before one is set).
  void set_second_launch_handler(SecondLaunchHandler handler);
  virtual void deliver_second_launch(std::vector<std::string> args, std::string cwd);

  // Hands an IPC call to the registered handler; a name the handler does not know is rejected with
  // "Command {} not found".
  void deliver_ipc(IpcCall call);

  // Events to one window: a backend without per-window delivery sends to every page, and only while
  // the window exists.
  [[nodiscard]] std::expected<void, std::string> emit_to(const std::string& label, const std::string& event,
                                                         const std::string& json_payload) override;

  // Runs the event loop on the calling (main) thread: the setup hook at the first Ready, then the
  // run events, until the application exits. Answers the exit status, or the setup hook's error.
  [[nodiscard]] virtual std::expected<int, std::string> run(RunHandler handler) = 0;
  // Asks the application to exit (an ExitRequested event with the code; the handler may prevent it).
  virtual void request_exit(std::optional<std::int32_t> code) = 0;
  // Ends the loop at once with the status, after the shell's own clean-up.
  virtual void exit_now(int status) = 0;

  // The system's requests to terminate the application (a Quit of the menu, the end of the session,
  // a termination signal) go to the handler on the main thread. It answers at once: cancel, now, or
  // later, after which exactly one answer_terminate() follows. Without a handler a request is an
  // exit request. Fails when the backend takes no terminate requests.
  enum class TerminateReply { Cancel, Now, Later };
  [[nodiscard]] virtual std::expected<void, std::string> set_terminate_handler(std::function<TerminateReply()> handler);
  // The deferred answer: true ends the application (status 0), false cancels the termination.
  virtual void answer_terminate(bool terminate);

  // Resumes from sleep call `on_wake` (main thread); a backend without such news never calls it.
  virtual void watch_system_wake(std::function<void()> on_wake);

  // Dialogs, alerts, menus, autostart, notifications.
  virtual void alert(AlertLevel level, const std::string& title, const std::string& message) = 0;
  // A modal message dialog with two buttons, asked from a thread other than the main one: the
  // dialog is shown on the main thread while the caller waits for the answer. Answers the label of
  // the pressed button; none when the dialog was closed otherwise or could not be shown.
  virtual std::optional<std::string> ask(const std::string& title, const std::string& message,
                                         const std::string& confirm, const std::string& cancel);
  virtual std::optional<std::filesystem::path> open_file_dialog(const std::string& title,
                                                                const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::filesystem::path> save_file_dialog(const std::string& title,
                                                                const std::string& default_name,
                                                                const std::vector<FileFilter>& filters) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_app_menu(
      std::vector<MenuItem> items, std::function<void(const std::string& id)> on_item) = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> autostart_enabled() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_autostart(bool enabled) = 0;
  // The poster of the system's notification service.
  virtual std::shared_ptr<NotificationPoster> notification_poster() = 0;
  // A new status item in the desktop's panel (main thread); the default has none to offer.
  [[nodiscard]] virtual std::expected<std::unique_ptr<StatusItem>, std::string> create_status_item();
  // Puts the text on the desktop's clipboard, from any thread; the default has no clipboard.
  [[nodiscard]] virtual std::expected<void, std::string> set_clipboard_text(const std::string& text);

 protected:
  SetupHook setup_hook_;
  IpcHandler ipc_handler_;

 private:
  mutable std::mutex managed_mu_;
  std::map<std::type_index, std::shared_ptr<void>> managed_;
  std::mutex listeners_mu_;
  std::multimap<std::string, std::shared_ptr<Listener>> listeners_;
  std::mutex window_events_mu_;
  std::shared_ptr<WindowEventHandler> window_event_handler_;
  std::mutex second_launch_mu_;
  std::shared_ptr<SecondLaunchHandler> second_launch_handler_;
};

}  // namespace velmoran::platform
