#pragma once
// Worker threads that run detached tasks in the order they were queued. A worker is started only
// when a task finds none waiting, up to the pool's size, so a pool costs no thread (no stack, no
// allocator arena) before its first task, and an idle application keeps only the workers its busiest
// moment needed. Started workers stay until the pool ends.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmoran::platform {

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads);
  ~TaskPool();  // finishes the queued tasks, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);

  // Workers started so far.
  std::size_t threads() const;
  // The most workers it starts.
  std::size_t size() const { return max_threads_; }
  // The pool whose worker the calling thread is; none on any other thread.
  static TaskPool* current();

 private:
  void worker(std::stop_token st);
  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t waiting_ = 0;  // workers waiting for a task
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// The process-wide pool of asynchronous commands, created on first use.
TaskPool& async_pool();
// The process-wide pool for blocking work (files, child processes) of asynchronous commands.
TaskPool& blocking_pool();

}  // namespace velmoran::platform
