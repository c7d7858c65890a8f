/*
 * Supplies real time from the system, or a time value that tests move by hand. In the manual clock
 * one mutex guards the changing state, and one condition serves both the sleepers and the tests
 * waiting for them. A wake time counts from the moment the sleep begins, so a test should wait for
 * the sleeper before it advances the clock.
 */
#include "app/platform/clock/clock.h"

#include <cerrno>
#include <ctime>

namespace velmoran::platform {

Clock::Duration SystemClock::monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::chrono::system_clock::time_point SystemClock::wall() { return std::chrono::system_clock::now(); }

void SystemClock::sleep_for(Duration d, std::stop_token stop) {
  if (d <= Duration::zero() || stop.stop_requested()) return;
  if (stop.stop_possible()) {
    // A condition that only the stop request wakes; the wait runs on the monotonic clock.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false, so a spurious wake goes back to waiting for the rest of the time.
    cv.wait_for(lock, stop, d, [] { return false; });
    return;
  }
  timespec req{};
  req.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  // What is left after the whole seconds: 1.5 s gives tv_sec 1 and tv_nsec 500000000.
  req.tv_nsec = static_cast<long>((d - std::chrono::seconds(req.tv_sec)).count());
  timespec rem{};
  while (nanosleep(&req, &rem) == -1 && errno == EINTR) req = rem;
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(bool auto_advance, std::chrono::system_clock::time_point wall_start)
    : auto_advance_(auto_advance), wall_start_(wall_start) {}

Clock::Duration ManualClock::monotonic() {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::wall() {
  std::lock_guard lock(mu_);
  return wall_start_ + wall_offset_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_);
}

void ManualClock::sleep_for(Duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (stop.stop_requested()) return;
  ++sleeps_;
  if (auto_advance_) {
    if (d > Duration::zero()) now_ += d;
    cv_.notify_all();
    return;
  }
  const Duration wake = now_ + d;
  ++sleeping_;
  auto pending = wakes_.insert(wake);
  cv_.notify_all();
  cv_.wait(lock, stop, [&] { return now_ >= wake; });
  // Erased by iterator, because erasing by value would also remove other sleepers with the same
  // wake time. A stopped sleep passes here too.
  wakes_.erase(pending);
  --sleeping_;
}

std::optional<Clock::Duration> ManualClock::next_wake() {
  std::lock_guard lock(mu_);
  if (wakes_.empty()) return std::nullopt;
  return *wakes_.begin();
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

void ManualClock::set_wall(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  wall_start_ = t;
  // Cancels the time already elapsed: set at now_ = 5 min, wall() reads t at once, and t + 1 min
  // after a further minute.
  wall_offset_ = -std::chrono::duration_cast<std::chrono::system_clock::duration>(now_);
}

std::uint64_t ManualClock::sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

int ManualClock::sleeping() {
  std::lock_guard lock(mu_);
  return sleeping_;
}

bool ManualClock::wait_for_sleepers(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return sleeping_ >= n; });
}

}  // namespace velmoran::platform
