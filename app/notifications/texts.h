#pragma once
// The notice center's own user-visible texts, each once in Chinese and English. The notices'
// titles and hints are the UI's; these are the words of the system notification.
#include "core/base/message.h"

namespace velmoran::app::notifications::texts {

using core::Text;

inline constexpr Text<0> system_notification_title{"Velmoran 有新通知", "New Velmoran notifications"};
inline constexpr Text<0> system_notification_body{"打开 Velmoran 查看详情", "Open Velmoran to view details"};

// Refusals worded as the JSON reader words its own (English in both languages).
// The name that was given, the names that are known.
inline constexpr Text<2> unknown_variant{"unknown variant `{}`, expected {}", "unknown variant `{}`, expected {}"};
inline constexpr Text<0> main_thread_gone{"the main thread no longer accepts tasks",
                                          "the main thread no longer accepts tasks"};

}  // namespace velmoran::app::notifications::texts
