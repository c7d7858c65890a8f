/*
 * Runs the engine commands given by hand: start, stop, restart, download and status. Start, stop
 * and restart take the host's change lock and refuse once the application is preparing to exit.
 * Restart and download each hold a single-flight slot for their whole run and report their course
 * through notices that share one source string per command. The status queries take neither the
 * change lock nor a slot here.
 */
#include "app/engine/control.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/engine/stop.h"
#include "app/engine/texts.h"
#include "app/ipc/events.h"
#include "app/state/texts.h"
#include "app/state/config_change.h"
#include "app/language/message_language.h"
#include "core/notices/publish.h"

namespace velmoran::app::engine {

namespace {

constexpr const char* kRestartSource = "core-restart";
constexpr const char* kDownloadSource = "core-download";

void publish_install_stage(CoreCommandHost& host, std::string_view stage) {
  auto n = core::notices::new_notice(core::notices::NoticeKind::Progress, "core.install", kDownloadSource);
  n.description = std::string(stage);
  host.publish(std::move(n));
}

}  // namespace

// Tests the phase before taking the lock, so a start requested during exit is refused without
// first waiting for a change in progress.
[[nodiscard]] std::expected<void, StartError> start_core_for_tray(EngineHost& host) {
  if (host.changes().phase().preparing_to_exit())
    return std::unexpected(start_error(state::texts::preparing_to_exit()));
  const auto config_change = host.changes().lock();
  return start_core_unless_preparing_to_exit(host);
}

[[nodiscard]] std::expected<void, StartError> core_start(CoreCommandHost& host) {
  if (auto r = start_core_for_tray(host); !r) return r;
  // The change lock was released when start_core_for_tray returned, so other changes can run
  // during this wait; core_restart, by contrast, keeps the lock while it waits.
  if (auto w = wait_core_started(host); !w) return std::unexpected(start_error(w.error()));
  return {};
}

[[nodiscard]] Result<> core_stop(CoreCommandHost& host) {
  const auto config_change = host.changes().lock();
  // Read under the lock, so an exit that began while this call was waiting for its turn is still
  // noticed.
  if (host.changes().phase().preparing_to_exit()) return fail(state::texts::preparing_to_exit());
  if (!stop_core(*current_manager(host))) return fail(texts::core_did_not_exit());
  return {};
}

[[nodiscard]] Result<> core_restart(CoreCommandHost& host) {
  // A busy slot ends the call before any notice is published. Once acquired, the slot is held past
  // the final notice, until the function returns.
  const auto slot = host.restart_slot().try_acquire();
  if (!slot) return fail(texts::restart_in_progress());
  host.publish(core::notices::new_notice(core::notices::NoticeKind::Progress, "core.restarting", kRestartSource));
  // Gathers the early returns into one result, so a refusal or failure in any step still reaches
  // the failure notice below. Leaving the lambda also releases the change lock before that notice
  // is published.
  const Result<> result = [&]() -> Result<> {
    const auto config_change = host.changes().lock();
    if (host.changes().phase().preparing_to_exit()) return fail(state::texts::preparing_to_exit());
    // An engine that did not stop ends the restart here, before ensure_core is asked for a new
    // one.
    if (!stop_core(*current_manager(host))) return fail(texts::restart_aborted());
    if (auto e = ensure_core(host); !e) return fail(e.error().message);
    return wait_core_started(host);
  }();
  if (result) {
    host.publish(core::notices::new_notice(core::notices::NoticeKind::Success, "core.restarted", kRestartSource));
  } else {
    auto n = core::notices::new_notice(core::notices::NoticeKind::Error, "core.restartFailed", kRestartSource);
    n.details = localized(result.error());
    n.actions = {core::notices::NoticeAction::Diagnostics};
    host.publish(std::move(n));
  }
  return result;
}

[[nodiscard]] Result<CoreBinaryInfo> core_install(CoreCommandHost& host, const std::optional<std::string>& engine) {
  std::string name = "mihomo";
  if (engine && (*engine == "singbox" || *engine == "sing-box"))
    name = "sing-box";
  else if (engine && *engine != "mihomo")
    return fail(texts::unknown_engine(*engine));
  const auto slot = host.download_slot().try_acquire();
  if (!slot) return fail(texts::download_in_progress());
  publish_install_stage(host, "preparing");
  // Reports a stage twice: as a notice with the stage alone, and as an event that adds the detail,
  // such as the URL being fetched.
  auto progress = [&host](std::string_view stage, std::string_view detail) {
    publish_install_stage(host, stage);
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["stage"] = stage;
    payload["detail"] = detail;
    // The replace handler substitutes ill-formed UTF-8 in the detail; the default one would throw
    // and end the download.
    host.emit(ipc::events::kCoreInstallProgress,
              payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  Result<CoreBinaryInfo> result;
  // An exception becomes an ordinary failure, so the notice that ends the progress is published in
  // that case too.
  try {
    result = download_core_binary(host.data_dir(), name, progress, *host.supervisor_env().clock);
  } catch (const std::exception& e) {
    result = fail(core::Message::verbatim(e.what()));
  }
  if (result) {
    // True when the downloaded engine is the configured one: with mihomo configured and "mihomo"
    // downloaded both comparisons are false, hence equal; with "sing-box" downloaded they differ.
    // Only then, and with no engine running, does the notice offer to continue the setup.
    const bool stored =
        (host.changes().store().snapshot()->schema.engine.engine == core::EngineKind::Singbox) == (name == "sing-box");
    const bool running = core_manager_status(*current_manager(host)).state == CoreStatus::State::Running;
    auto n = core::notices::new_notice(core::notices::NoticeKind::Success, "core.installReady", kDownloadSource);
    if (stored && !running) n.actions = {core::notices::NoticeAction::ContinueSetup};
    host.publish(std::move(n));
  } else {
    auto n = core::notices::new_notice(core::notices::NoticeKind::Error, "core.installFailed", kDownloadSource);
    n.details = localized(result.error());
    n.actions = {core::notices::NoticeAction::Settings};
    host.publish(std::move(n));
  }
  return result;
}

CoreStatus core_status(CoreCommandHost& host) { return core_manager_status(*current_manager(host)); }

std::string core_status_reply(CoreCommandHost& host) {
  // The status and the value in one reading: the value is the one of the engine the status describes.
  const auto view = engine_view(*current_manager(host));
  auto j = nlohmann::ordered_json::parse(view.status.to_json());
  // In any other state, a crash included, "running" is null even if the view still holds a value.
  const bool shown =
      view.status.state == CoreStatus::State::Running || view.status.state == CoreStatus::State::Starting;
  j["running"] = shown && view.running ? nlohmann::ordered_json::parse(running_config_json(*view.running))
                                       : nlohmann::ordered_json(nullptr);
  return j.dump();
}

}  // namespace velmoran::app::engine
