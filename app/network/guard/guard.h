#pragma once
// The network proxy guard: after a network change (or a wake) it waits until the network answers
// without the engine, probes the proxied path, records fault evidence, and repairs what it can in
// system-proxy mode: the primary service's proxy settings when they were lost while the engine
// answers, or the engine (at most twice per run, 90 s apart) when it stopped answering. It never
// acts while TUN is on, while the settings are someone else's, or while a configuration change or
// an engine restart is under way (it only tries those locks).
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "app/network/guard/generation.h"
#include "app/network/wake_observer.h"

namespace velmoran::app::guard {

class NetworkGuard {
 public:
  NetworkGuard(const GuardContext& ctx, std::shared_ptr<network::NetworkChangeChannel> channel)
      : ctx_(ctx), channel_(std::move(channel)) {}

  // The guard thread's body: a cycle for every event until `stop`.
  void run(std::stop_token stop);
  // One cycle after an event: the settle time, the drain, up to three attempts.
  void run_cycle(std::stop_token stop);

  std::uint32_t engine_restarts() const { return restarts_; }

 private:
  enum class End { Stop, Retry };
  End attempt(std::uint64_t change_mark, std::stop_token stop);
  std::optional<Generation> baseline_sample();
  // Whether the network changed (or the system woke) since the count was `mark`.
  bool changed_since(std::uint64_t mark) const { return channel_->change_count() != mark; }

  const GuardContext& ctx_;
  std::shared_ptr<network::NetworkChangeChannel> channel_;
  std::optional<std::pair<Generation, std::string>> last_failed_recovery_;
  std::uint32_t restarts_ = 0;
  std::optional<platform::Clock::Duration> last_restart_;
};

}  // namespace velmoran::app::guard

namespace velmoran::app::guard {

class ChangeSource;

// The network watch as setup starts it: the source's notices feed the channel, and the guard runs
// on a thread of the process group once the source is set up. Returns when `stop` is requested.
void run_network_watch(const GuardContext& ctx, const std::shared_ptr<network::NetworkChangeChannel>& channel,
                       ChangeSource& source, std::stop_token stop);

}  // namespace velmoran::app::guard
