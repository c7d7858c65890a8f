/*
 * Implements the desktop shell in memory: windows, dialogs, alerts and menus are records that
 * tests set up and inspect, and an optional trace file gets a line for many of the actions. The
 * shared state sits behind mu_, and callbacks are copied out and called after the lock is
 * released, so that they may call back into the shell. Tasks from dispatch_main wait in a queue
 * until run() or drain_main() executes them. The last part does the same for a separate status
 * item process, which also takes simulated clicks from a control file beside its trace.
 */
#include "app/platform/shell/headless/headless_shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs/file_ops.h"

namespace velmoran::platform {

namespace {

std::string missing_window(const std::string& label) { return fmt::format("window not found: {}", label); }

}  // namespace

namespace {

// Records every notification in the shell, as a notification service that takes them all.
class RecordingPoster final : public NotificationPoster {
 public:
  explicit RecordingPoster(std::function<void(const SystemNotification&)> record) : record_(std::move(record)) {}
  std::expected<void, std::string> post(const SystemNotification& notification) override {
    record_(notification);
    return {};
  }

 private:
  std::function<void(const SystemNotification&)> record_;
};

}  // namespace

// The constructing thread counts as the main thread until run() is called, which hands that role
// to its own caller.
HeadlessShell::HeadlessShell(std::optional<std::filesystem::path> trace)
    : main_thread_(std::this_thread::get_id()), trace_path_(std::move(trace)) {
  // The poster's callback refers to this shell by plain pointer, so whoever shares the poster must
  // stop posting before the shell is destroyed. Title and body are traced as JSON strings, which
  // escapes line breaks and keeps the entry on one line.
  poster_ = std::make_shared<RecordingPoster>([this](const SystemNotification& n) {
    {
      std::lock_guard lock(mu_);
      notifications_.emplace_back(n.title, n.body);
    }
    this->trace(fmt::format("notification {} {}", nlohmann::json(n.title).dump(), nlohmann::json(n.body).dump()));
  });
}

std::unique_ptr<Shell> make_headless_shell(std::optional<std::filesystem::path> trace,
                                           std::optional<std::string> ask_answer) {
  auto shell = std::make_unique<HeadlessShell>(std::move(trace));
  shell->set_standing_ask_answer(std::move(ask_answer));
  return shell;
}

// Does nothing without a trace path. It uses its own mutex, so file writes never hold up threads
// that only need the shell's state. A file that cannot be opened or written loses the line
// silently, and the traced action still succeeds.
void HeadlessShell::trace(const std::string& line) {
  if (!trace_path_) return;
  std::lock_guard lock(trace_mu_);
  // One appending write per line, so that lines of several processes never interleave.
  auto fd = core::fs::open_private_file(*trace_path_, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return;
  (void)core::fs::write_all_fd(*fd, line + '\n');
  ::close(*fd);
}

bool HeadlessShell::has_window(const std::string& label) {
  std::lock_guard lock(mu_);
  return windows_.count(label) > 0;
}

std::vector<std::string> HeadlessShell::window_labels() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}

std::expected<void, std::string> HeadlessShell::create_window(const WindowSpec& spec) {
  {
    std::lock_guard lock(mu_);
    // A planned failure is used up by the next creation whatever its label, because it is checked
    // before the duplicate test. The reset is needed since moving the string out leaves the
    // optional engaged, and every later creation would fail too.
    if (fail_next_window_) {
      std::string e = std::move(*fail_next_window_);
      fail_next_window_.reset();
      return std::unexpected(std::move(e));
    }
    if (windows_.count(spec.label))
      return std::unexpected(fmt::format("a window labelled {} exists already", spec.label));
    // Visibility and background are copied out of the spec because they change later, while the
    // spec keeps the values the window was created with. Width and height are different:
    // set_window_size writes them back into the spec.
    WindowRecord rec;
    rec.spec = spec;
    rec.visible = spec.visible;
    rec.background = spec.background;
    windows_[spec.label] = rec;
  }
  trace(fmt::format("window-created {} {}", spec.label, spec.url));
  return {};
}

std::expected<void, std::string> HeadlessShell::show_window(const std::string& label) {
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(missing_window(label));
    it->second.visible = true;
  }
  trace(fmt::format("window-shown {}", label));
  return {};
}

std::expected<void, std::string> HeadlessShell::hide_window(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(missing_window(label));
  it->second.visible = false;
  return {};
}

// The record is erased before Destroyed is delivered, so a handler that asks for the window no
// longer finds it. Delivery happens after unlocking, which lets the handler create or close
// windows itself.
std::expected<void, std::string> HeadlessShell::close_window(const std::string& label) {
  {
    std::lock_guard lock(mu_);
    if (windows_.erase(label) == 0) return std::unexpected(missing_window(label));
  }
  trace(fmt::format("window-closed {}", label));
  deliver_window_event(label, WindowEvent::Kind::Destroyed);
  return {};
}

// The window and its record stay as they are; the owner only hears that the page in it was
// replaced.
std::expected<void, std::string> HeadlessShell::reload_page(const std::string& label) {
  if (!has_window(label)) return std::unexpected(missing_window(label));
  trace(fmt::format("page-reloaded {}", label));
  deliver_window_event(label, WindowEvent::Kind::PageReplaced);
  return {};
}

// Acts as a user pressing the close button and returns whether the window is still there
// afterwards. When the event delivery returns true the window is not closed here, but the handler
// may have closed it itself, so the answer is looked up again. An unknown label gives false.
bool HeadlessShell::request_close(const std::string& label) {
  if (!has_window(label)) return false;
  if (deliver_window_event(label, WindowEvent::Kind::CloseRequested)) return has_window(label);
  (void)close_window(label);
  return has_window(label);
}

void HeadlessShell::fail_next_window(std::string error) {
  std::lock_guard lock(mu_);
  fail_next_window_ = std::move(error);
}

std::expected<bool, std::string> HeadlessShell::window_visible(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(missing_window(label));
  return it->second.visible;
}

std::expected<bool, std::string> HeadlessShell::window_minimized(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(missing_window(label));
  if (it->second.minimized_query_fails) return std::unexpected("the window manager did not answer");
  return it->second.minimized;
}

std::optional<WindowSize> HeadlessShell::window_inner_size(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // The stored size is in logical units and the result is multiplied by the scale: a window of 800
  // by 600 at scale 2 reports 1600 by 1200, together with the scale itself.
  return WindowSize{it->second.spec.width * scale_, it->second.spec.height * scale_, scale_};
}

std::expected<void, std::string> HeadlessShell::set_window_position(const std::string& label, double x, double y) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(missing_window(label));
  it->second.x = x;
  it->second.y = y;
  return {};
}

std::expected<void, std::string> HeadlessShell::show_window_inactive(const std::string& label) {
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(missing_window(label));
    it->second.visible = true;
    // Counted apart from show_window so that a test can tell a raise without activation from an
    // ordinary show; both make the window visible.
    ++it->second.inactive_raises;
  }
  trace(fmt::format("window-shown-inactive {}", label));
  return {};
}

std::optional<MonitorInfo> HeadlessShell::pointer_monitor() {
  std::lock_guard lock(mu_);
  return pointer_monitor_;
}

std::optional<MonitorInfo> HeadlessShell::primary_monitor() {
  std::lock_guard lock(mu_);
  return primary_monitor_;
}

void HeadlessShell::set_monitors(std::optional<MonitorInfo> pointer, std::optional<MonitorInfo> primary) {
  std::lock_guard lock(mu_);
  pointer_monitor_ = pointer;
  primary_monitor_ = primary;
}

void HeadlessShell::set_scale(double scale) {
  std::lock_guard lock(mu_);
  scale_ = scale;
}

// With query_fails set, window_minimized returns an error instead of the stored flag, which lets
// tests take the path of a window manager that gives no answer. An unknown label is ignored.
void HeadlessShell::set_minimized(const std::string& label, bool minimized, bool query_fails) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  it->second.minimized = minimized;
  it->second.minimized_query_fails = query_fails;
}

std::expected<void, std::string> HeadlessShell::set_window_size(const std::string& label, double w, double h) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(missing_window(label));
  it->second.spec.width = w;
  it->second.spec.height = h;
  return {};
}

std::expected<void, std::string> HeadlessShell::set_background(const std::string& label, Rgba colour) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(missing_window(label));
  it->second.background = colour;
  return {};
}

std::optional<Theme> HeadlessShell::window_theme(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // An appearance set by the application wins over the window's theme. Clearing it with an empty
  // optional brings the theme back into effect.
  return it->second.appearance ? it->second.appearance : it->second.theme;
}

std::expected<void, std::string> HeadlessShell::set_window_appearance(const std::string& label,
                                                                      std::optional<Theme> appearance) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(missing_window(label));
  it->second.appearance = appearance;
  return {};
}

void HeadlessShell::watch_system_theme(std::function<void()> on_change) {
  std::lock_guard lock(mu_);
  theme_watchers_.push_back(std::move(on_change));
}

void HeadlessShell::system_theme_changed() {
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard lock(mu_);
    // The watchers run from a copy, outside the lock. One that registers another watcher therefore
    // does not deadlock, and the new one is first called at the next change.
    watchers = theme_watchers_;
  }
  for (auto& w : watchers) w();
}

std::optional<double> HeadlessShell::monitor_logical_height(const std::string&) {
  std::lock_guard lock(mu_);
  return monitor_height_;
}

std::expected<void, std::string> HeadlessShell::set_activation_policy(ActivationPolicy policy) {
  std::lock_guard lock(mu_);
  policy_ = policy;
  return {};
}

std::expected<void, std::string> HeadlessShell::emit(const std::string& event, const std::string& json_payload) {
  {
    std::lock_guard lock(mu_);
    emitted_.push_back({event, json_payload, std::nullopt});
  }
  trace(fmt::format("event {} {}", event, json_payload));
  return {};
}

std::expected<void, std::string> HeadlessShell::emit_to(const std::string& label, const std::string& event,
                                                        const std::string& json_payload) {
  {
    std::lock_guard lock(mu_);
    // Sending to a window that does not exist counts as success, but it leaves neither a record
    // nor a trace line.
    if (!windows_.count(label)) return {};
    emitted_.push_back({event, json_payload, label});
  }
  trace(fmt::format("event-to {} {} {}", label, event, json_payload));
  return {};
}

// Tasks are accepted before run() starts and wait for it or for drain_main(). They are refused
// only once run() has finished its loop and set closed_.
std::expected<void, std::string> HeadlessShell::dispatch_main(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected("the main thread no longer accepts tasks");
    main_queue_.push_back(std::move(task));
  }
  cv_.notify_all();
  return {};
}

bool HeadlessShell::on_main_thread() {
  std::lock_guard lock(mu_);
  return std::this_thread::get_id() == main_thread_;
}

// Runs the setup hook, announces Ready and then works through the queue until an exit status is
// set. A failing hook returns its error before Ready is sent. The handler is stored first, so
// events raised during setup already reach it.
std::expected<int, std::string> HeadlessShell::run(RunHandler handler) {
  {
    std::lock_guard lock(mu_);
    main_thread_ = std::this_thread::get_id();
    run_handler_ = std::move(handler);
  }
  if (setup_hook_) {
    auto r = setup_hook_();
    if (!r) return std::unexpected(r.error());
  }
  trace("ready");
  inject_run_event(RunEvent::Kind::Ready);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      // An exit status alone does not stop the loop: the break comes only when the queue is empty
      // too. Tasks already queued when exit_now is called still run, and so do the tasks that
      // those add.
      cv_.wait(lock, [&] { return !main_queue_.empty() || exit_status_.has_value(); });
      if (main_queue_.empty()) break;
      task = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    // The task runs unlocked, so it may queue more tasks or call exit_now.
    task();
  }
  inject_run_event(RunEvent::Kind::Exit);
  // Tasks queued from now on never run: they are dropped (a thread waiting for one sees its promise
  // broken) and later ones refused.
  std::deque<std::function<void()>> dropped;
  // Locals are destroyed in reverse order, so this lock is released before the dropped tasks are
  // destroyed. Their destructors may run foreign code that comes back to the shell, which would
  // deadlock if mu_ were still held. Keep the deque declared above the lock.
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(main_queue_);
  return *exit_status_;
}

// Goes through the queue so that the run handler hears the request on the loop's thread. With code
// 3 and no objection, the handler sees ExitRequested with 3, exit_now(3) follows, and run()
// returns 3 once the queue is empty.
void HeadlessShell::request_exit(std::optional<std::int32_t> code) {
  // A loop that no longer takes tasks has ended already: there is nothing left to ask to exit.
  (void)dispatch_main([this, code] { inject_run_event(RunEvent::Kind::ExitRequested, code); });
}

void HeadlessShell::exit_now(int status) {
  {
    std::lock_guard lock(mu_);
    // Stored under the mutex that the loop waits with, so the wake-up cannot be missed. A second
    // call replaces the status for as long as the loop has not returned.
    exit_status_ = status;
  }
  trace(fmt::format("exit {}", status));
  cv_.notify_all();
}

void HeadlessShell::set_run_handler(RunHandler handler) {
  std::lock_guard lock(mu_);
  run_handler_ = std::move(handler);
}

// Calls the handler on the current thread and returns whether it objected, through a flag shared
// with every copy of the event. Only ExitRequested acts on that flag: without an objection, or
// without a handler, the shell exits with the given code or 0.
bool HeadlessShell::inject_run_event(RunEvent::Kind kind, std::optional<std::int32_t> code) {
  RunHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = run_handler_;
  }
  RunEvent ev;
  ev.kind = kind;
  ev.exit_code = code;
  ev.prevented = std::make_shared<bool>(false);
  if (handler) handler(ev);
  const bool prevented = *ev.prevented;
  if (kind == RunEvent::Kind::ExitRequested && !prevented) exit_now(code.value_or(0));
  return prevented;
}

// Lets a test run the queued tasks on its own thread without run(). Tasks added by the running
// ones are included, so it returns only when the queue is empty, with the number executed. It does
// not look at the exit status.
int HeadlessShell::drain_main() {
  int n = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (main_queue_.empty()) return n;
      task = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    task();
    ++n;
  }
}

std::expected<void, std::string> HeadlessShell::set_clipboard_text(const std::string& text) {
  trace(fmt::format("clipboard {}", nlohmann::json(text).dump()));
  return {};
}

void HeadlessShell::alert(AlertLevel level, const std::string& title, const std::string& message) {
  {
    std::lock_guard lock(mu_);
    alerts_.push_back({level, title, message});
  }
  trace(fmt::format("alert {} {}", nlohmann::json(title).dump(), nlohmann::json(message).dump()));
}

std::optional<std::filesystem::path> HeadlessShell::open_file_dialog(const std::string&,
                                                                     const std::vector<FileFilter>&) {
  std::lock_guard lock(mu_);
  // With no answer queued the dialog behaves as if cancelled. A queued empty optional gives the
  // same result for one particular dialog in a sequence.
  if (dialog_answers_.empty()) return std::nullopt;
  auto a = dialog_answers_.front();
  dialog_answers_.pop_front();
  return a;
}

std::optional<std::filesystem::path> HeadlessShell::save_file_dialog(const std::string& title, const std::string&,
                                                                     const std::vector<FileFilter>& filters) {
  // Open and save dialogs take their answers from the same queue, so tests must queue them in the
  // order in which the dialogs appear.
  return open_file_dialog(title, filters);
}

std::expected<void, std::string> HeadlessShell::set_app_menu(std::vector<MenuItem> items,
                                                             std::function<void(const std::string&)> on_item) {
  std::lock_guard lock(mu_);
  menu_ = std::move(items);
  menu_handler_ = std::move(on_item);
  return {};
}

std::expected<bool, std::string> HeadlessShell::autostart_enabled() {
  std::lock_guard lock(mu_);
  return autostart_;
}

std::expected<void, std::string> HeadlessShell::set_autostart(bool enabled) {
  std::lock_guard lock(mu_);
  autostart_ = enabled;
  return {};
}

std::shared_ptr<NotificationPoster> HeadlessShell::notification_poster() { return poster_; }

std::expected<void, std::string> HeadlessShell::set_terminate_handler(std::function<TerminateReply()> handler) {
  std::lock_guard lock(mu_);
  // While terminate requests are not taken, the result is whatever the base class answers and
  // terminate_handler_ keeps its previous value. Tests therefore have to enable them before the
  // owner installs its handler.
  if (!takes_terminate_requests_) return Shell::set_terminate_handler(std::move(handler));
  terminate_handler_ = std::move(handler);
  return {};
}

void HeadlessShell::set_takes_terminate_requests(bool takes) {
  std::lock_guard lock(mu_);
  takes_terminate_requests_ = takes;
}

// Without a terminate handler the request becomes an ExitRequested event with no code, which the
// run handler may prevent and which otherwise exits with 0. With one, only the reply Now exits
// here; after any other reply, ending the loop is left to a later call.
void HeadlessShell::request_terminate() {
  std::function<TerminateReply()> handler;
  {
    std::lock_guard lock(mu_);
    handler = terminate_handler_;
  }
  trace("terminate-requested");
  if (!handler) return (void)inject_run_event(RunEvent::Kind::ExitRequested);
  if (handler() == TerminateReply::Now) exit_now(0);
}

void HeadlessShell::deliver_second_launch(std::vector<std::string> args, std::string cwd) {
  // Traced first, because the arguments are moved away in the next statement.
  trace(fmt::format("single-instance {}", nlohmann::json(args).dump()));
  Shell::deliver_second_launch(std::move(args), std::move(cwd));
}

std::future<IpcReply> HeadlessShell::invoke(std::optional<std::string> label, const std::string& command,
                                            std::optional<std::string> json_payload, bool from_packaged_page) {
  // The promise is shared so that the reply callback can be copied and can outlive this call. The
  // callback must run at most once, as a second set_value throws. If it is destroyed without
  // having run, the waiting future reports a broken promise.
  auto promise = std::make_shared<std::promise<IpcReply>>();
  auto future = promise->get_future();
  IpcCall call;
  call.command = command;
  call.json_payload = std::move(json_payload);
  call.window_label = std::move(label);
  call.from_packaged_page = from_packaged_page;
  call.reply = [promise](IpcReply r) { promise->set_value(std::move(r)); };
  deliver_ipc(std::move(call));
  return future;
}

std::future<IpcReply> HeadlessShell::invoke_bytes(const std::string& label, const std::string& command,
                                                  std::string bytes) {
  auto promise = std::make_shared<std::promise<IpcReply>>();
  auto future = promise->get_future();
  IpcCall call;
  call.command = command;
  // The payload travels as raw bytes, and the JSON payload is left unset.
  call.bytes_payload = std::move(bytes);
  call.window_label = label;
  call.reply = [promise](IpcReply r) { promise->set_value(std::move(r)); };
  deliver_ipc(std::move(call));
  return future;
}

std::vector<HeadlessShell::Emitted> HeadlessShell::emitted() {
  std::lock_guard lock(mu_);
  return emitted_;
}

std::optional<std::string> HeadlessShell::ask(const std::string& title, const std::string& message,
                                              const std::string& confirm, const std::string& cancel) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mu_);
    asks_.push_back({title, message, confirm, cancel});
    // Queued answers are used first, in order, and then the standing answer serves every further
    // question. A queued empty optional counts as an answer too, so it hides the standing one for
    // a single question.
    if (!ask_answers_.empty()) {
      answer = ask_answers_.front();
      ask_answers_.pop_front();
    } else {
      answer = standing_ask_answer_;
    }
  }
  trace(fmt::format("ask {}", nlohmann::json({title, message, confirm, cancel}).dump()));
  return answer;
}

void HeadlessShell::queue_ask_answer(std::optional<std::string> answer) {
  std::lock_guard lock(mu_);
  ask_answers_.push_back(std::move(answer));
}

void HeadlessShell::set_standing_ask_answer(std::optional<std::string> answer) {
  std::lock_guard lock(mu_);
  standing_ask_answer_ = std::move(answer);
}

std::vector<std::vector<std::string>> HeadlessShell::asks() {
  std::lock_guard lock(mu_);
  return asks_;
}

std::vector<HeadlessShell::Alert> HeadlessShell::alerts() {
  std::lock_guard lock(mu_);
  return alerts_;
}

std::vector<std::pair<std::string, std::string>> HeadlessShell::notifications() {
  std::lock_guard lock(mu_);
  return notifications_;
}

std::optional<HeadlessShell::WindowRecord> HeadlessShell::window(const std::string& label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<ActivationPolicy> HeadlessShell::activation_policy() {
  std::lock_guard lock(mu_);
  return policy_;
}

std::vector<MenuItem> HeadlessShell::app_menu() {
  std::lock_guard lock(mu_);
  return menu_;
}

void HeadlessShell::click_menu_item(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mu_);
    handler = menu_handler_;
  }
  // Called outside the lock, so the handler may replace the menu it was chosen from. The id is
  // passed on without checking that the menu contains it.
  if (handler) handler(id);
}

void HeadlessShell::set_window_theme(const std::string& label, std::optional<Theme> theme) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it != windows_.end()) it->second.theme = theme;
}

void HeadlessShell::set_monitor_height(std::optional<double> height) {
  std::lock_guard lock(mu_);
  monitor_height_ = height;
}

void HeadlessShell::queue_dialog_answer(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mu_);
  dialog_answers_.push_back(std::move(answer));
}

std::optional<int> HeadlessShell::exit_status() {
  std::lock_guard lock(mu_);
  return exit_status_;
}

}  // namespace velmoran::platform

namespace velmoran::platform {

namespace {

// Writes only what differs from the plain case, to keep trace lines short. A disabled action with
// id "quit" and label "Quit" becomes {"enabled":false,"id":"quit","kind":"action","label":"Quit"}.
// The checked key appears whenever the item has a check state, even an unchecked one, and submenus
// recurse.
nlohmann::json status_menu_json(const std::vector<StatusMenuItem>& items) {
  auto out = nlohmann::json::array();
  for (const auto& i : items) {
    nlohmann::json j;
    j["kind"] = i.kind == StatusMenuItem::Kind::Action      ? "action"
                : i.kind == StatusMenuItem::Kind::Separator ? "separator"
                                                            : "submenu";
    if (!i.id.empty()) j["id"] = i.id;
    if (!i.label.empty()) j["label"] = i.label;
    if (!i.enabled) j["enabled"] = false;
    if (i.checked) j["checked"] = *i.checked;
    if (!i.items.empty()) j["items"] = status_menu_json(i.items);
    out.push_back(std::move(j));
  }
  return out;
}

// Reads indices separated by dots: "2.0" gives {2, 0}, and empty text gives the empty path, which
// stands for the top menu. A part that does not start with a number reads as 0.
StatusItemPath parse_status_path(std::string_view text) {
  StatusItemPath path;
  std::size_t start = 0;
  while (start < text.size()) {
    auto dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    path.push_back(std::strtoul(std::string(text.substr(start, dot - start)).c_str(), nullptr, 10));
    start = dot + 1;
  }
  return path;
}

// Runs a fake status item on a loop of its own, which alternates between queued tasks and the
// control file. Without a trace path there is no control file either, and the loop only runs
// tasks.
class HeadlessStatusItemProcess final : public StatusItemProcess {
 public:
  explicit HeadlessStatusItemProcess(std::optional<std::filesystem::path> trace)
      : trace_(std::move(trace)), main_(std::this_thread::get_id()) {}

  std::expected<void, std::string> dispatch_main(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    if (quit_) return std::unexpected(std::string("the status item's loop has ended"));
    tasks_.push_back(std::move(task));
    cv_.notify_one();
    return {};
  }
  bool on_main_thread() override { return std::this_thread::get_id() == main_; }

  std::expected<std::unique_ptr<StatusItem>, std::string> create_status_item() override {
    auto item = std::make_unique<FakeStatusItem>();
    // The caller owns the item and this keeps a plain pointer for the control file's commands, so
    // the item has to stay alive while the loop runs.
    item_ = item.get();
    if (trace_) item->on_change([this](const FakeStatusItem::Shown& shown) { append(status_item_trace_line(shown)); });
    return item;
  }

  void run() override {
    main_ = std::this_thread::get_id();
    std::unique_lock lock(mu_);
    while (!quit_) {
      // The timeout makes the loop look at the control file about every 50 milliseconds when no
      // task arrives; a task or quit() wakes it at once.
      cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return quit_ || !tasks_.empty(); });
      while (!quit_ && !tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // Unlocked around the task so that it can call dispatch_main or quit, which take the same
        // mutex.
        lock.unlock();
        task();
        lock.lock();
      }
      if (quit_) break;
      lock.unlock();
      poll_control();
      lock.lock();
    }
    // Unlike HeadlessShell::run, quitting does not finish the queue: the remaining tasks are
    // dropped, and dispatch_main refuses new ones from then on.
    tasks_.clear();
  }
  void quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }

 private:
  void append(const std::string& line) {
    auto fd = core::fs::open_private_file(*trace_, O_WRONLY | O_APPEND | O_CREAT);
    if (!fd) return;
    (void)core::fs::write_all_fd(*fd, line + '\n');
    ::close(*fd);
  }
  // The control file's new lines, acted on here, on the main thread.
  void poll_control() {
    if (!trace_ || !item_) return;
    std::ifstream in(trace_->string() + ".control", std::ios::binary);
    if (!in) return;
    // The file is opened afresh on each poll and read from the first byte not yet consumed, so its
    // writer should only append.
    in.seekg(static_cast<std::streamoff>(control_offset_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // an unfinished line: read it whole next time
      // The extra one is the newline that getline removes. With "click a" and a newline followed
      // by "ope", the offset moves to 8 and the rest is read again once its line is complete.
      // Unknown commands are consumed as well.
      control_offset_ += line.size() + 1;
      if (line.starts_with("click "))
        item_->click(line.substr(6));
      else if (line.starts_with("open"))
        item_->open(parse_status_path(line.size() > 5 ? std::string_view(line).substr(5) : ""));
      else if (line.starts_with("close"))
        item_->close(parse_status_path(line.size() > 6 ? std::string_view(line).substr(6) : ""));
    }
  }

  std::optional<std::filesystem::path> trace_;
  std::thread::id main_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  FakeStatusItem* item_ = nullptr;
  std::size_t control_offset_ = 0;
};

}  // namespace

// Shared by the shell and the status item process, so both traces have the same form. The change
// counters are left out, and two updates that end in the same look give identical lines.
std::string status_item_trace_line(const FakeStatusItem::Shown& shown) {
  nlohmann::json j;
  j["title"] = shown.title;
  j["menu"] = status_menu_json(shown.menu);
  return "status-item " + j.dump();
}

std::unique_ptr<StatusItemProcess> make_headless_status_item_process(std::optional<std::filesystem::path> trace) {
  return std::make_unique<HeadlessStatusItemProcess>(std::move(trace));
}

std::expected<std::unique_ptr<StatusItem>, std::string> HeadlessShell::create_status_item() {
  auto item = std::make_unique<FakeStatusItem>();
  // Only a plain pointer is kept, as the caller receives ownership. The observer below writes
  // through this shell, which must therefore outlive any change to the item.
  status_item_.store(item.get());
  if (trace_path_)
    item->on_change([this](const FakeStatusItem::Shown& shown) { trace(status_item_trace_line(shown)); });
  trace("create_status_item");
  return item;
}

}  // namespace velmoran::platform
