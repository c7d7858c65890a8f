#pragma once
// The application's side of the notice center: the registered Notifications state and the
// publishing services as every subsystem of the application calls them, with the shell in hand.
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/clock/clock.h"
#include "app/platform/shell/shell.h"
#include "core/notices/notice.h"
#include "core/notices/notice_store.h"
#include "core/notices/publish.h"

namespace velmoran::app::notifications {

using core::notices::Notice;
using core::notices::NoticeAction;
using core::notices::NoticeKind;
using core::notices::Notifications;

inline constexpr const char* kOverlayLabel = "notifications";

// The registered notice center, or none before setup registered it. Takes no lock.
Notifications* notification_state(platform::Shell& app);

// The publishing services (they do nothing before the notice center is registered).
void publish_notice(platform::Shell& app, Notice notice);
void publish_result_notice(platform::Shell& app, std::string source, std::string code,
                           std::optional<std::string> details);
void resolve_notices_by_source(platform::Shell& app, std::string_view source);

// The notice center's clocks read from the application's clock.
core::notices::NoticeClock notice_clock_from(platform::Clock& clock);

// Runs a window operation on the main thread and waits for it: at once when the caller is the
// main thread, else through the shell's main-thread dispatch. Fails when the main thread no longer
// accepts tasks.
std::expected<void, std::string> run_on_main_thread(platform::Shell& app,
                                                    const std::function<std::expected<void, std::string>()>& op);

}  // namespace velmoran::app::notifications
