#pragma once
// Runs a function on the main thread and waits for its result, from any thread.

#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "app/platform/shell/shell.h"

namespace velmoran::platform {

// The function's result, or nothing when the main loop refused the task or ended before running it.
// A function returning void gives `true` when it ran. On the main thread the function runs at once.
template <class F, class R = std::invoke_result_t<F&>, class Answer = std::conditional_t<std::is_void_v<R>, bool, R>>
std::optional<Answer> call_on_main(MainThread& main, F&& f) {
  auto run = [&f]() -> Answer {
    if constexpr (std::is_void_v<R>) {
      f();
      return true;
    } else {
      return f();
    }
  };
  if (main.on_main_thread()) return run();
  // The task is the promise's only owner: a loop that drops the task unrun breaks the promise, and
  // the wait ends instead of lasting for ever (a waiter holding it too would never see the break).
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  if (!main.dispatch_main([promise = std::move(promise), run]() mutable { promise->set_value(run()); }))
    return std::nullopt;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace velmoran::platform
