/*
 * Routes native events, IPC calls, window events and second launches to the handlers the
 * application registered, and supplies the answers of a backend that lacks an ability. Handlers
 * other than the IPC one are held by shared pointers: a delivery copies the pointer under its
 * mutex and calls it after unlocking. A handler may therefore register or deliver again without
 * deadlock, and stays alive during its call even if replaced. The IPC handler has no lock, so it
 * must be in place before calls arrive.
 */
#include "app/platform/shell/shell.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmoran::platform {

void Shell::listen(const std::string& event, Listener listener) {
  std::lock_guard lock(listeners_mu_);
  // An event may have several listeners; the multimap keeps those of one event in registration
  // order.
  listeners_.emplace(event, std::make_shared<Listener>(std::move(listener)));
}

void Shell::deliver_native_event(const std::string& event, const std::string& json_payload) {
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(listeners_mu_);
    auto [b, e] = listeners_.equal_range(event);
    for (auto it = b; it != e; ++it) targets.push_back(it->second);
  }
  // Runs on the delivering thread. A listener added during this loop is not in the copied list and
  // first hears the next event.
  for (auto& l : targets) (*l)(json_payload);
}

void Shell::deliver_ipc(IpcCall call) {
  // A handler that answers true takes over the reply, now or later. One that answers false must
  // leave it unused, since the rejection below calls it.
  if (ipc_handler_ && ipc_handler_(call)) return;
  if (call.reply) {
    call.reply(IpcReply{false, nlohmann::json(fmt::format("Command {} not found", call.command)).dump()});
  }
}

}  // namespace velmoran::platform

namespace velmoran::platform {

void Shell::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(window_events_mu_);
  // An empty function is stored as a null pointer, so delivery need only test the pointer and
  // cannot call an empty function.
  window_event_handler_ = handler ? std::make_shared<WindowEventHandler>(std::move(handler)) : nullptr;
}

bool Shell::deliver_window_event(const std::string& label, WindowEvent::Kind kind) {
  std::shared_ptr<WindowEventHandler> handler;
  {
    std::lock_guard lock(window_events_mu_);
    handler = window_event_handler_;
  }
  WindowEvent ev;
  ev.label = label;
  ev.kind = kind;
  // Copies of the event share this flag, which is read as soon as the handler returns; a later
  // prevent_close() changes nothing. With no handler it stays false.
  ev.prevented = std::make_shared<bool>(false);
  if (handler) (*handler)(ev);
  return *ev.prevented;
}

namespace {
std::string cannot(const char* what) { return fmt::format("this shell cannot {}", what); }
}  // namespace

std::expected<bool, std::string> WindowHost::window_visible(const std::string&) {
  return std::unexpected(cannot("tell whether a window is visible"));
}
std::expected<bool, std::string> WindowHost::window_minimized(const std::string&) {
  return std::unexpected(cannot("tell whether a window is minimized"));
}
std::optional<WindowSize> WindowHost::window_inner_size(const std::string&) { return std::nullopt; }
std::expected<void, std::string> WindowHost::set_window_position(const std::string&, double, double) {
  return std::unexpected(cannot("place a window"));
}
std::expected<void, std::string> WindowHost::show_window_inactive(const std::string& label) {
  return show_window(label);
}
std::expected<void, std::string> WindowHost::set_window_appearance(const std::string&, std::optional<Theme>) {
  return {};
}
void WindowHost::watch_system_theme(std::function<void()>) {}
bool WindowHost::after_first_page(const std::string&, std::function<void()>) { return false; }
std::optional<MonitorInfo> WindowHost::pointer_monitor() { return std::nullopt; }
std::optional<MonitorInfo> WindowHost::primary_monitor() { return std::nullopt; }

// A missing window counts as success with nothing sent; otherwise the result is that of emit.
std::expected<void, std::string> Shell::emit_to(const std::string& label, const std::string& event,
                                                const std::string& json_payload) {
  // A backend without per-window delivery sends to every page, and only while the window exists.
  if (!has_window(label)) return {};
  return emit(event, json_payload);
}

std::expected<void, std::string> Shell::set_terminate_handler(std::function<TerminateReply()>) {
  return std::unexpected(cannot("take terminate requests"));
}

void Shell::answer_terminate(bool terminate) {
  // Goes straight to exit_now rather than through request_exit, as the application has already
  // agreed to end. A false answer needs no action here.
  if (terminate) exit_now(0);
}

void Shell::watch_system_wake(std::function<void()>) {}

std::expected<void, std::string> Shell::set_clipboard_text(const std::string&) {
  return std::unexpected(std::string("no clipboard on this desktop"));
}

std::expected<std::unique_ptr<StatusItem>, std::string> Shell::create_status_item() {
  return std::unexpected(std::string("this desktop offers no status item"));
}

std::optional<std::string> Shell::ask(const std::string&, const std::string&, const std::string&, const std::string&) {
  // Reads the same as a dialog closed without a button, so callers must treat none as no consent.
  return std::nullopt;
}

void Shell::set_second_launch_handler(SecondLaunchHandler handler) {
  std::lock_guard lock(second_launch_mu_);
  second_launch_handler_ = handler ? std::make_shared<SecondLaunchHandler>(std::move(handler)) : nullptr;
}

void Shell::deliver_second_launch(std::vector<std::string> args, std::string cwd) {
  std::shared_ptr<SecondLaunchHandler> handler;
  {
    std::lock_guard lock(second_launch_mu_);
    handler = second_launch_handler_;
  }
  // A launch that arrives before a handler is set is dropped, not kept for later. One that arrives
  // after the loop has stopped taking tasks is lost too, as the dispatch result is ignored.
  if (!handler) return;
  (void)dispatch_main([handler, args = std::move(args), cwd = std::move(cwd)] { (*handler)(args, cwd); });
}

}  // namespace velmoran::platform
