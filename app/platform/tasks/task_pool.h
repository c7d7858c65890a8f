#pragma once
// A fixed set of worker threads that run detached tasks in the order they were queued.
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
  explicit TaskPool(std::size_t threads);
  ~TaskPool();  // finishes the queued tasks, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);

 private:
  void worker(std::stop_token st);
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> threads_;
};

// The process-wide pool of asynchronous commands, created on first use.
TaskPool& async_pool();
// The process-wide pool for blocking work (files, child processes) of asynchronous commands.
TaskPool& blocking_pool();

}  // namespace velmoran::platform
