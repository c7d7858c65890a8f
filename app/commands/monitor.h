#pragma once
// The monitor's commands and what they are handed: the controller link (subscriptions, the log
// cache, the speed history, the engine's controller), the traffic statistics, the store with its
// lock (the log settings), the data directory and a mediator for the save panel of the log export.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/ipc/command_table.h"
#include "app/state/store_service.h"
#include "app/platform/clock/clock.h"
#include "core/log_export/log_redaction.h"
#include "core/store/store_file.h"

namespace velmoran::core::traffic_stats {
class TrafficStatsStore;
}
namespace velmoran::app::link {
class ControllerLink;
}

namespace velmoran::app::commands {

class MonitorMediator {
 public:
  virtual ~MonitorMediator() = default;
  // The system's save panel with the export's default name and filter; none when cancelled.
  virtual std::optional<std::filesystem::path> choose_export_path(const core::log_export::ExportSaveDialog& dialog) = 0;
};

struct MonitorContext {
  link::ControllerLink& link;
  core::traffic_stats::TrafficStatsStore* stats;  // none: the statistics did not load
  state::StoreService& store;
  std::filesystem::path data_dir;
  platform::Clock& clock;
  MonitorMediator& app;
};

// Traffic, connection and log monitor, on the context under the parameter name `state`.
ipc::CommandFamily monitor_commands(const ipc::Slot<MonitorContext>& state);

// {"domains":[..],"nodes":[..],"daily":[..]} of the stored days from today back over `days`
// dates (absent: 7; clamped to 1..90); rankings hold the ten largest.
std::string traffic_stats_report(const core::traffic_stats::TrafficStatsStore& stats, std::optional<std::uint64_t> days,
                                 std::string_view today);

}  // namespace velmoran::app::commands
