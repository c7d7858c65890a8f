#include "app/engine/ensure.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/data/decision_log.h"
#include "app/engine/admin.h"
#include "app/engine/manager_internal.h"
#include "app/engine/spawn.h"
#include "app/engine/stop.h"
#include "app/engine/texts.h"
#include "app/state/texts.h"
#include "app/state/config_change.h"
#include "app/engine/tun_copy.h"
#include "app/platform/log/log.h"
#include "app/language/message_language.h"
#include "core/store/store_edits.h"

namespace velmoran::app::engine {

using namespace std::chrono_literals;

namespace {

bool exists_following_links(const fs::path& p) {
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

// A manager for the executable, with the application's status callback, made current.
std::shared_ptr<CoreManager> swap_manager(EngineHost& host, const fs::path& executable) {
  auto manager = core_manager_new(executable, host.data_dir() / "runtime", host.supervisor_env());
  set_core_status_callback(manager, host.status_callback());
  host.managers().replace(manager);
  return manager;
}

// The overrides' errors of a start's render, written into the live document in memory (nothing is
// saved): a pure edit under the store's writer lock, after the render.
void keep_override_errors(state::StoreService& store, const core::StoreSchema& rendered,
                          const std::vector<std::string>& noted) {
  store.write([&](state::StoreWriter& writer) {
    writer.replace(
        [&](core::Store& live) { core::copy_override_errors(live.schema.overrides, rendered.overrides, noted); });
  });
}

}  // namespace

[[nodiscard]] std::expected<void, StartError> ensure_core(EngineHost& host, core::StoreSchema* doc,
                                                          std::optional<RestartHistory> continues) {
  const fs::path data_dir = host.data_dir();
  const fs::path runtime = data_dir / "runtime";
  // The store: the caller's document, else a copy.
  std::optional<core::StoreSchema> own;
  if (!doc) own = core::clone_store_schema(host.changes().store().snapshot()->schema);
  core::StoreSchema& store = doc ? *doc : *own;
  const core::EngineConfig settings = store.engine;
  // The engine the settings need, against the supervisor's executable.
  const std::string need = settings.engine == core::EngineKind::Singbox ? "sing-box" : "mihomo";
  auto manager = current_manager(host);
  const fs::path cur = engine_binary_path(manager);
  const bool cur_exists = exists_following_links(cur);
  append_core_decision_log(runtime,
                           fmt::format("ensure: need={} cur={} cur_exists={}", need, cur.string(), cur_exists));
  // Another engine: the supervisor moves to the installed one. So does a stopped engine the
  // environment named once one of its kind is installed (an install takes over at the next start);
  // a TUN copy is the TUN branch's to judge.
  auto installed = engine_executable_lookup(data_dir, need);
  const auto state = core_manager_status(*manager).state;
  const bool superseded = installed && *installed != cur && !is_tun_binary_path(data_dir, cur) &&
                          state != CoreStatus::State::Running && state != CoreStatus::State::Starting;
  if (!(cur_exists && binary_name_is(cur, need)) || superseded) {
    if (!installed) return std::unexpected(start_error(texts::not_installed(need)));
    if (!stop_core(*manager)) return std::unexpected(start_error(texts::switch_aborted()));
    manager = swap_manager(host, *installed);
    append_core_decision_log(runtime, fmt::format("ensure: swapped to {}", installed->string()));
  }
  // Rendered outside the store lock; the overrides' errors go back into the live document.
  std::vector<std::string> noted;
  auto config = apply_overrides_for_start(store, !host.changes().phase().safe_mode(), host.renderer(), &noted);
  if (own && !noted.empty()) {
    keep_override_errors(host.changes().store(), *own, noted);
  }
  if (!config) return std::unexpected(start_error(config.error()));
  // The mode is read under its lock, held until the engine has the configuration that carries it:
  // a mode change waits instead of falling into the port wait.
  const auto mode = routing_mode_cell(host).hold();
  auto run = build_runtime_settings(settings, 0, "", manager->clock());
  run.mode = routing_mode_cell(host).mode();
  const RunningConfig value = running_value_for(store, run);
  // Without TUN the engine runs from its installed executable, never from a privileged copy.
  if (!settings.tun_enable) {
    if (is_tun_binary_path(data_dir, engine_binary_path(manager))) {
      auto installed = engine_executable_lookup(data_dir, need);
      if (!installed) return std::unexpected(start_error(texts::not_installed(need)));
      if (!stop_core(*manager)) return std::unexpected(start_error(texts::tun_core_did_not_exit()));
      manager = swap_manager(host, *installed);
    }
    return start_core(manager, *config, run, value, std::move(continues));
  }
  // With TUN the engine runs from its privileged copy.
  auto copy = prepare_tun_copy(data_dir, engine_binary_path(manager), manager->clock());
  if (!copy) return std::unexpected(start_error(copy.error()));
  if (!(engine_binary_path(manager) == *copy)) {
    if (!stop_core(*manager)) return std::unexpected(start_error(texts::tun_switch_aborted()));
    manager = swap_manager(host, *copy);
  }
  if (!host.system_proxy_port()) {
    if (auto s = host.suspend_system_proxy_for_tun(); !s) return std::unexpected(start_error(s.error()));
  }
  return start_core(manager, *config, run, value, std::move(continues));
}

void restart_core_after_exit(EngineHost& host, const std::shared_ptr<CoreManager>& manager, pid_t pid) {
  if (!host.has_state()) return spawn_core(manager, pid);
  const auto config_change = host.changes().lock();
  if (host.changes().phase().preparing_to_exit()) return;
  if (current_manager(host) != manager) return;
  RestartHistory history;
  {
    const auto cell = hold_cell(*manager);
    const StatusCell& c = *cell;
    if (c.stop_requested || c.adopted || c.config_error_hold || !c.child || c.child->pid() != pid) return;
    history = c.restart_history;
  }
  append_core_decision_log(host.data_dir() / "runtime",
                           fmt::format("restart: pid={} exited; starting from the stored configuration", pid));
  if (auto started = ensure_core(host, nullptr, std::move(history)); !started)
    platform::log::warn("core restart after exit failed: {}", localized(started.error().message));
}

[[nodiscard]] Result<fs::path> prepare_tun_copy_for(EngineHost& host) {
  const fs::path data_dir = host.data_dir();
  const bool singbox = host.changes().store().snapshot()->schema.engine.engine == core::EngineKind::Singbox;
  const std::string need = singbox ? "sing-box" : "mihomo";
  // The executable the ensure would copy: the current copy of the needed engine, else the one the
  // lookup finds, which the ensure runs.
  const auto manager = current_manager(host);
  fs::path source = engine_binary_path(manager);
  if (!(exists_following_links(source) && binary_name_is(source, need) && is_tun_binary_path(data_dir, source))) {
    auto installed = engine_executable_lookup(data_dir, need);
    if (!installed) return fail(texts::not_installed(need));
    source = *installed;
  }
  return prepare_tun_copy(data_dir, source, manager->clock());
}

std::optional<RunningConfig> shown_running_config(EngineHost& host) {
  auto view = engine_view(*current_manager(host));
  const auto state = view.status.state;
  if (state != CoreStatus::State::Running && state != CoreStatus::State::Starting) return std::nullopt;
  return std::move(view.running);
}

std::string shown_routing_mode(EngineHost& host) {
  if (auto running = shown_running_config(host)) return running->mode;
  return routing_mode_cell(host).mode();
}

[[nodiscard]] Result<> wait_core_started(EngineHost& host) {
  platform::Clock& clock = *host.supervisor_env().clock;
  const auto deadline = clock.monotonic() + 120s;
  for (;;) {
    const CoreStatus status = core_manager_status(*current_manager(host));
    switch (status.state) {
      case CoreStatus::State::Running: return {};
      case CoreStatus::State::Stopped: return fail(texts::core_is_stopped());
      case CoreStatus::State::Crashed: return fail(core::Message::verbatim(status.message));
      case CoreStatus::State::Starting: break;
    }
    if (clock.monotonic() >= deadline) return fail(texts::wait_timed_out());
    clock.sleep_for(100ms);
  }
}

[[nodiscard]] std::expected<void, StartError> start_core_unless_preparing_to_exit(EngineHost& host) {
  if (host.changes().phase().preparing_to_exit())
    return std::unexpected(start_error(state::texts::preparing_to_exit()));
  switch (core_manager_status(*current_manager(host)).state) {
    case CoreStatus::State::Starting:
      if (auto w = wait_core_started(host); !w) return std::unexpected(start_error(w.error()));
      return {};
    case CoreStatus::State::Running: return {};
    default: return ensure_core(host);
  }
}

void rebuild_core_after_delay(EngineHost& host, std::stop_token stop) {
  AdminPromptOff no_prompts;
  host.supervisor_env().clock->sleep_for(300ms, stop);
  if (stop.stop_requested() || !host.has_state()) return;
  const auto config_change = host.changes().lock();
  if (host.changes().phase().preparing_to_exit() || host.changes().store().snapshot()->schema.engine.tun_enable) return;
  Result<> result;
  switch (core_manager_status(*current_manager(host)).state) {
    case CoreStatus::State::Starting: result = wait_core_started(host); break;
    case CoreStatus::State::Running: break;
    default:
      if (auto e = ensure_core(host); !e)
        result = fail(e.error().message);
      else
        result = wait_core_started(host);
  }
  if (result)
    platform::log::info("[518] core rebuilt");
  else
    platform::log::warn("[518] core rebuild failed: {}", localized(result.error()));
  host.emit_sysproxy_status();
}

}  // namespace velmoran::app::engine
