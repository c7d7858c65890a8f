#pragma once
// What the profiles subsystem works on: the state services it reads and changes (the store, the
// workflow lock, the configuration change and its phase, the events to the surfaces), the services
// of the other subsystems it is handed (the render, the main window, the notices), and a mediator
// for what only the composition root can answer: the engine and the system proxy around the
// removal of the last profile, the rule-set refresh and the dialog.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/manager.h"
#include "app/language/result.h"
#include "app/notifications/center.h"
#include "app/platform/clock/clock.h"
#include "app/platform/shell/shell.h"
#include "app/profiles/fetch.h"
#include "app/profiles/import_checks.h"
#include "app/profiles/scheduler.h"
#include "app/render/service.h"
#include "app/state/config_change.h"
#include "app/state/events.h"
#include "app/state/store_service.h"
#include "app/state/workflow_lock.h"
#include "app/window/main_window.h"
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

  // The engine, the system proxy and TUN, as the removal of the last profile needs them.
  virtual engine::CoreStatus engine_status() = 0;
  // Stops the engine; true when its exit was confirmed.
  virtual bool stop_core() = 0;
  // Starts the engine of the settings, then waits until it runs; one message when it does not.
  [[nodiscard]] virtual Result<void> start_core() = 0;
  // The port the system proxy points at; none when it is off.
  virtual std::optional<std::uint16_t> recorded_sysproxy_port() = 0;
  // Puts the system proxy back (and what TUN set aside when TUN is on), then tells the page the
  // system proxy's status; the failure's message.
  [[nodiscard]] virtual Result<void> restore_network_proxy() = 0;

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
  // The configuration change: its lock, the application's phase (the exit, safe mode, in which
  // renders leave the overrides out), the change-in-progress mark.
  state::ConfigChangeService& changes;
  std::filesystem::path runtime_dir;  // of the decision log
  UpdateStatusTable& update_status;
  notifications::Publisher notices;
  // The page's events and the status menu's rebuild.
  state::Events& events;
  window::Presenter& window;
  const render::RenderService& renderer;
  platform::Clock& clock;
  Mediator& app;
  FetchOptions fetch;
  // The profiles' own: the import card's checks in flight.
  ImportChecks import_checks{};
};

}  // namespace velmoran::app::profiles
