#pragma once
// The threads one owner starts in a thread group and must see ended before it goes: each body gets
// a stop token that fires when either the group stops (the process's exit) or the owner stops the
// scope, and `stop_and_wait` returns once every thread of the scope has ended. An owner whose
// threads use its members calls `stop_and_wait` at the start of its destructor (or keeps the
// scope as its last member), never from one of the scope's own threads.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>

#include "app/platform/tasks/thread_group.h"

namespace velmoran::platform {

class ThreadScope {
 public:
  explicit ThreadScope(ThreadGroup& group) : group_(group) {}
  ~ThreadScope();  // stop_and_wait
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

  // Starts a thread running `body` in the group; false once the scope or the group is stopping
  // (nothing starts). Throws std::system_error when the system refuses a thread.
  bool spawn(std::function<void(std::stop_token)> body);
  // Asks every thread of the scope to stop and waits until all have ended; later spawns start
  // nothing.
  void stop_and_wait();
  // Fires when the scope stops (not when the group does; a body's own token sees both).
  std::stop_token stop_token() const { return stop_.get_token(); }
  // The scope's threads that have not ended yet.
  std::size_t running() const;

 private:
  void ended();
  ThreadGroup& group_;
  std::stop_source stop_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
};

}  // namespace velmoran::platform
