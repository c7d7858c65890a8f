#pragma once
// The recovery behind a notice's "retrySystemProxy" button: puts back the network services' proxy
// settings that the notice reported as left behind (by a crashed engine, or by TUN), or finds that
// the problem went away, and reports through the notices of the same source.
#include <expected>
#include <optional>
#include <string>

#include "app/engine/manager.h"
#include "app/network/sysproxy/controller.h"
#include "app/notifications/center.h"
#include "app/platform/shell/shell.h"
#include "app/state/app_phase.h"
#include "core/notices/notice_store.h"

namespace velmoran::app::sysproxy {

// What the recovery asks of the rest of the application.
class RecoveryMediator {
 public:
  virtual ~RecoveryMediator() = default;
  // The stored TUN switch.
  virtual bool tun_enabled() = 0;
  virtual engine::CoreStatus::State engine_state() = 0;
  // The status menu shows the takeover anew.
  virtual void refresh_status_menu() = 0;
};

struct RecoveryContext {
  SysproxyController& sysproxy;
  core::notices::Notifications& notices;
  platform::EventEmitter& events;
  // Refused while the application prepares to exit.
  const state::AppPhase& phase;
  RecoveryMediator& app;
};

// An error notice with the details and the actions "retrySystemProxy" and "diagnostics", or a
// success notice without details, of that code and source.
void publish_tun_notice(const notifications::Publisher& notices, const std::string& source, const std::string& code,
                        std::optional<std::string> details);

// Retries the system-proxy recovery that the notice with this id reported; the answer is the
// refusal or failure text in the message language.
[[nodiscard]] Result<> retry_system_proxy_recovery(RecoveryContext& ctx, const std::string& notice_id);

}  // namespace velmoran::app::sysproxy
