/*
 * Measures one node's delay by asking the controller through a request function the caller
 * supplies, and works out how long a whole batch may take. A test sends one request and, only
 * after a timeout and only where a second URL exists, one more. Each request is framed by the same
 * check before and after it, so a test that went stale or ran out of time reports that instead of
 * a measurement. The tester keeps no results between calls; the deadline it was built with is
 * shared by all its requests.
 */
#include "app/engine/link/delay_tester.h"

#include <algorithm>

#include "app/engine/bridge/texts.h"
#include "app/language/message_language.h"

namespace velmoran::app::link {

using namespace std::chrono_literals;
using bridge::DelayClass;

namespace {

// A time before 1970 gives 0, where the plain cast would wrap to a huge number.
std::uint64_t wall_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::optional<DelaySample> NodeDelayResult::sample() const {
  if (cls != DelayClass::ok || !delay_ms) return std::nullopt;
  return DelaySample{*delay_ms, reviewed, target, tested_at_ms, sample_count};
}

// With the default budget 25 nodes make 3 rounds and 42 s; 9 rounds would be 126 s and are cut to
// 120 s; from 10 rounds on the product is not computed at all. The grace is added after the cap.
// round_size and per_round are divisors and must not be zero.
std::chrono::seconds DelayBudget::for_nodes(std::uint64_t node_count) const {
  const std::uint64_t n = std::max<std::uint64_t>(node_count, 1);
  const std::uint64_t rounds = n / round_size + (n % round_size != 0 ? 1 : 0);
  const auto per = static_cast<std::uint64_t>(per_round.count());
  const auto limit = static_cast<std::uint64_t>(cap.count());
  // Saturates instead of overflowing for a huge count.
  const std::uint64_t seconds = rounds > limit / per + 1 ? limit : std::min(per * rounds, limit);
  return std::chrono::seconds(seconds) + grace;
}

ProbeUrls probe_urls_for(bool singbox) {
  if (singbox) return {std::string(bridge::kSecureProbeUrl), std::nullopt};
  return {std::string(bridge::kPrimaryProbeUrl), std::string(bridge::kSecondProbeUrl)};
}

// Being current is asked first, so a test both stale and late reports cancelled. The deadline
// instant itself already counts as spent.
std::optional<DelayTester::Failure> DelayTester::check_budget() const {
  if (!still_current_()) return Failure{DelayClass::cancelled, localized(bridge::texts::delay_test_cancelled())};
  if (clock_.monotonic() < deadline_) return std::nullopt;
  return Failure{DelayClass::skipped, localized(bridge::texts::budget_exhausted())};
}

std::expected<std::uint64_t, DelayTester::Failure> DelayTester::probe_once(std::string_view node,
                                                                           std::string_view url) const {
  if (auto f = check_budget()) return std::unexpected(*f);
  // The clock is read anew and may have passed the deadline since the check, hence the floor at
  // zero.
  const auto now = clock_.monotonic();
  const auto remaining = deadline_ > now ? deadline_ - now : platform::Clock::Duration::zero();
  // With 20 s left the limit is 7 s, with 3 s left it is 3 s. The cast drops fractions, so less
  // than a millisecond gives 0 and is refused below.
  const auto limit = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(remaining),
                              std::chrono::milliseconds(kDelayRequestLimit));
  if (limit <= 0ms) return std::unexpected(Failure{DelayClass::skipped, localized(bridge::texts::budget_exhausted())});
  const auto outcome = request_(node, url, limit);
  // A test closed or a configuration changed during the request wins over its result.
  if (auto f = check_budget()) return std::unexpected(*f);
  if (outcome.cls == DelayClass::ok && outcome.delay_ms > 0) return outcome.delay_ms;
  // An "ok" with a delay of 0 is no measurement and is turned into a failure.
  if (outcome.cls == DelayClass::ok) return std::unexpected(Failure{DelayClass::failed, outcome.message});
  return std::unexpected(Failure{outcome.cls, outcome.message});
}

NodeDelayResult DelayTester::test(std::string_view node, const ProbeUrls& urls) const {
  const auto measured = [&](std::uint64_t delay, std::string_view target, bool reviewed) {
    NodeDelayResult r;
    r.cls = DelayClass::ok;
    r.delay_ms = delay;
    r.reviewed = reviewed;
    r.target = std::string(target);
    // Counts requests, not successes: a reviewed result includes the first one that timed out.
    r.sample_count = reviewed ? 2 : 1;
    r.tested_at_ms = wall_ms(clock_.wall());
    return r;
  };
  const auto failed = [](Failure f) {
    NodeDelayResult r;
    r.cls = f.cls;
    r.detail = std::move(f.text);
    return r;
  };
  auto first = probe_once(node, urls.first);
  if (first) return measured(*first, urls.first, false);
  if (first.error().cls != DelayClass::timeout || !urls.review) return failed(std::move(first.error()));
  auto review = probe_once(node, *urls.review);
  if (review) return measured(*review, *urls.review, true);
  // After a review its own failure is reported, not the first request's timeout.
  return failed(std::move(review.error()));
}

}  // namespace velmoran::app::link
