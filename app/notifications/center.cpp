#include "app/notifications/center.h"

#include <future>
#include <memory>

namespace velmoran::app::notifications {

void Publisher::publish(Notice notice) const { core::notices::publish_notice(center_, std::move(notice)); }

void Publisher::publish_result(std::string source, std::string code, std::optional<std::string> details) const {
  core::notices::publish_result_notice(center_, std::move(source), std::move(code), std::move(details));
}

void Publisher::resolve_by_source(std::string_view source) const {
  core::notices::resolve_notices_by_source(center_, source);
}

core::notices::NoticeClock notice_clock_from(platform::Clock& clock) {
  return core::notices::NoticeClock{
      [&clock] { return core::notices::unix_ms_of(clock.wall()); },
      [&clock] { return clock.monotonic(); },
  };
}

std::expected<void, std::string> run_on_main_thread(platform::MainThread& main,
                                                    const std::function<std::expected<void, std::string>()>& op) {
  if (main.on_main_thread()) return op();
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answer = done->get_future();
  if (auto r = main.dispatch_main([op, done] { done->set_value(op()); }); !r) return std::unexpected(r.error());
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The main thread dropped the task unrun: its loop has ended.
    return std::unexpected("the main thread no longer accepts tasks");
  }
}

}  // namespace velmoran::app::notifications
