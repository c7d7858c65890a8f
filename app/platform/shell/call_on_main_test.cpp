// test-label: shell
#include "app/platform/shell/call_on_main.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velmoran::platform {
namespace {

// A main loop driven by the test: it runs or drops what was queued when told to.
class Loop : public MainThread {
 public:
  std::expected<void, std::string> dispatch_main(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected("closed");
    tasks_.push_back(std::move(task));
    cv_.notify_all();
    return {};
  }
  bool on_main_thread() override { return std::this_thread::get_id() == main_; }

  void wait_for_task() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !tasks_.empty(); });
  }
  void run_all() {
    for (auto& t : take()) t();
  }
  // Ends as a loop does at exit: queued tasks are destroyed unrun, later ones refused.
  void close() {
    auto dropped = take(true);
    dropped.clear();
  }

 private:
  std::deque<std::function<void()>> take(bool close = false) {
    std::lock_guard lock(mu_);
    closed_ = closed_ || close;
    return std::exchange(tasks_, {});
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  std::thread::id main_ = std::this_thread::get_id();
};

TEST(CallOnMain, AnswersFromTheMainThreadAndEndsWhenTheLoopDropsOrRefusesTheTask) {
  Loop loop;
  // Run: the caller gets the function's result, computed on the main thread.
  std::optional<std::thread::id> ran_on;
  std::optional<int> answer;
  std::thread caller([&] {
    answer = call_on_main(loop, [&] {
      ran_on = std::this_thread::get_id();
      return 7;
    });
  });
  loop.wait_for_task();
  loop.run_all();
  caller.join();
  EXPECT_EQ(answer, 7);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // On the main thread itself it runs at once.
  EXPECT_EQ(call_on_main(loop, [] { return std::string("now"); }), "now");

  // The loop ends with the task still queued: the waiting thread is let go with nothing (it used to
  // wait for ever, and the exit that joined it with it).
  bool dropped_ran = false;
  std::optional<bool> dropped{true};
  std::thread waiter([&] { dropped = call_on_main(loop, [&] { dropped_ran = true; }); });
  loop.wait_for_task();
  loop.close();
  waiter.join();
  EXPECT_FALSE(dropped.has_value());
  EXPECT_FALSE(dropped_ran);

  // A closed loop refuses at once.
  std::thread late([&] { answer = call_on_main(loop, [] { return 1; }); });
  late.join();
  EXPECT_FALSE(answer.has_value());
}

}  // namespace
}  // namespace velmoran::platform
