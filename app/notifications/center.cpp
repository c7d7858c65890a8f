/*
 * Forwards publishing calls to the core notice functions with the stored center pointer, and
 * adapts the application's clock and main thread for the notice center.
 */
#include "app/notifications/center.h"

#include <memory>

#include "app/notifications/texts.h"
#include "app/platform/shell/call_on_main.h"

namespace velmoran::app::notifications {

void Publisher::publish(Notice notice) const { core::notices::publish_notice(center_, std::move(notice)); }

void Publisher::publish_result(std::string source, std::string code, std::optional<std::string> details) const {
  core::notices::publish_result_notice(center_, std::move(source), std::move(code), std::move(details));
}

void Publisher::resolve_by_source(std::string_view source) const {
  core::notices::resolve_notices_by_source(center_, source);
}

core::notices::NoticeClock notice_clock_from(platform::Clock& clock) {
  // Both lambdas hold the clock by reference, so it must outlive the returned NoticeClock.
  return core::notices::NoticeClock{
      [&clock] { return core::notices::unix_ms_of(clock.wall()); },
      [&clock] { return clock.monotonic(); },
  };
}

[[nodiscard]] Result<> run_on_main_thread(platform::MainThread& main,
                                          const std::function<std::expected<void, std::string>()>& op) {
  auto answer = platform::call_on_main(main, op);
  // An empty outer answer means the operation gave no result; the operation's own failure sits
  // inside the answer and is passed on below.
  if (!answer) return fail(texts::main_thread_gone());
  return with_outside_words(std::move(*answer));
}

}  // namespace velmoran::app::notifications
