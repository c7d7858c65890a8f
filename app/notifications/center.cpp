#include "app/notifications/center.h"

#include <future>
#include <memory>

namespace velmoran::app::notifications {

Notifications* notification_state(platform::Shell& app) { return app.state<Notifications>(); }

void publish_notice(platform::Shell& app, Notice notice) {
  core::notices::publish_notice(notification_state(app), std::move(notice));
}

void publish_result_notice(platform::Shell& app, std::string source, std::string code,
                           std::optional<std::string> details) {
  core::notices::publish_result_notice(notification_state(app), std::move(source), std::move(code),
                                       std::move(details));
}

void resolve_notices_by_source(platform::Shell& app, std::string_view source) {
  core::notices::resolve_notices_by_source(notification_state(app), source);
}

core::notices::NoticeClock notice_clock_from(platform::Clock& clock) {
  return core::notices::NoticeClock{
      [&clock] { return core::notices::unix_ms_of(clock.wall()); },
      [&clock] { return clock.monotonic(); },
  };
}

std::expected<void, std::string> run_on_main_thread(platform::Shell& app,
                                                    const std::function<std::expected<void, std::string>()>& op) {
  if (app.on_main_thread()) return op();
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answer = done->get_future();
  if (auto r = app.dispatch_main([op, done] { done->set_value(op()); }); !r) return std::unexpected(r.error());
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The main thread dropped the task unrun: its loop has ended.
    return std::unexpected("the main thread no longer accepts tasks");
  }
}

}  // namespace velmoran::app::notifications
