/*
 * Adopts an engine left running by an earlier run, prepares a running one for handoff, and takes
 * back one that would not stop at exit. Adoption goes from the descriptor file to the live
 * process, then to its controller, and only then fills the status cell and starts a watch thread.
 * The watches look every 3 s and turn the engine's disappearance into a Crashed status. The cell
 * is the shared state: it is held in short blocks, released before slow probes, and checked again
 * afterwards because it may have changed meanwhile.
 */
#include "app/engine/adoption.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/data/decision_log.h"
#include "app/data/hygiene.h"
#include "app/engine/admin.h"
#include "app/engine/descriptor.h"
#include "app/engine/ensure.h"
#include "app/engine/http.h"
#include "app/engine/manager_internal.h"
#include "app/engine/processes.h"
#include "app/engine/stop.h"
#include "app/engine/bridge/texts.h"
#include "app/engine/texts.h"
#include "app/language/message_language.h"
#include "app/platform/log/log.h"
#include "core/fs/file_ops.h"
#include "core/text/utf8.h"

namespace velmoran::app::engine {

using namespace std::chrono_literals;

namespace {

// Probes the controller until `limit` has passed, while the pid is still the engine recorded.
bool probe_until(const platform::ProcessIdentity& engine, std::uint16_t port, const std::string& secret,
                 platform::Clock::Duration limit, platform::Clock& clock, std::stop_token stop = {}) {
  // The deadline is checked only before an attempt, so a probe begun just in time may still
  // succeed a little after it.
  const auto deadline = clock.monotonic() + limit;
  const std::string url = fmt::format("http://127.0.0.1:{}/version", port);
  auto still = [&] { return platform::process_is(engine); };
  for (;;) {
    if (stop.stop_requested() || clock.monotonic() >= deadline || !still()) return false;
    // Ownership of the port comes first, so the secret is sent only once the listener is found to
    // belong to this engine.
    if (engine_owns_listener(engine, port, clock) && probe_status(url, secret, 800ms, clock) == 200) return true;
    // Six waits of 50 ms put 300 ms between probes; looking at the process before each one ends
    // the wait early when the engine dies.
    for (int i = 0; i < 6; ++i) {
      if (!still()) return false;
      clock.sleep_for(50ms, stop);
    }
  }
}

// One look of an adopted watch: true while the engine lives; false after the death was handled
// (or the watch should end without acting, `acted` false).
bool adopted_alive_or_handled(CoreManager& m, pid_t pid, const fs::path& expected, bool& acted) {
  acted = false;
  // The watch applies only while the cell names its pid and no stop was requested. A deliberate
  // stop or a newer engine therefore ends it without a crash being reported.
  auto watched = [&](const StatusCell& c) { return !c.stop_requested && c.external_pid && *c.external_pid == pid; };
  // The cell is held for this statement alone; the process checks below run without it.
  if (!watched(*hold_cell(m))) return false;
  // Only a definite path mismatch counts as gone. A path that cannot be compared leaves the
  // decision to whether the pid is alive.
  if (process_path_matches(pid, expected) != PathMatch::Differs && pid_alive(pid)) return true;
  {
    const auto cell = hold_cell(m);
    // Checked again under the lock, since a stop or a replacement may have come in while it was
    // free.
    if (!watched(*cell)) return false;
    cell->external_pid.reset();
    cell->external_path.reset();
    cell->adopted = false;
    cell->controller_secret.reset();
  }
  (void)remove_core_descriptor(m);
  append_core_decision_log(m.runtime_dir, fmt::format("adopted-watch: external pid {} gone \u2192 Crashed", pid));
  set_core_status(m, CoreStatus::crashed(std::string(kAdoptedCoreGone)));
  acted = true;
  return false;
}

}  // namespace

std::optional<fs::path> engine_executable_for(std::string_view engine_kind, const fs::path& data_dir) {
  return engine_executable_lookup(data_dir, core_executable_name(engine_kind));
}

// A chosen path is returned as it is, without a lookup; otherwise mihomo is preferred and sing-box
// is the fallback.
std::optional<fs::path> mihomo_executable(const std::optional<fs::path>& chosen, const fs::path& data_dir) {
  if (chosen) return chosen;
  if (auto m = engine_executable_lookup(data_dir, "mihomo")) return m;
  return engine_executable_lookup(data_dir, "sing-box");
}

std::string stored_engine_text(const core::Store& store) {
  return std::string(core::json_name(store.schema.engine.engine));
}

// Answers true once the cell describes the engine found through the descriptor. Every false return
// comes before this method writes the cell, so a caller can go on to start an engine of its own.
bool adopt_running_core(const std::shared_ptr<CoreManager>& manager, EngineHost* host) {
  CoreManager& m = *manager;
  platform::Clock& clock = m.clock();
  auto d = read_core_descriptor(m.runtime_dir);
  if (!d) return false;
  const pid_t pid = static_cast<pid_t>(d->pid);
  // A dead pid, or one that now runs another executable, is no longer the recorded engine: only
  // the file is removed and nothing is signalled.
  if (!pid_alive(pid) || (d->binary_path && process_path_matches(pid, *d->binary_path) == PathMatch::Differs)) {
    (void)remove_core_descriptor(m);
    return false;
  }
  const auto identity = descriptor_identity(*d);
  if (!identity || !probe_until(*identity, d->port, d->secret, 15s, clock)) {
    // An engine that cannot be identified, or does not answer within 15 s, is to be stopped. The
    // descriptor goes only if that worked, so a surviving process stays on record.
    if (external_core_kill(pid, d->binary_path, m.runtime_dir, clock)) (void)remove_core_descriptor(m);
    return false;
  }
  // What the engine runs is what it says, not what this instance would start with: its mode and
  // TUN state come from its controller.
  RunningConfig value;
  // The profile it runs is the one its descriptor names; a descriptor of an earlier version names
  // none, and the profile stays unknown rather than taken for the active one.
  value.profile_id = d->profile_id;
  value.profile_revision = d->profile_revision.value_or("");
  // Any executable name other than sing-box counts as Mihomo.
  value.engine = binary_name_is(d->binary_path.value_or(m.binary_path), "sing-box") ? core::EngineKind::Singbox
                                                                                    : core::EngineKind::Mihomo;
  std::optional<std::string> reported_mode;
  std::optional<bool> reported_tun;
  if (auto reported = read_core_run_state(d->port, d->secret, clock)) {
    reported_mode = reported->mode;
    reported_tun = reported->tun;
    if (reported->tun) value.tun = *reported->tun;
    if (reported->mixed_port) value.mixed_port = *reported->mixed_port;
  } else {
    platform::log::warn("adoption: the engine's mode and TUN state could not be read: {}", localized(reported.error()));
  }
  {
    auto written = core::fs::read_file(m.runtime_dir / "config.yaml");
    // A port of 0 means unknown, so the descriptor's configuration fills it in only when the
    // controller gave none.
    if (value.mixed_port == 0 && d->config)
      value.mixed_port = configured_mixed_port(*d->config, value.engine).value_or(0);
    // sing-box's controller says nothing of TUN (its `tun` is always null): the configuration the
    // engine was started with tells whether it captures.
    if (!reported_tun && d->config) value.tun = configured_tun(*d->config, value.engine).value_or(false);
    // The configuration text is recorded only while config.yaml still equals the descriptor's
    // copy. If the file was changed or cannot be read, none is recorded and just the values
    // gathered above are kept.
    record_running_config(m, d->config && written && *written == *d->config ? d->config : std::nullopt,
                          std::move(value));
  }
  {
    // All fields change under one hold, so no other holder sees a running status without its pid,
    // port and secret. stop_requested must be cleared, or the watch would end at its first look.
    const auto cell = hold_cell(m);
    cell->stop_requested = false;
    cell->adopted = true;
    cell->external_pid = pid;
    cell->external_path = d->binary_path;
    cell->identity = identity;
    cell->controller_port = d->port;
    cell->controller_secret = d->secret;
    cell->status = CoreStatus::running();  // adopted as it is: no announcement
  }
  if (reported_mode) {
    // Held to the end of the block, so the routing value and the recorded running mode change
    // together.
    const auto mode = m.env.routing->hold();
    m.env.routing->set(*reported_mode);
    record_running_mode(m, *reported_mode);
  }
  if (d->binary_path) {
    try {
      // The captured shared_ptr keeps the manager alive for the thread; host is a plain pointer
      // and must stay valid as long as the watch may use it.
      m.env.threads->spawn([manager, pid, path = *d->binary_path, host](std::stop_token stop) {
        adopted_core_watch_startup(manager, pid, path, host, stop);
      });
    } catch (const std::system_error& e) {
      platform::log::error("adoption: could not start the adopted-engine watch: {}", e.what());
    }
  }
  return true;
}

// Sleeps before each look, so a death is noticed up to about 3 s late. After handling one, it
// starts a rebuild only if the application state exists and TUN is off.
void adopted_core_watch_startup(std::shared_ptr<CoreManager> manager, pid_t pid, fs::path expected, EngineHost* host,
                                std::stop_token stop) {
  AdminPromptOff no_prompts;
  CoreManager& m = *manager;
  bool acted = false;
  for (;;) {
    m.clock().sleep_for(3s, stop);
    if (stop.stop_requested()) return;
    if (!adopted_alive_or_handled(m, pid, expected, acted)) break;
  }
  if (!acted) return;
  platform::log::warn("[518] adopted core death callback fired");
  // Before the application state exists the TUN setting cannot be read: nothing is rebuilt then.
  if (!host || !host->has_state()) return;
  const bool tun = host->changes().store().snapshot()->schema.engine.tun_enable;
  platform::log::info("[518] tun_enabled={}", tun);
  if (tun) return;
  try {
    // The delayed rebuild gets its own thread, with its own stop token, and this watch can end.
    m.env.threads->spawn([host](std::stop_token s) { rebuild_core_after_delay(*host, s); });
  } catch (const std::system_error& e) {
    platform::log::error("adoption: could not start the rebuild: {}", e.what());
  }
}

// The watch for an engine taken back at exit: a death is recorded as Crashed, but no rebuild
// follows.
void adopted_core_watch(std::shared_ptr<CoreManager> manager, pid_t pid, fs::path expected, std::stop_token stop) {
  AdminPromptOff no_prompts;
  bool acted = false;
  for (;;) {
    manager->clock().sleep_for(3s, stop);
    if (stop.stop_requested()) return;
    if (!adopted_alive_or_handled(*manager, pid, expected, acted)) return;
  }
}

// Only a definite ENOENT for the descriptor means that no engine was kept. Any other lstat error
// takes the in-place way too, as if an engine still had the log open.
void trim_core_stdio_log_at_start(const CoreManager& manager) {
  struct stat st{};
  // An engine kept from the last run still appends to the log: it is cut in place.
  if (::lstat(descriptor_path(manager.runtime_dir).c_str(), &st) == 0 || errno != ENOENT)
    (void)trim_log_tail_in_place(manager.runtime_dir / "core-stdio.log");
  else
    (void)trim_log_tail(manager.runtime_dir / "core-stdio.log");
}

[[nodiscard]] Result<ReportedRunState> read_core_run_state(std::uint16_t port, const std::string& secret,
                                                           platform::Clock& clock) {
  const std::string path = "/configs";
  std::string body;
  HttpOptions o;
  o.clock = &clock;
  o.overall = 5s;
  o.headers = {"Authorization: Bearer " + secret};
  auto r = http_request(fmt::format("http://127.0.0.1:{}{}", port, path), o, [&](std::string_view chunk) {
    body.append(chunk);
    // The chunk is appended before the check, so the body can pass 10 MiB by up to one chunk.
    // Stopping here comes back as the Sink failure, which is why that kind gets the message about
    // size.
    return body.size() <= 10 * 1024 * 1024 ? BodyNext::More : BodyNext::Stop;
  });
  if (!r) {
    if (r.error().kind == HttpFailure::Kind::Sink) return fail(texts::configs_body_too_large(path));
    return fail(bridge::texts::get_failed(path, r.error().text));
  }
  if (r->status >= 400) return fail(texts::configs_status(path, r->status));
  // With exceptions turned off, malformed JSON gives a discarded value instead of a throw.
  auto json = nlohmann::json::parse(core::text::to_well_formed_utf8(body), nullptr, false);
  if (json.is_discarded()) return fail(texts::configs_invalid_json(path));
  // A missing field or one of the wrong type stays unset and is no error; valid JSON that is not
  // an object gives an empty state.
  ReportedRunState state;
  if (json.is_object()) {
    if (auto mode = json.find("mode"); mode != json.end() && mode->is_string())
      state.mode = reported_routing_mode(mode->get<std::string>());
    // The unsigned subtraction checks both ends at once: 0 wraps to the largest value and is
    // refused, 65535 becomes 65534 and passes, 65536 becomes 65535 and is refused.
    if (auto mixed = json.find("mixed-port");
        mixed != json.end() && mixed->is_number_unsigned() && mixed->get<std::uint64_t>() - 1 < 65535)
      state.mixed_port = static_cast<std::uint16_t>(mixed->get<std::uint64_t>());
    auto tun = json.find("tun");
    if (tun != json.end() && tun->is_object()) {
      auto enable = tun->find("enable");
      if (enable != tun->end() && enable->is_boolean()) state.tun = enable->get<bool>();
    }
  }
  return state;
}

[[nodiscard]] Result<std::optional<bool>> read_core_tun_enabled(std::uint16_t port, const std::string& secret,
                                                                platform::Clock& clock) {
  auto state = read_core_run_state(port, secret, clock);
  if (!state) return fail(std::move(state.error()));
  // An empty value means the controller did not say, which differs from both false and a failed
  // request.
  return state->tun;
}

// With recorded start ticks the identity is built from the descriptor alone, and a reused pid
// shows up later when process_is compares it. Without them the live process supplies the identity,
// provided it runs the same file.
std::optional<platform::ProcessIdentity> descriptor_identity(const CoreDescriptor& d) {
  const pid_t pid = static_cast<pid_t>(d.pid);
  if (pid < 1 || !d.binary_path) return std::nullopt;
  std::error_code ec;
  const auto binary = fs::canonical(*d.binary_path, ec);
  if (ec) return std::nullopt;
  if (d.start_ticks) return platform::ProcessIdentity{pid, binary, *d.start_ticks};
  auto now = platform::process_identity(pid);
  // equivalent compares the files themselves, so two spellings of one path, such as through a
  // link, still match.
  if (!now || !fs::equivalent(now->executable, binary, ec) || ec) return std::nullopt;
  now->executable = binary;
  return now;
}

// With 300 ms between probes, one second leaves room for about four quick tries, at 0, 300, 600
// and 900 ms.
bool probe_core_version_with_deadline(const CoreDescriptor& d, platform::Clock& clock) {
  const auto engine = descriptor_identity(d);
  return engine && probe_until(*engine, d.port, d.secret, 1s, clock);
}

namespace {

// The handoff check without its changes; the caller holds the status lock. The pid to hand over,
// none without an engine process, or why it cannot be handed over.
[[nodiscard]] Result<std::optional<pid_t>> handoff_candidate(const StatusCell& c) {
  // An external pid counts only while adopted is set; one that stop_core_for_exit took back has it
  // cleared and is not offered.
  const bool has_process = c.child.has_value() || (c.adopted && c.external_pid.has_value());
  // Outside Running, a process that is present is a refusal, while no process at all is a success
  // with nothing to hand over.
  if (c.status.state != CoreStatus::State::Running) {
    if (has_process) return fail(texts::handoff_not_ready());
    return std::optional<pid_t>();
  }
  std::optional<pid_t> pid;
  if (c.child)
    pid = c.child->pid();
  else if (c.adopted && c.external_pid)
    pid = c.external_pid;
  if (!pid || *pid < 1) return fail(texts::handoff_no_process());
  // Without port and secret the next instance could not probe the engine and so could not adopt
  // it.
  if (!c.controller_secret || !c.controller_port) return fail(texts::handoff_no_controller());
  return pid;
}

}  // namespace

// None covers both an engine that is ready and no engine at all; only a failed check is a refusal.
std::optional<core::Message> core_handoff_refusal(CoreManager& manager) {
  auto r = handoff_candidate(*hold_cell(manager));
  if (!r) return r.error();
  return std::nullopt;
}

[[nodiscard]] Result<std::optional<std::uint32_t>> check_core_handoff(CoreManager& manager) {
  // The descriptor is read under the status lock and written after it; the engine is marked as
  // handed over only if it is still the one the file names.
  const auto file = hold_descriptor_file(manager);
  std::optional<DescriptorRecord> record;
  {
    const auto cell = hold_cell(manager);
    auto candidate = handoff_candidate(*cell);
    if (!candidate) return fail(std::move(candidate.error()));
    if (!*candidate) return std::optional<std::uint32_t>();
    record = descriptor_record_locked(manager, *cell);
  }
  if (!record) return fail(texts::handoff_no_controller());
  if (auto r = write_core_descriptor(manager, *record); !r) return fail(texts::handoff_save_failed(r.error()));
  const auto cell = hold_cell(manager);
  auto candidate = handoff_candidate(*cell);
  if (!candidate) return fail(std::move(candidate.error()));
  if (!*candidate || static_cast<std::uint32_t>(**candidate) != record->pid) return fail(texts::handoff_not_ready());
  // Set last, so every failure above leaves the cell as it was.
  cell->adopted = true;
  return std::optional<std::uint32_t>(record->pid);
}

// True means the engine was stopped. If an external engine survives and still answers, it is put
// back into the cell as running and watched again, but the answer stays false.
bool stop_core_for_exit(const std::shared_ptr<CoreManager>& manager) {
  auto operation = hold_operations(*manager);
  // Taken before the stop, which forgets the secret.
  const auto endpoint = controller_endpoint_snapshot(manager);
  if (stop_core_locked(*manager)) return true;
  std::optional<pid_t> pid;
  std::optional<fs::path> path;
  {
    const auto cell = hold_cell(*manager);
    // Only an external engine with a known path can be taken back, since the watch compares that
    // path.
    if (cell->external_pid && cell->external_path && !cell->child) {
      pid = cell->external_pid;
      path = cell->external_path;
    }
  }
  if (!endpoint || !pid) return false;
  // Is the engine that did not stop still the same engine, and does it still answer?
  if (!endpoint->owner || endpoint->owner->pid != *pid ||
      !probe_until(*endpoint->owner, endpoint->port, endpoint->secret, 2s, manager->clock()))
    return false;
  {
    const auto cell = hold_cell(*manager);
    StatusCell& c = *cell;
    // The probe ran without the cell, so the pid is compared once more before anything is
    // restored.
    if (!c.external_pid || *c.external_pid != *pid) return false;
    c.controller_port = endpoint->port;
    c.controller_secret = endpoint->secret;
    // Left set, this flag would make the new watch end at its first look.
    c.stop_requested = false;
    c.adopted = false;
  }
  // Released first, so that whatever the status change sets off does not run under the operations
  // lock.
  operation.unlock();
  set_core_status(*manager, CoreStatus::running());
  try {
    manager->env.threads->spawn(
        [manager, pid = *pid, path = *path](std::stop_token stop) { adopted_core_watch(manager, pid, path, stop); });
  } catch (const std::system_error& e) {
    platform::log::error("exit: could not watch the engine taken back: {}", e.what());
  }
  return false;
}

}  // namespace velmoran::app::engine
