#pragma once
// The application's side of the notice center: what it is handed (its state, the windows, events
// and main thread of the shell, the clock, and a mediator for what it asks of the rest of the
// application) and the publishing service that every other subsystem is handed.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/language/result.h"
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

// What the notice center asks of the rest of the application.
class Mediator {
 public:
  virtual ~Mediator() = default;
  // The stored UI language ("zh", "en", ...); empty before the application state exists.
  virtual std::string ui_language() = 0;
  // Whether closing the main window enters lightweight mode (else the window only hides).
  virtual bool lightweight_close() = 0;
  virtual void enter_lightweight_mode() = 0;
  virtual void present_main_window() = 0;
  // A notice's "retryDownload": starts the download of the pending update on a thread of its own.
  [[nodiscard]] virtual Result<> retry_update_download() = 0;
  // A notice's "retrySystemProxy": runs the recovery that the notice with this id reported (a
  // blocking call; the answer is the refusal or the failure).
  [[nodiscard]] virtual Result<> retry_system_proxy(const std::string& notice_id) = 0;
};

// Everything the notice center works with.
struct Context {
  Notifications& center;
  platform::WindowHost& windows;
  platform::EventEmitter& events;
  platform::MainThread& main;
  platform::Clock& clock;
  Mediator& app;
};

// The publishing services as the other subsystems are handed them (they do nothing without a
// notice center).
class Publisher {
 public:
  explicit Publisher(Notifications* center = nullptr) : center_(center) {}
  void publish(Notice notice) const;
  void publish_result(std::string source, std::string code, std::optional<std::string> details) const;
  void resolve_by_source(std::string_view source) const;

 private:
  Notifications* center_;
};

// The notice center's clocks read from the application's clock.
core::notices::NoticeClock notice_clock_from(platform::Clock& clock);

// Runs a window operation on the main thread and waits for it: at once when the caller is the
// main thread, else through the main-thread dispatch. Fails when the main thread no longer
// accepts tasks, or with the window operation's own (the desktop's) words.
[[nodiscard]] Result<> run_on_main_thread(platform::MainThread& main,
                                          const std::function<std::expected<void, std::string>()>& op);

}  // namespace velmoran::app::notifications
