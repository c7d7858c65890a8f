#pragma once
// The core commands' work: start, stop and restart by hand, the engine download, and the status.
// Their status changes reach the UI through the manager's status callback; the restart and the
// install publish their own notices.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine/download.h"
#include "app/engine/ensure.h"
#include "app/language/result.h"
#include "app/state/config_change.h"
#include "app/state/operation_slot.h"
#include "core/notices/notice.h"

namespace velmoran::app::engine {

// What the commands need beyond the supervisor's own questions: their single-flight slots (the
// restart's is shared with the network guard's recovery), the notice center and the events of the
// pages.
class CoreCommandHost : public EngineHost {
 public:
  virtual state::OperationSlot& restart_slot() = 0;
  virtual state::OperationSlot& download_slot() = 0;
  virtual void publish(core::notices::Notice notice) = 0;
  virtual void emit(std::string_view event, const std::string& payload_json) = 0;
  virtual void refresh_status_menu() = 0;
};

// The status menu's start: refused while exiting, else start_core_unless_preparing_to_exit under the
// transaction lock.
[[nodiscard]] std::expected<void, StartError> start_core_for_tray(EngineHost& host);
[[nodiscard]] std::expected<void, StartError> core_start(CoreCommandHost& host);
[[nodiscard]] Result<> core_stop(CoreCommandHost& host);
[[nodiscard]] Result<> core_restart(CoreCommandHost& host);
// `engine`: absent, "mihomo", "singbox" or "sing-box"; anything else is refused.
[[nodiscard]] Result<CoreBinaryInfo> core_install(CoreCommandHost& host, const std::optional<std::string>& engine);
CoreStatus core_status(CoreCommandHost& host);
// The status with what the engine runs (`running`: the running value without its secret, null
// while no engine runs): {"state", "message" for Crashed only, "running"}.
std::string core_status_reply(CoreCommandHost& host);

}  // namespace velmoran::app::engine
