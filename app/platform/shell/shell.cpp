#include "app/platform/shell/shell.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmoran::platform {

void Shell::listen(const std::string& event, Listener listener) {
  std::lock_guard lock(listeners_mu_);
  listeners_.emplace(event, std::make_shared<Listener>(std::move(listener)));
}

void Shell::deliver_native_event(const std::string& event, const std::string& json_payload) {
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(listeners_mu_);
    auto [b, e] = listeners_.equal_range(event);
    for (auto it = b; it != e; ++it) targets.push_back(it->second);
  }
  for (auto& l : targets) (*l)(json_payload);
}

void Shell::deliver_ipc(IpcCall call) {
  if (ipc_handler_ && ipc_handler_(call)) return;
  if (call.reply) {
    call.reply(IpcReply{false, nlohmann::json(fmt::format("Command {} not found", call.command)).dump()});
  }
}

}  // namespace velmoran::platform

namespace velmoran::platform {

void Shell::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(window_events_mu_);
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
  ev.prevented = std::make_shared<bool>(false);
  if (handler) (*handler)(ev);
  return *ev.prevented;
}

namespace {
std::string cannot(const char* what) { return fmt::format("this shell cannot {}", what); }
}  // namespace

std::expected<bool, std::string> Shell::window_visible(const std::string&) {
  return std::unexpected(cannot("tell whether a window is visible"));
}
std::expected<bool, std::string> Shell::window_minimized(const std::string&) {
  return std::unexpected(cannot("tell whether a window is minimized"));
}
std::optional<WindowSize> Shell::window_inner_size(const std::string&) { return std::nullopt; }
std::expected<void, std::string> Shell::set_window_position(const std::string&, double, double) {
  return std::unexpected(cannot("place a window"));
}
std::expected<void, std::string> Shell::show_window_inactive(const std::string& label) { return show_window(label); }
std::optional<MonitorInfo> Shell::pointer_monitor() { return std::nullopt; }
std::optional<MonitorInfo> Shell::primary_monitor() { return std::nullopt; }

std::expected<void, std::string> Shell::emit_to(const std::string& label, const std::string& event,
                                                const std::string& json_payload) {
  // A backend without per-window delivery sends to every page, and only while the window exists.
  if (!has_window(label)) return {};
  return emit(event, json_payload);
}

}  // namespace velmoran::platform
