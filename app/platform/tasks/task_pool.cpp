#include "app/platform/tasks/task_pool.h"

#include <algorithm>
#include <utility>

namespace velmoran::platform {

TaskPool::TaskPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this](std::stop_token st) { worker(st); });
}

TaskPool::~TaskPool() {
  for (auto& t : threads_) t.request_stop();
  cv_.notify_all();
  threads_.clear();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void TaskPool::worker(std::stop_token st) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, st, [&] { return !queue_.empty(); });
      if (queue_.empty()) return;  // stop requested and nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

TaskPool& async_pool() {
  static TaskPool* pool = new TaskPool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

TaskPool& blocking_pool() {
  static TaskPool* pool = new TaskPool(16);
  return *pool;
}

}  // namespace velmoran::platform
