#include "app/settings/activity.h"

namespace velmoran::app::settings {

std::unique_ptr<ActivityState> load_daily_state(const std::filesystem::path& data_dir) {
  auto s = std::make_unique<ActivityState>();
  s->path = data_dir / "activity-reporting.json";
  return s;
}

void send_activity_report(std::stop_token) {}

}  // namespace velmoran::app::settings
