#pragma once
// The notification commands of the web UI (both windows) and the actions of notice buttons.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/ipc/command_table.h"
#include "core/notices/notice.h"

namespace velmoran::app::notifications {

// Binds notification_publish, _snapshot, _dismiss, _pause, _mark_read, _resolve, _resize and
// notification_action in the table.
void bind_notification_commands(CommandTable& table);

// The navigation target of a navigation action for a notice of this source, as compact JSON
// text with its keys in byte order; none for the actions that do not navigate.
std::optional<std::string> navigation_target(core::notices::NoticeAction action, std::string_view source);

// Retries the system-proxy recovery that the notice with this id reported; the answer is the
// refusal or failure text in the message language.
std::expected<void, std::string> retry_system_proxy_recovery(platform::Shell& app, AppState& state,
                                                             const std::string& notice_id);

}  // namespace velmoran::app::notifications
