/*
 * Each thread is listed with a flag that it sets once its body has returned. New spawns and counts
 * first clear out flagged entries, so finished threads don't pile up, while stopping takes over
 * the whole list and joins it without mu_ held.
 */
#include "app/platform/tasks/thread_group.h"

namespace velmoran::platform {

ThreadGroup::~ThreadGroup() { stop_and_join(); }

void ThreadGroup::reap() {
  std::lock_guard done_lock(*done_mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (*it->done) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ThreadGroup::spawn(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  reap();
  auto done = std::make_shared<bool>(false);
  // The thread keeps its own shares of the flag and its mutex, so marking the end never touches
  // the group itself.
  threads_.push_back(Entry{std::jthread([body = std::move(body), done, done_mu = done_mu_](std::stop_token stop) {
                             body(stop);
                             std::lock_guard done_lock(*done_mu);
                             *done = true;
                           }),
                           done});
  return true;
}

void ThreadGroup::stop_and_join() {
  std::list<Entry> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Emptied under the lock but joined outside it, since a body that calls spawn or running while
    // stopping would otherwise deadlock.
    threads.swap(threads_);
  }
  for (auto& entry : threads) entry.thread.request_stop();
  for (auto& entry : threads)
    if (entry.thread.joinable()) entry.thread.join();
}

std::size_t ThreadGroup::running() {
  std::lock_guard lock(mu_);
  reap();
  return threads_.size();
}

ThreadGroup& background_threads() {
  static ThreadGroup* group = new ThreadGroup();  // never destroyed: the entry joins it before the end
  return *group;
}

}  // namespace velmoran::platform
