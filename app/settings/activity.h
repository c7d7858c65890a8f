#pragma once
// The daily activity report as far as the application shell needs it today: its state in the
// application state and the thread body that setup starts. A stand-in: the state keeps the
// defaults (reporting enabled) and nothing is ever sent; the settings subsystem replaces this file.
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>

namespace velmoran::app::settings {

struct ActivityState {
  std::filesystem::path path;
  std::mutex mu;
  bool enabled = true;
};

std::unique_ptr<ActivityState> load_daily_state(const std::filesystem::path& data_dir);
void send_activity_report(std::stop_token stop);

}  // namespace velmoran::app::settings
