#include "app/platform/tasks/task_pool.h"

#include <algorithm>
#include <utility>

namespace velmoran::platform {

namespace {
thread_local TaskPool* current_pool = nullptr;
}  // namespace

TaskPool* TaskPool::current() { return current_pool; }

TaskPool::TaskPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

TaskPool::~TaskPool() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;  // a task posted while the queue drains starts no worker that nobody joins
    threads = std::move(threads_);
  }
  for (auto& t : threads) t.request_stop();
  cv_.notify_all();
  threads.clear();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    // Every queued task beyond the waiting workers would otherwise wait for a running one to end:
    // a worker more, as long as the pool has room for it. (A worker that was just woken still
    // counts as waiting until it takes its task, so a burst of posts starts as many as it needs.)
    if (!stopping_ && queue_.size() > waiting_ && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this](std::stop_token st) { worker(st); });
      } catch (...) {
        // Without a new thread the task waits for a worker that is running; with none at all
        // it would never run, so the caller learns of it.
        if (threads_.empty()) {
          queue_.pop_back();
          throw;
        }
      }
    }
  }
  cv_.notify_one();
}

std::size_t TaskPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void TaskPool::worker(std::stop_token st) {
  current_pool = this;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      const bool got = cv_.wait(lock, st, [&] { return !queue_.empty(); });
      --waiting_;
      if (!got) return;  // stop requested and nothing left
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
