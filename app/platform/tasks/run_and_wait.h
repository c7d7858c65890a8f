#pragma once
// Runs a function on a pool's worker and waits for its result, for a task that must not block its own
// thread's pool (an asynchronous command waiting for files or child processes).

#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "app/platform/tasks/task_pool.h"
#include "app/platform/tasks/user_action.h"

namespace velmoran::platform {

// The function's result, computed on a worker of `pool` (the blocking pool unless another is named).
// An exception it throws is thrown here, in the waiting thread, where the caller can answer it,
// instead of ending the worker. The worker serves the user's action while the caller does. A caller
// that is itself a worker of that pool computes it in place: waiting for another worker would hold
// two for one piece of work.
template <class F, class R = std::invoke_result_t<F&>>
R run_and_wait(F work, TaskPool& pool = blocking_pool()) {
  if (TaskPool::current() == &pool) return work();
  auto done = std::make_shared<std::promise<R>>();
  auto answer = done->get_future();
  pool.post([done, work = std::move(work), user = serves_user_action()]() mutable {
    const UserActionScope scope(user);
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        done->set_value();
      } else {
        done->set_value(work());
      }
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return answer.get();
}

// `run_and_wait` for work that answers an expected value or an error: an exception it throws
// answers its own text as the error (an error text, or a message of those words when the error is
// a message, which has `verbatim`).
template <class F, class R = std::invoke_result_t<F&>>
R run_and_wait_expected(F work, TaskPool& pool = blocking_pool()) {
  try {
    return run_and_wait(std::move(work), pool);
  } catch (const std::exception& e) {
    using E = typename R::error_type;
    if constexpr (std::is_constructible_v<E, std::string>)
      return std::unexpected(E(std::string(e.what())));
    else
      return std::unexpected(E::verbatim(std::string(e.what())));
  }
}

}  // namespace velmoran::platform
