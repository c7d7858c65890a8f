/*
 * Passes wakes and network changes to a receiver through a channel with one event slot.
 * start_network_change_sources shares one channel between the wake list and the background watch;
 * trigger_wake signals the listed channels, and receive empties the slot. mu_ guards a channel's
 * flags, g_blocks_mu the list.
 */
#include "app/network/wake_observer.h"
#include "app/platform/tasks/thread_group.h"

#include <thread>
#include <vector>

namespace velmoran::app::network {

namespace {

std::mutex g_blocks_mu;
std::vector<std::shared_ptr<NetworkChangeChannel>> g_blocks;  // kept for the life of the process

}  // namespace

bool NetworkChangeChannel::signal() {
  // Raised before full_ is set, so whoever takes the event already sees a count that includes it.
  changes_.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard lock(mu_);
    if (closed_ || full_) return false;
    full_ = true;
  }
  cv_.notify_one();
  return true;
}

bool NetworkChangeChannel::receive(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return full_; })) return false;
  full_ = false;
  return true;
}

bool NetworkChangeChannel::receive(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // A queued event wins over a stop: the wait answers with the predicate's value, so false means
  // stopped with nothing queued.
  if (!cv_.wait(lock, stop, [&] { return full_; })) return false;
  full_ = false;
  return true;
}

void NetworkChangeChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  full_ = false;
}

bool observe_wake(std::shared_ptr<NetworkChangeChannel> channel) {
  std::lock_guard lock(g_blocks_mu);
  g_blocks.push_back(std::move(channel));
  // Read under the same lock as the push, so exactly one caller gets true even when registrations
  // race.
  return g_blocks.size() == 1;
}

void trigger_wake() {
  std::vector<std::shared_ptr<NetworkChangeChannel>> blocks;
  {
    std::lock_guard lock(g_blocks_mu);
    // Signalling from a copy keeps g_blocks_mu free for new registrations meanwhile.
    blocks = g_blocks;
  }
  for (auto& b : blocks) b->signal();
}

void start_network_change_sources(
    platform::Shell& app,
    std::function<void(std::shared_ptr<NetworkChangeChannel>, std::stop_token)> start_network_watch) {
  auto channel = std::make_shared<NetworkChangeChannel>();
  (void)app.dispatch_main([&app, channel] {
    // The system's resume news is watched once; every later block hears it through the trigger.
    if (observe_wake(channel)) app.watch_system_wake(trigger_wake);
  });
  if (start_network_watch)
    platform::background_threads().spawn(
        [start_network_watch, channel](std::stop_token stop) { start_network_watch(channel, stop); });
}

}  // namespace velmoran::app::network
