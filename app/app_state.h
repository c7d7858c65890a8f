#pragma once
// The one state object of the running application, built once by setup and registered with the
// shell; every command and thread reaches it through app_state_lookup. Each part has its own lock.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>

#include "app/data/instance_lock.h"
#include "app/engine/bridge/link.h"
#include "app/engine/manager.h"
#include "app/monitor/traffic.h"
#include "app/network/sysproxy/controller.h"
#include "app/settings/activity.h"
#include "app/tray/status_menu.h"
#include "app/platform/shell/shell.h"

namespace velmoran::app {

struct DelayTestTask {
  std::string id;
};

struct SpeedSample {
  std::uint64_t up = 0, down = 0;
};

inline constexpr int kDelayProbePermits = 10;

// Fields in declaration order, which is also the order of their release.
struct AppState {
  AppState(InstanceLock lock, core::Store store, std::shared_ptr<engine::CoreManager> manager,
           std::unique_ptr<sysproxy::SysproxyState> sysproxy, std::filesystem::path data_dir, platform::Shell* app);

  std::mutex instance_lock_mu;
  std::optional<InstanceLock> instance_lock;
  std::mutex delay_test_mu;
  std::optional<DelayTestTask> delay_test;
  std::counting_semaphore<kDelayProbePermits> delay_probe_permits{kDelayProbePermits};
  std::mutex store_mu;
  core::Store store;
  std::mutex pending_package_mu;
  std::optional<std::string> pending_package;
  std::mutex core_manager_mu;
  std::shared_ptr<engine::CoreManager> core_manager;
  std::mutex transaction_gate;
  std::mutex core_install_lock;
  std::mutex core_restart_lock;
  std::mutex config_apply_lock;
  std::unique_ptr<sysproxy::SysproxyState> sysproxy;
  std::unique_ptr<settings::ActivityState> activity;
  std::mutex routing_mode_mu;
  std::string routing_mode = "rule";
  bridge::StreamState streams;
  std::filesystem::path data_dir;
  std::mutex tray_mu;
  tray::TrayState tray;
  platform::Shell* app;
  std::mutex update_prefs_mu;
  bool update_auto_check = false;
  bool update_auto_download = false;
  std::mutex speed_history_mu;
  std::deque<SpeedSample> speed_history;
  std::unique_ptr<monitor::TrafficStats> traffic_stats;

  std::atomic<std::uint64_t> config_revision{0};
  std::atomic<std::uint8_t> exit_phase{0};  // 0 running, 1 preparing to exit, 2 exit approved
  std::atomic<bool> stay_alive_once{false};
  std::atomic<bool> exit_for_update{false};
  std::atomic<bool> config_repair_started{false};
  std::atomic<bool> config_changing{false};

  // The current engine supervisor (a new shared reference).
  std::shared_ptr<engine::CoreManager> current_core_manager();
};

// Registers the state; a second registration is dropped (its parts released) and the first stays.
bool manage_app_state(platform::Shell& app, std::unique_ptr<AppState> state);
AppState* app_state_lookup(platform::Shell& app);

// The refusal of configuration changes while the application prepares to exit.
std::string preparing_to_exit_text();

}  // namespace velmoran::app
