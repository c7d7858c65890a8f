#pragma once
// The delay test of one node under a batch's deadline, shared by the Nodes page's delay-test tasks
// and the status menu's latency test: the probe URL and the review of a timed-out measurement, the
// per-request time limit, and the two checks that frame every controller request (a test that
// stopped being current, or ran out of time, wins over whatever the request measured). What the
// two callers differ in (how a request reaches the controller, what "still current" means, the
// batch's budget) is handed in.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine/bridge/proxies.h"
#include "app/platform/clock/clock.h"

namespace velmoran::app::link {

// One successful measurement.
struct DelaySample {
  std::uint64_t delay_ms = 0;
  bool reviewed = false;
  std::string target;
  std::uint64_t tested_at_ms = 0;
  std::uint8_t sample_count = 0;
  bool operator==(const DelaySample&) const = default;
};

struct NodeDelayResult {
  bridge::DelayClass cls = bridge::DelayClass::controller;
  std::optional<std::uint64_t> delay_ms;
  bool reviewed = false;
  std::string target;
  std::uint64_t tested_at_ms = 0;
  std::uint8_t sample_count = 0;
  std::string detail;
  // The measurement of an "ok" result.
  std::optional<DelaySample> sample() const;
};

// The time budget of a batch: `per_round` for every started round of `round_size` nodes (an empty
// batch counts as one node), at most `cap`, then `grace` on top.
struct DelayBudget {
  std::chrono::seconds per_round{14};
  std::uint64_t round_size = 10;
  std::chrono::seconds cap{120};
  std::chrono::seconds grace{0};
  std::chrono::seconds for_nodes(std::uint64_t node_count) const;
};
// A Nodes-page task: 14 s per started ten nodes, at most 120 s.
inline constexpr DelayBudget kNodesPageBudget{};
// The status menu's test: 14 s per started ten nodes, at most 100 s, plus 20 s.
inline constexpr DelayBudget kStatusMenuBudget{.cap = std::chrono::seconds(100), .grace = std::chrono::seconds(20)};

// The probe URLs of a node: the first request's, and the one asked once more when the first timed
// out (mihomo only).
struct ProbeUrls {
  std::string first;
  std::optional<std::string> review;
};
// The controller's engine kind picks them: sing-box the secure URL alone, mihomo the plain one
// reviewed with the second provider's.
ProbeUrls probe_urls_for(bool singbox);

// A controller request is never limited to more than this, whatever is left of the budget.
inline constexpr std::chrono::seconds kDelayRequestLimit{7};

class DelayTester {
 public:
  // One delay request for a node against a probe URL, limited to `limit` as a whole.
  using Request = std::function<bridge::NodeDelayOutcome(std::string_view node, std::string_view url,
                                                         std::chrono::milliseconds limit)>;
  // The test is still the current one (its engine still runs, its configuration is unchanged, it
  // was not closed or replaced).
  using StillCurrent = std::function<bool()>;

  DelayTester(platform::Clock& clock, Request request, StillCurrent still_current, platform::Clock::Duration deadline)
      : clock_(clock), request_(std::move(request)), still_current_(std::move(still_current)), deadline_(deadline) {}

  // Measures the node: "ok" with its sample, or the class and text of what stopped it.
  NodeDelayResult test(std::string_view node, const ProbeUrls& urls) const;

 private:
  struct Failure {
    bridge::DelayClass cls;
    std::string text;
  };
  std::optional<Failure> check_budget() const;
  [[nodiscard]] std::expected<std::uint64_t, Failure> probe_once(std::string_view node, std::string_view url) const;

  platform::Clock& clock_;
  Request request_;
  StillCurrent still_current_;
  platform::Clock::Duration deadline_;
};

}  // namespace velmoran::app::link
