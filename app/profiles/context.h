#pragma once
// What the profiles subsystem works on: the parts of the application state it reads and changes,
// the services of the other subsystems it is handed, and a mediator for the questions that only
// the composition root can answer.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/manager.h"
#include "app/notifications/center.h"
#include "app/platform/clock/clock.h"
#include "app/platform/shell/shell.h"
#include "app/profiles/fetch.h"
#include "app/profiles/import_checks.h"
#include "app/profiles/scheduler.h"
#include "app/settings/language/result.h"
#include "app/state/config_change.h"
#include "app/state/store_service.h"
#include "app/state/workflow_lock.h"
#include "core/base/message.h"
#include "core/custom_groups/apply.h"
#include "core/store/store_file.h"
#include "core/yaml/value.h"

namespace velmoran::app::profiles {

// A rule-set refresh that did not succeed: the refusal of a refresh that another edit of the rule
// set overtook, or any other failure with its message.
struct RuleSetRefreshFailure {
  bool stale = false;
  core::Message message;
};

class Mediator {
 public:
  virtual ~Mediator() = default;

  // Whether the engine configuration of this store document (its active profile, the engine of
  // its settings) renders; the render's message when it does not. Nothing is written or applied.
  // `active_reading`, when given, is the reading of the active profile's text (an import has read
  // it already): the check takes it instead of reading the text again.
  [[nodiscard]] virtual std::expected<void, core::Message> render_check(
      const core::StoreSchema& store, std::optional<core::yaml::Value> active_reading) = 0;
  // The custom groups of one profile rendered on this document (its overrides applied when asked):
  // the groups not applied in full; the render's message when the custom-group step refuses.
  [[nodiscard]] virtual std::expected<std::vector<core::groups::GroupDegradation>, core::Message> render_custom_groups(
      const core::StoreSchema& store, std::string_view profile_id, bool apply_overrides) = 0;
  // While set, renders leave the overrides out (after the engine failed on its configuration).
  virtual bool safe_mode() = 0;
  // Rebuilds the status menu.
  virtual void refresh_tray_menu() = 0;
  virtual void present_main_window() = 0;

  // The engine, the system proxy and TUN, as the removal of the last profile needs them.
  virtual engine::CoreStatus::State engine_state() = 0;
  // Stops the engine; true when its exit was confirmed.
  virtual bool stop_core() = 0;
  // Starts the engine of the settings, then waits until it runs; one message when it does not.
  [[nodiscard]] virtual Result<void> start_core() = 0;
  // The port the system proxy points at; none when it is off.
  virtual std::optional<std::uint16_t> recorded_sysproxy_port() = 0;
  // Puts the system proxy back (and what TUN set aside when TUN is on); the failure's message.
  [[nodiscard]] virtual Result<void> tun_cleanup_report() = 0;
  virtual void emit_sysproxy_status() = 0;
  virtual void emit_core_status() = 0;

  // The refresh of one rule set (download, then the configuration-change transaction when its
  // entries changed), for the automatic updates.
  [[nodiscard]] virtual std::expected<void, RuleSetRefreshFailure> refresh_rule_set(const std::string& id) = 0;

  // A modal dialog with two buttons, from any thread but the main one; the label of the pressed
  // button, none when it was closed otherwise.
  virtual std::optional<std::string> ask(const std::string& title, const std::string& message,
                                         const std::string& confirm, const std::string& cancel) = 0;
};

struct Context {
  state::StoreService& store;
  // The workflow lock, taken before the configuration change's; under it the import generation.
  state::WorkflowLock& workflow;
  // The configuration change: its lock, the application's phase, the change-in-progress mark.
  state::ConfigChangeService& changes;
  std::filesystem::path runtime_dir;  // of the decision log
  UpdateStatusTable& update_status;
  notifications::Publisher notices;
  platform::EventEmitter& events;
  platform::Clock& clock;
  Mediator& app;
  FetchOptions fetch;
  // The profiles' own: the import card's checks in flight.
  ImportChecks import_checks{};
};

}  // namespace velmoran::app::profiles
