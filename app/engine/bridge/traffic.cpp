/*
 * Parses throughput frames into samples, formats rates as short text and keeps a bounded history.
 * The sample and the event payload are parsed from a frame independently, and both give an empty
 * optional on bad JSON instead of throwing. One mutex guards the history, so threads may push and
 * read it concurrently.
 */
#include "app/engine/bridge/traffic.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace velmoran::app::bridge {

namespace {

std::uint64_t whole(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

}  // namespace

std::string speed_text(std::uint64_t v) {
  static constexpr const char* kUnits[] = {"B/s", "K/s", "M/s", "G/s", "T/s"};
  if (v <= 999) return fmt::format("{}B/s", v);
  // Ten binary digits make one unit step: 1536 has log2 10.58, so e is 1 and the text "1.5K/s".
  int e = std::min(static_cast<int>(std::floor(std::log2(static_cast<double>(v)))) / 10, 4);
  double c = static_cast<double>(v) / std::pow(1024.0, e);
  // 1023500 is 999.5 K, which would round to "1000K/s"; the step up gives "1.0M/s".
  if (std::round(c) >= 1000.0 && e < 4) {
    ++e;
    c = static_cast<double>(v) / std::pow(1024.0, e);
  }
  if (c < 9.95) return fmt::format("{:.1f}{}", c, kUnits[e]);
  return fmt::format("{:.0f}{}", std::round(c), kUnits[e]);
}

std::string speed_title(const SpeedSample& s) {
  return fmt::format("{:>6}\n{:>6}", speed_text(s.up), speed_text(s.down));
}

std::optional<SpeedSample> parse_speed_sample(std::string_view frame) {
  const auto value = nlohmann::json::parse(frame, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  // Valid JSON that is no object counts as a zero sample, not as a failure.
  if (!value.is_object()) return SpeedSample{};
  return SpeedSample{whole(value, "up"), whole(value, "down")};
}

std::optional<std::string> traffic_event_payload(std::string_view frame) {
  const auto value = nlohmann::json::parse(frame, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void SpeedHistory::push(SpeedSample s) {
  std::lock_guard lock(mu_);
  samples_.push_back(s);
  while (samples_.size() > kLimit) samples_.pop_front();
}

void SpeedHistory::clear() {
  std::lock_guard lock(mu_);
  samples_.clear();
}

std::vector<SpeedSample> SpeedHistory::samples() {
  std::lock_guard lock(mu_);
  return {samples_.begin(), samples_.end()};
}

std::string SpeedHistory::json() {
  std::string out = "[";
  // samples() locks and returns a copy; holding mu_ here as well would deadlock.
  for (const auto& s : samples()) {
    if (out.size() > 1) out += ',';
    out += fmt::format(R"({{"up":{},"down":{}}})", s.up, s.down);
  }
  out += ']';
  return out;
}

}  // namespace velmoran::app::bridge
