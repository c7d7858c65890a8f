#pragma once
// Every wait, deadline and period of the application goes through a Clock, so that tests can run
// minute- and hour-long waits in milliseconds with a ManualClock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

namespace velmoran::platform {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary origin; never goes back.
  virtual Duration monotonic() = 0;
  // Wall-clock time.
  virtual std::chrono::system_clock::time_point wall() = 0;
  // Sleeps for the whole duration (a sleep cut short by a signal continues for the rest), or until
  // `stop` is requested, whichever comes first.
  virtual void sleep_for(Duration d, std::stop_token stop = {}) = 0;
};

class SystemClock final : public Clock {
 public:
  Duration monotonic() override;
  std::chrono::system_clock::time_point wall() override;
  void sleep_for(Duration d, std::stop_token stop = {}) override;
};

// The process-wide system clock.
Clock& system_clock();

// A clock that moves only when told to. In auto-advance mode a sleep moves the clock by its duration
// at once; otherwise a sleeping thread waits until advance() has moved the clock past its wake time
// (or its stop is requested). A sleep whose stop is already requested returns at once, unmoved.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(bool auto_advance = true,
                       std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::time_point{});
  Duration monotonic() override;
  std::chrono::system_clock::time_point wall() override;
  void sleep_for(Duration d, std::stop_token stop = {}) override;

  void advance(Duration d);
  void set_wall(std::chrono::system_clock::time_point t);
  // Number of sleeps begun so far, and the number of threads sleeping right now.
  std::uint64_t sleeps();
  int sleeping();
  // The earliest time (on the monotonic scale) at which a sleeping thread wakes; none when no
  // thread sleeps.
  std::optional<Duration> next_wake();
  // Waits (in real time, at most `limit`) until at least `n` threads are sleeping on this clock.
  bool wait_for_sleepers(int n, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool auto_advance_;
  Duration now_{0};
  std::chrono::system_clock::duration wall_offset_{0};
  std::chrono::system_clock::time_point wall_start_;
  std::uint64_t sleeps_ = 0;
  int sleeping_ = 0;
  std::multiset<Duration> wakes_;
};

}  // namespace velmoran::platform
