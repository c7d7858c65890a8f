#include "app/platform/tasks/thread_scope.h"

namespace velmoran::platform {

ThreadScope::~ThreadScope() { stop_and_wait(); }

void ThreadScope::ended() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) cv_.notify_all();
}

bool ThreadScope::spawn(std::function<void(std::stop_token)> body) {
  {
    std::lock_guard lock(mu_);
    if (stop_.stop_requested()) return false;
    ++running_;
  }
  bool started = false;
  try {
    started = group_.spawn([this, body = std::move(body)](std::stop_token group) mutable {
      // Counted out however the body leaves, and only after the body and what it holds are gone:
      // whoever waits may then take down what they used.
      struct Done {
        ThreadScope* scope;
        ~Done() { scope->ended(); }
      } done{this};
      const auto run = std::move(body);
      std::stop_source either;
      std::stop_callback by_group(group, [&either] { either.request_stop(); });
      std::stop_callback by_scope(stop_.get_token(), [&either] { either.request_stop(); });
      run(either.get_token());
    });
  } catch (...) {
    ended();
    throw;
  }
  if (!started) ended();
  return started;
}

void ThreadScope::stop_and_wait() {
  // Not under the lock: the stop wakes the threads through their callbacks, which may end them.
  stop_.request_stop();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

std::size_t ThreadScope::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace velmoran::platform
