#pragma once
// The wake observer: every resume from sleep becomes the same signal as a change of the network
// configuration, so that the network guard treats a wake like a network change. Producers bump the
// channel's change count and then try to queue one unit event in it (capacity 1); they never wait,
// so several changes before the guard's next cycle collapse into one event, while the count tells
// the guard that something changed during its cycle.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "app/platform/shell/shell.h"

namespace velmoran::app::network {

class NetworkChangeChannel {
 public:
  // Count first, then a send that never waits; false when the event was dropped (full or closed).
  bool signal();
  // Every signal so far, the dropped ones too.
  std::uint64_t change_count() const { return changes_.load(std::memory_order_acquire); }
  // The guard's side: takes the queued event, waiting at most `limit`.
  bool receive(std::chrono::milliseconds limit);
  // Takes the queued event, waiting for one as long as it takes; false once `stop` is requested.
  bool receive(std::stop_token stop);
  void close();  // the receiver is gone: later events are dropped

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool full_ = false;
  bool closed_ = false;
  std::atomic<std::uint64_t> changes_{0};
};

// Registers the wake block: every wake (the system's resume news, or the test trigger) signals the
// channel. Answers whether it is the first block of the process.
bool observe_wake(std::shared_ptr<NetworkChangeChannel> channel);
// Runs every registered wake block, as a resume from sleep would.
void trigger_wake();

// Creates the channel, schedules observe_wake on the main thread (the first one also asks the shell
// for the system's resume news) and starts the network watch with it.
// The watch runs on a background thread of the process until its stop token is requested.
void start_network_change_sources(
    platform::Shell& app,
    std::function<void(std::shared_ptr<NetworkChangeChannel>, std::stop_token)> start_network_watch);

}  // namespace velmoran::app::network
