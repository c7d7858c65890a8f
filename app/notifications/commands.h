#pragma once
// The notice center's commands (both windows) and the actions of notice buttons.
#include <optional>
#include <string>
#include <string_view>

#include "app/ipc/command_table.h"
#include "app/notifications/center.h"
#include "core/notices/notice.h"

namespace velmoran::app::notifications {

// notification_ack_navigation, _clear_completed, _restore_completed, _publish, _snapshot,
// _dismiss, _pause, _mark_read, _resolve, _resize and notification_action, each given the notice
// center's context under the parameter name `service`.
ipc::CommandFamily notice_commands(const ipc::Slot<Context>& service);

// The navigation target of a navigation action for a notice of this source, as compact JSON
// text with its keys in byte order; none for the actions that do not navigate.
std::optional<std::string> navigation_target(core::notices::NoticeAction action, std::string_view source);

}  // namespace velmoran::app::notifications
