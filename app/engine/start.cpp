#include "app/engine/start.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "app/data/decision_log.h"
#include "app/engine/descriptor.h"
#include "app/engine/digest.h"
#include "app/engine/manager_internal.h"
#include "app/engine/processes.h"
#include "app/engine/spawn.h"
#include "app/engine/stop.h"
#include "app/engine/texts.h"
#include "app/language/message_language.h"
#include "app/platform/process/process.h"
#include "app/platform/tools/tool_paths.h"
#include "core/base/quote.h"
#include "core/fs/file_ops.h"
#include "core/random/random.h"
#include "core/store/store_edits.h"
#include "core/text/utf8.h"

namespace velmoran::app::engine {

[[nodiscard]] Result<std::string> apply_overrides_for_start(core::StoreSchema& store, bool overrides_allowed,
                                                            ConfigRenderer& renderer, std::vector<std::string>* noted) {
  auto r = renderer.render(store, overrides_allowed);
  if (r) {
    auto ids = core::render::record_override_outcome(store.overrides, *r);
    if (noted) *noted = std::move(ids);
    return std::move(r->config);
  }
  auto ids = core::render::record_override_outcome(store.overrides, r.error(), message_language());
  if (noted) *noted = std::move(ids);
  if (r.error().kind == core::render::RenderError::Kind::OverrideFailed)
    return fail(texts::override_failed(r.error().message));
  return fail(core::render::render_error_message(r.error()));
}

bool ipv6_default_route_usable(platform::Clock& clock) {
  platform::ProcessSpec spec;
  spec.program = platform::tool_paths().path(platform::Tool::Netstat);
  spec.args = {"-rn", "-f", "inet6"};
  auto r = platform::run_process(spec, kToolDeadline, clock);
  if (!r) return true;
  std::istringstream lines(core::text::to_well_formed_utf8(r->out));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    if (f.size() >= 4 && f[0] == "default" && (f[3].size() < 4 || !f[3].starts_with("utun"))) return true;
  }
  return false;
}

core::runtime::RuntimeSettings build_runtime_settings(const core::EngineConfig& engine, std::uint16_t controller_port,
                                                      std::string secret, platform::Clock& clock) {
  core::runtime::RuntimeSettings s;
  s.secret = std::move(secret);
  s.log_level = "info";
  s.mixed_port = engine.mixed_port;
  s.controller_port = controller_port;
  s.engine = engine.engine;
  s.allow_lan = engine.allow_lan;
  s.tun_enable = engine.tun_enable;
  s.ipv6_default_route = engine.tun_enable ? ipv6_default_route_usable(clock) : true;
  s.unified_delay = engine.unified_delay;
  return s;
}

namespace {

const char* engine_debug_name(core::EngineKind k) { return k == core::EngineKind::Singbox ? "SingBox" : "Mihomo"; }

}  // namespace

RunningConfig running_value_for(const core::StoreSchema& store, const core::runtime::RuntimeSettings& settings) {
  RunningConfig value;
  value.engine = settings.engine;
  value.mode = settings.mode;
  value.mixed_port = settings.mixed_port;
  value.tun = settings.tun_enable;
  if (store.active_profile) {
    for (const auto& p : store.profiles) {
      if (p.id != *store.active_profile) continue;
      value.profile_id = p.id;
      value.profile_revision = profile_revision(p.content);
    }
  }
  return value;
}

namespace {

using StartStep = std::expected<void, StartError>;

// A failure that leaves the status at Starting turns it into Crashed with its message.
StartStep fail_start(CoreManager& m, StartError e) {
  if (m.status().state != CoreStatus::State::Starting) return std::unexpected(std::move(e));
  set_core_status(m, CoreStatus::crashed(localized(e.message)));
  return std::unexpected(std::move(e));
}

StartStep crash_start(CoreManager& m, core::Message message) {
  set_core_status(m, CoreStatus::crashed(localized(message)));
  return std::unexpected(start_error(std::move(message)));
}

// A start still Starting is stopped first (refused when that cannot be verified); a Starting or
// Running engine refuses the new start.
StartStep ensure_no_previous_engine(CoreManager& m) {
  CoreStatus status = core_manager_status(m);
  if (status.state == CoreStatus::State::Starting && !stop_core_locked(m))
    return fail_start(m, start_error(texts::previous_unverified_abort()));
  status = core_manager_status(m);
  if (status.state == CoreStatus::State::Starting || status.state == CoreStatus::State::Running)
    return fail_start(m, start_error(texts::stop_it_first(status.debug_text())));
  return {};
}

StartStep ensure_binary_present(CoreManager& m) {
  struct stat st{};
  if (m.binary_path.empty() || ::stat(m.binary_path.c_str(), &st) != 0)
    return crash_start(m, texts::binary_not_found(m.binary_path.string()));
  return {};
}

// The child or adopted engine of the cell is stopped; one that cannot be verified is left alone and
// refuses the start.
StartStep stop_engine_of_cell(CoreManager& m) {
  bool has_child = false, has_external = false, unverifiable = false;
  {
    const auto cell = hold_cell(m);
    has_child = cell->child.has_value();
    has_external = cell->external_pid.has_value();
    unverifiable = !has_child && has_external && !cell->external_path && pid_alive(*cell->external_pid);
  }
  if (unverifiable) return crash_start(m, texts::previous_unconfirmed());
  if ((has_child || has_external) && !stop_current_core(m)) return crash_start(m, texts::previous_unconfirmed());
  return {};
}

// An engine of an earlier start named by the descriptor is ended and the descriptor removed; when it
// cannot be ended, the descriptor stays for the next attempt.
StartStep end_engine_of_descriptor(CoreManager& m, platform::Clock& clock) {
  auto d = read_core_descriptor(m.runtime_dir);
  if (!d) return {};
  {
    const auto cell = hold_cell(m);
    if (cell->external_pid && *cell->external_pid == static_cast<pid_t>(d->pid)) {
      cell->external_pid.reset();
      cell->external_path.reset();
      cell->adopted = false;
    }
  }
  if (!external_core_kill(static_cast<pid_t>(d->pid), d->binary_path, m.runtime_dir, clock))
    return crash_start(m, texts::descriptor_preserved(d->pid));
  (void)remove_core_descriptor(m);
  return {};
}

// The processes that listen on the port and run one of this application's engine executables.
std::vector<std::pair<pid_t, fs::path>> our_engines_holding(std::uint16_t port, const std::vector<fs::path>& known,
                                                            platform::Clock& clock) {
  std::set<pid_t> holders;
  for (const auto& l : port_listeners(port, clock)) holders.insert(l.pid);
  std::vector<std::pair<pid_t, fs::path>> out;
  if (holders.empty()) return out;
  for (auto& [pid, path] : processes_with_paths(known))
    if (holders.contains(pid) && pid != ::getpid()) out.emplace_back(pid, std::move(path));
  return out;
}

// Waits for the mixed port to be bindable; then ends the engines of ours that hold it, then asks for
// an administrator's cleanup when a listener still holds it. Only a process that listens on the port
// itself and runs one of our engine executables is stopped (and only once its identity is proven):
// another engine of the same executable elsewhere on the machine, another user's or another data
// directory's, is none of this start's business. A port still taken names its holders.
StartStep free_mixed_port(CoreManager& m, const core::runtime::RuntimeSettings& settings, platform::Clock& clock) {
  const sockaddr_in mixed = ipv4_address(settings.allow_lan ? "0.0.0.0" : "127.0.0.1", settings.mixed_port);
  auto bindable = wait_port_bindable(mixed, 5, clock);
  if (bindable) return {};
  std::vector<core::Message> report;  // what was done about the port, each piece ending its sentence
  bool cleanup_failed = false;
  const auto known = known_core_paths(m.binary_path, m.runtime_dir);
  for (const auto& [pid, path] : our_engines_holding(settings.mixed_port, known, clock)) {
    if (external_core_kill(pid, path, m.runtime_dir, clock)) {
      report.push_back(texts::cleaned_leftover(pid, path.string()));
    } else {
      report.push_back(texts::leftover_cleanup_failed(pid, path.string()));
      cleanup_failed = true;
    }
  }
  bindable = wait_port_bindable(mixed, 5, clock);
  if (!bindable) {
    const bool listening = port_has_listener(mixed);
    if (!cleanup_failed && listening && privileged_port_cleanup(settings.mixed_port, known, m.runtime_dir, clock))
      report.push_back(texts::cleaned_with_admin());
    bindable = wait_port_bindable(mixed, port_has_listener(mixed) ? 5 : 75, clock);
  }
  if (bindable) return {};
  for (const auto& l : port_listeners(settings.mixed_port, clock))
    report.push_back(texts::occupied_by(l.pid, l.command));
  core::Message message = texts::mixed_port_unavailable(settings.mixed_port, bindable.error().message(),
                                                        core::Message::list(std::move(report), core::kNoSeparator));
  set_core_status(m, CoreStatus::crashed(localized(message)));
  return std::unexpected(StartError{std::move(message), "portUnavailable", settings.mixed_port});
}

// A free loopback port for the controller, never the mixed port.
[[nodiscard]] std::expected<std::uint16_t, StartError> allocate_controller(CoreManager& m, std::uint16_t mixed_port) {
  std::optional<std::uint16_t> controller;
  for (int attempt = 0; attempt < 64; ++attempt) {
    controller = free_loopback_port();
    if (!controller || *controller != mixed_port) break;
  }
  if (!controller || *controller == mixed_port) {
    auto failed = fail_start(m, start_error(texts::no_controller_port()));
    return std::unexpected(std::move(failed.error()));
  }
  return *controller;
}

// The configuration text with this start's controller port and a new secret.
[[nodiscard]] std::expected<std::string, StartError> final_config_for(CoreManager& m, const std::string& config,
                                                                      core::runtime::RuntimeSettings& run) {
  auto final_config = core::runtime::apply_runtime_settings(config, run);
  if (!final_config) {
    auto failed = fail_start(m, start_error(final_config.error()));
    return std::unexpected(std::move(failed.error()));
  }
  return std::move(*final_config);
}

// The configuration holds the controller secret and the profile's credentials: logged by length
// and digest, never by its text.
void log_start_decision(const CoreManager& m, const core::runtime::RuntimeSettings& run,
                        const std::string& final_config) {
  append_core_decision_log(m.runtime_dir,
                           fmt::format("start: bin={} engine={} mixed={} ctrl={} cfg_len={} cfg_sha256={}",
                                       m.binary_path.string(), engine_debug_name(run.engine), run.mixed_port,
                                       run.controller_port, final_config.size(), sha256_hex(final_config)));
}

// The cell takes this start's controller and forgets what an earlier run left: a stop request, the
// restart history (unless this start continues a chain of automatic restarts) and a
// configuration-error hold.
void arm_cell_for_start(CoreManager& m, const core::runtime::RuntimeSettings& run,
                        std::optional<RestartHistory> continues) {
  const auto cell = hold_cell(m);
  cell->stop_requested = false;
  cell->controller_port = run.controller_port;
  cell->controller_secret = run.secret;
  cell->restart_history = continues ? std::move(*continues) : RestartHistory{};
  cell->config_error_hold = false;
}

}  // namespace

[[nodiscard]] std::expected<void, StartError> start_core(const std::shared_ptr<CoreManager>& manager,
                                                         const std::string& config,
                                                         const core::runtime::RuntimeSettings& settings,
                                                         RunningConfig value, std::optional<RestartHistory> continues) {
  CoreManager& m = *manager;
  platform::Clock& clock = m.clock();
  const auto operation = hold_operations(m);

  if (auto r = ensure_no_previous_engine(m); !r) return r;
  if (auto r = ensure_binary_present(m); !r) return r;
  if (auto r = stop_engine_of_cell(m); !r) return r;
  if (auto r = end_engine_of_descriptor(m, clock); !r) return r;
  if (auto r = core::fs::ensure_private_dir(m.runtime_dir); !r)
    return std::unexpected(start_error(core::Message::verbatim(r.error().to_string())));
  set_core_status(m, CoreStatus::starting());
  if (auto r = free_mixed_port(m, settings, clock); !r) return r;
  auto controller = allocate_controller(m, settings.mixed_port);
  if (!controller) return std::unexpected(std::move(controller.error()));

  core::runtime::RuntimeSettings run = settings;
  run.secret = core::random::uuid_v4_hex();
  run.controller_port = *controller;
  auto final_config = final_config_for(m, config, run);
  if (!final_config) return std::unexpected(std::move(final_config.error()));

  value.engine = settings.engine;
  value.mode = settings.mode;
  value.mixed_port = settings.mixed_port;
  value.tun = settings.tun_enable;
  record_running_config(m, *final_config, std::move(value));
  log_start_decision(m, run, *final_config);
  arm_cell_for_start(m, run, std::move(continues));
  spawn_core(manager, std::nullopt);
  return {};
}

}  // namespace velmoran::app::engine
