#pragma once
// The notice center's own user-visible texts, each once in Chinese and English. The notices'
// titles and hints are the UI's; these are the words of the system notification.
#include "core/base/message.h"

namespace velmoran::app::notifications::texts {

using core::Text;

inline constexpr Text<0> system_notification_title{"Velmoran 有新通知", "New Velmoran notifications"};
inline constexpr Text<0> system_notification_body{"打开 Velmoran 查看详情", "Open Velmoran to view details"};

}  // namespace velmoran::app::notifications::texts
