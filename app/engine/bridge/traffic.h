#pragma once
// The engine's throughput feed ("/traffic": one JSON object per sample with the bytes per second
// "up" and "down"): the UI event's payload, the status item's speed title and the recent speed
// history.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::app::bridge {

struct SpeedSample {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool operator==(const SpeedSample&) const = default;
};

// "0B/s" … "999B/s", then one decimal below 9.95 ("1.5K/s"), else whole units ("10K/s"), in powers
// of 1024 up to T/s; a value that would show as 1000 or more moves to the next unit.
std::string speed_text(std::uint64_t bytes_per_second);
// The status item's two lines: upload above download, each right-aligned in 6 characters.
std::string speed_title(const SpeedSample& sample);

// The frame's "up" and "down" when they are whole numbers of 0 or more (else 0); none when the
// frame is not JSON.
std::optional<SpeedSample> parse_speed_sample(std::string_view frame);
// The `traffic://data` payload: the frame's value as it is, written with its object members in
// byte order of their names; none when the frame is not JSON.
std::optional<std::string> traffic_event_payload(std::string_view frame);

// The samples of the current engine run, oldest first, at most 120.
class SpeedHistory {
 public:
  static constexpr std::size_t kLimit = 120;
  void push(SpeedSample s);
  void clear();
  std::vector<SpeedSample> samples();
  // [{"up":..,"down":..},...]
  std::string json();

 private:
  std::mutex mu_;
  std::deque<SpeedSample> samples_;
};

}  // namespace velmoran::app::bridge
