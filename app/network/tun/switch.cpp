/*
 * Turns TUN on or off and keeps the saved setting, the engine, the routes and the system proxy in
 * step. set_tun_command publishes progress, runs switch_tun_guarded and reports the outcome.
 * switch_tun first tries to patch a running mihomo through its controller and otherwise goes
 * through restart_path, which stops the engine, saves the setting and starts it again. An enable
 * counts as done only once wait_tun_routes sees a new default-route owner. Failures undo what was
 * done so far, including a system proxy suspended for the switch.
 */
#include "app/network/tun/switch.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/data/decision_log.h"
#include "app/data/hygiene.h"
#include "app/engine/manager.h"
#include "app/engine/stop.h"
#include "app/engine/switch.h"
#include "app/engine/texts.h"
#include "app/engine/tun_copy.h"
#include "app/engine/tun_health.h"
#include "app/ipc/events.h"
#include "app/network/sysproxy/recovery.h"
#include "app/network/sysproxy/restore.h"
#include "app/network/sysproxy/suspension.h"
#include "app/network/sysproxy/texts.h"
#include "app/network/sysproxy/tun_journal.h"
#include "app/network/tun/texts.h"
#include "app/state/texts.h"
#include "app/platform/log/log.h"
#include "app/language/message_language.h"
#include "core/fs/file_ops.h"
#include "core/notices/notice.h"
#include "core/notices/publish.h"
#include "core/sysproxy/status.h"
#include "core/text/utf8.h"
#include "core/yaml/yaml.h"

namespace velmoran::app::tun {

using namespace std::chrono_literals;
using engine::CoreStatus;

namespace {

// Starting counts as running, so a switch that catches the engine on its way up still brings it
// back on a rollback.
bool running(CoreStatus::State s) { return s == CoreStatus::State::Starting || s == CoreStatus::State::Running; }

// After a hot toggle the applied configuration says what the engine now runs: the descriptor
// records it (so that an adopted engine is known as it is).
void persist_tun_in_descriptor(const std::shared_ptr<engine::CoreManager>& manager, bool enable) {
  // Rewritten on the snapshot, outside the manager's locks.
  const auto published = manager->update_running([&](const engine::RunningSnapshot& now) {
    std::optional<engine::RunningSnapshot> next;
    // Without a recorded text, or with one that cannot be rewritten, the callback returns none and
    // proposes no new snapshot.
    if (!now.text) return next;
    auto updated = set_config_tun_enable(*now.text, enable);
    if (!updated) return next;
    // The text and the tun flag change together, so the snapshot never says one thing in its
    // configuration and another in its value.
    next = engine::RunningSnapshot{std::move(*updated), now.value};
    next->value.tun = enable;
    return next;
  });
  // The descriptor is written only when update_running reports success.
  if (published) engine::persist_core_descriptor(*manager);
}

// Null stands both for a parent that is not a mapping and for a missing key, and is_true and
// is_text accept null, so lookups chain without checks in between.
const core::yaml::Value* child(const core::yaml::Value& map, std::string_view key) {
  const auto& m = map.untagged();
  if (!m.is_mapping()) return nullptr;
  const auto* v = m.find(key);
  return v ? &v->untagged() : nullptr;
}

bool is_true(const core::yaml::Value* v) { return v && v->is_bool() && v->as_bool() == true; }
bool is_text(const core::yaml::Value* v, std::string_view text) {
  return v && v->is_string() && *v->as_string() == text;
}

}  // namespace

// Returns the message of the first TUN listening error in the log's tail. Empty means that none
// was found; a single space means one was found without any text, so that callers can test for
// emptiness alone.
std::string stdio_log_marker(const std::filesystem::path& log) {
  // The engine appends to its log as long as it runs (every connection, at the info level), and the
  // wait reads it every 100 ms: only the tail is read, where what the engine said about this
  // switch is.
  auto bytes = core::fs::read_file_tail(log, kLogTailLimit);
  if (!bytes) return {};
  std::string_view text = *bytes;
  if (bytes->size() == kLogTailLimit) {
    // Cut into a line: that line starts before the tail.
    const auto nl = text.find('\n');
    // Dropping the partial line also removes a UTF-8 character cut in half, which would make the
    // check below reject the whole tail. A tail without a newline has no complete line and leaves
    // nothing.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  if (!core::text::is_valid_utf8(text)) return {};
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    std::string line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("Start TUN listening error") == std::string::npos) continue;
    std::string msg = line;
    // A line ending in msg="Start TUN listening error: busy" yields Start TUN listening error:
    // busy, with the outer quotes stripped below. Without msg= the whole line is the message.
    if (const auto at = line.rfind("msg="); at != std::string::npos) msg = line.substr(at + 4);
    const auto b = msg.find_first_not_of('"');
    const auto e = msg.find_last_not_of('"');
    msg = b == std::string::npos ? std::string() : msg.substr(b, e - b + 1);
    return msg.empty() ? std::string(" ") : msg;
  }
  return {};
}

namespace {

// The rollback of a failed enable on the restart path.
Result<> rollback_enable(TunContext& ctx, const core::Message& error, bool running_before, bool sysproxy_on,
                         const std::optional<sysproxy::SuspendedSysProxy>& record) {
  // Failures are collected, not returned at once, so that one failed step does not keep the later
  // ones from running.
  std::vector<core::Message> issues;
  // The setting goes back to off first, so that the engine is ensured below with TUN off in the
  // settings.
  if (auto saved = ctx.app.save_tun_enable(false); !saved) issues.push_back(saved.error());
  if (running_before || sysproxy_on) {
    auto ensured = engine::ensure_core(ctx.engine);
    // The previous engine is back before the switch answers, not merely on its way.
    if (ensured)
      if (auto waited = engine::wait_core_started(ctx.engine); !waited)
        ensured = std::unexpected(engine::start_error(waited.error()));
    if (!ensured) {
      issues.push_back(ensured.error().message);
      // Only when the engine could not be brought back is the user's system proxy restored as
      // well, since it would otherwise lead to an engine that is not there.
      if (sysproxy_on)
        if (auto restored = sysproxy::restore_system_proxy_locked(ctx.sysproxy); !restored)
          issues.push_back(restored.error());
    }
  } else {
    // The engine did not run before: the TUN engine this switch started (privileged) must not stay
    // behind while the user is told the previous state is back.
    if (!engine::stop_core(*engine::current_manager(ctx.engine))) issues.push_back(engine::texts::stop_unverified());
  }
  // A record exists only if the user's system proxy was off at the start, so this never meets the
  // restore above.
  if (record)
    if (auto undone = sysproxy::undo_tun_suspension(ctx.sysproxy, *record); !undone) issues.push_back(undone.error());
  if (issues.empty()) return fail(texts::enable_rolled_back(error));
  return fail(
      texts::enable_rollback_issues(error, core::Message::list(std::move(issues), sysproxy::texts::failure_separator)));
}

// Stops the engine that failed to come up and gives back the network settings: the system proxy if
// it was on, otherwise the journal left by the TUN suspension. The saved setting stays off; only
// the proxy's outcome selects the message.
Result<> rollback_disable(TunContext& ctx, const core::Message& error, bool sysproxy_on) {
  (void)engine::stop_core(*engine::current_manager(ctx.engine));
  auto restored = sysproxy_on ? sysproxy::restore_system_proxy_locked(ctx.sysproxy)
                              : sysproxy::restore_tun_proxy_journal_locked(ctx.sysproxy);
  if (restored) return fail(texts::disable_proxy_restored(error));
  return fail(texts::disable_restore_failed(error, restored.error()));
}

Result<> restart_path(TunContext& ctx, bool enable, bool running_before, bool sysproxy_on, const OwnerSet& baseline,
                      const std::optional<sysproxy::SuspendedSysProxy>& record) {
  // Does nothing when no system proxy was suspended, so each early exit can call it without
  // asking.
  const auto undo = [&]() -> Result<> {
    if (!record) return {};
    return sysproxy::undo_tun_suspension(ctx.sysproxy, *record);
  };
  // The privileged copy first: an engine that cannot have one (not one the application knows, no
  // authorization) is refused while it still runs as it did, its connections and choices intact.
  if (enable) {
    if (auto copy = engine::prepare_tun_copy_for(ctx.engine); !copy) {
      if (auto u = undo(); !u) return fail(texts::undo_failed(copy.error(), u.error()));
      return fail(texts::enable_refused(copy.error()));
    }
  }
  // Nothing has been saved yet, so a stop that cannot be confirmed needs only the suspension
  // undone.
  if (!engine::stop_core(*engine::current_manager(ctx.engine))) {
    if (auto u = undo(); !u) return u;
    return fail(texts::previous_not_exited());
  }
  // Saved between stop and start, so that the engine started next is the first to run under the
  // new setting.
  if (auto saved = ctx.app.save_tun_enable(enable); !saved) {
    // The previous engine is back before the switch answers, not merely on its way.
    if (running_before && engine::ensure_core(ctx.engine)) (void)engine::wait_core_started(ctx.engine);
    if (auto u = undo(); !u) return u;
    return saved;
  }
  // The steps chain: the wait runs only if ensure_core succeeded, and the routes are awaited only
  // for an enable whose engine has started. The first failure becomes the reason given in the
  // rollback's message.
  Result<> started;
  if (auto ensured = engine::ensure_core(ctx.engine); !ensured)
    started = fail(ensured.error().message);
  else if (auto waited = engine::wait_core_started(ctx.engine); !waited)
    started = fail(std::move(waited.error()));
  else if (enable)
    started = wait_tun_routes(ctx, baseline);
  if (!started) {
    return enable ? rollback_enable(ctx, started.error(), running_before, sysproxy_on, record)
                  : rollback_disable(ctx, started.error(), sysproxy_on);
  }
  // After an enable the suspension stays in force, and its journal is what a later disable
  // restores from.
  if (enable) return {};
  return sysproxy::restore_tun_journal_after_tun_off(ctx.sysproxy);
}

}  // namespace

// Entry for callers that do not hold the change lock. The exit phase is tested after the lock is
// taken, as it may have changed during the wait. The mark is declared after the lock and so ends
// before the lock is released.
Result<> switch_tun_guarded(TunContext& ctx, bool enable) {
  const auto config_change = ctx.changes.lock();
  if (ctx.changes.phase().preparing_to_exit()) return fail(state::texts::preparing_to_exit());
  state::FlagGuard mark(ctx.changes.changing_cell());
  ctx.changes.count_revision();
  return switch_tun(ctx, enable);
}

// Does the switch itself; switch_tun_guarded calls it with the change lock held. The checks that
// can refuse an enable outright come before anything is changed.
Result<> switch_tun(TunContext& ctx, bool enable) {
  platform::Clock& clock = *ctx.engine.supervisor_env().clock;
  // Nothing to do when the setting already has the value.
  const bool old = ctx.app.engine_settings().tun_enable;
  if (old == enable) return {};
  // Turning on: no other tunnel may hold the default route; its owners now are the baseline.
  OwnerSet baseline;
  if (enable) {
    auto routes = check_tun_routes(clock);
    if (!routes) return std::unexpected(std::move(routes.error()));
    for (const auto& e : *routes)
      if (is_default_route_entry(e)) return fail(texts::another_tunnel(e.netif));
    baseline = default_route_owners(*routes);
  }
  auto manager = engine::current_manager(ctx.engine);
  const bool running_before = running(engine::core_manager_status(manager).state);
  const bool sysproxy_on = ctx.sysproxy.enabled_port().has_value();
  // A system proxy the user did not turn on is suspended while TUN captures.
  std::optional<sysproxy::SuspendedSysProxy> record;
  // With the user's system proxy on there is no record, and its settings are left alone.
  if (enable && !sysproxy_on) {
    auto suspended = sysproxy::suspend_system_proxy_for_tun(ctx.sysproxy);
    if (!suspended) return std::unexpected(std::move(suspended.error()));
    record = std::move(*suspended);
  }
  // A running mihomo takes the change without a restart.
  const auto exe = engine::engine_binary_path(manager);
  auto endpoint = engine::controller_endpoint_snapshot(manager);
  // A hot toggle needs an engine that was up, a controller to ask and the mihomo binary; anything
  // else takes the restart path.
  bool hot = running_before && endpoint && engine::binary_name_is(exe, "mihomo");
  if (hot && enable) {
    const auto last = manager->running();
    // Turning on asks more than turning off: the running binary must itself be the authorized
    // copy, and the applied configuration must already hold the settings TUN relies on, since the
    // patch changes only the enable flag.
    hot = engine::tun_copy_is_authorized(exe) && last && last->text && can_hot_toggle_tun(*last->text);
  }
  if (hot) {
    // Taken again just before use; if the endpoint has gone, control falls through to the restart
    // path.
    endpoint = engine::controller_endpoint_snapshot(manager);
    if (endpoint) {
      if (auto patched = patch_tun_enable(*endpoint, enable); !patched) {
        platform::log::warn("tun hot-toggle via controller failed, fallback to restart: {}",
                            localized(patched.error()));
      } else if (enable) {
        // An accepted patch does not prove capture. If no route appears, the patch is reversed and
        // the switch still gets its second chance through a restart, with the suspension record
        // kept for it.
        if (auto ready = wait_tun_routes(ctx, baseline); !ready) {
          (void)patch_tun_enable(*endpoint, false);
          platform::log::warn("tun hot-enable failed to take effect, falling back to restart: {}",
                              localized(ready.error()));
        } else {
          // Saved only after the routes are up. If saving fails, engine and suspension are put
          // back, so that what runs matches the setting still stored.
          if (auto saved = ctx.app.save_tun_enable(true); !saved) {
            (void)patch_tun_enable(*endpoint, false);
            if (record)
              if (auto undone = sysproxy::undo_tun_suspension(ctx.sysproxy, *record); !undone)
                return fail(texts::undo_failed(saved.error(), undone.error()));
            return saved;
          }
          persist_tun_in_descriptor(manager, true);
          return {};
        }
      } else {
        // The engine is already patched off here, so a failed save turns it on again to match the
        // stored setting; the journal has not been touched yet.
        if (auto saved = ctx.app.save_tun_enable(false); !saved) {
          (void)patch_tun_enable(*endpoint, true);
          return saved;
        }
        persist_tun_in_descriptor(manager, false);
        return sysproxy::restore_tun_journal_after_tun_off(ctx.sysproxy);
      }
    }
  }
  // Reached when a hot toggle was not possible, and also when one was tried and failed; the record
  // and running_before still describe the state before the switch.
  return restart_path(ctx, enable, running_before, sysproxy_on, baseline, record);
}

// Polls every 100 ms until a default-route owner outside the baseline appears, and gives up early
// when the engine's log or state shows that none will come.
Result<> wait_tun_routes(TunContext& ctx, const OwnerSet& baseline) {
  platform::Clock& clock = *ctx.engine.supervisor_env().clock;
  const auto log = ctx.engine.data_dir() / "runtime" / "core-stdio.log";
  const auto deadline = clock.monotonic() + 10s;
  for (;;) {
    // The log is read before the state, so that an engine that logged its reason and then stopped
    // is reported with that reason. The single space stands for an error without text and becomes
    // an empty reason.
    if (auto marker = stdio_log_marker(log); !marker.empty())
      return fail(texts::capture_failed(marker == " " ? std::string() : marker));
    const CoreStatus status = engine::core_manager_status(engine::current_manager(ctx.engine));
    if (status.state == CoreStatus::State::Stopped) return fail(texts::stopped_before_routes());
    if (status.state == CoreStatus::State::Crashed) return fail(core::Message::verbatim(status.message));
    auto routes = check_tun_routes(clock);
    if (!routes) return std::unexpected(std::move(routes.error()));
    // An owner is a pair of destination and interface, so a known destination on another utun
    // counts as new.
    for (const auto& owner : default_route_owners(*routes))
      if (!baseline.contains(owner)) return {};
    // Tested after the routes, so a route that appears on the last round still counts. A round may
    // itself spend up to the 2 s netstat deadline, so the wait can run past 10 s.
    if (clock.monotonic() >= deadline) return fail(texts::no_new_route());
    clock.sleep_for(100ms);
  }
}

// Says whether changing the enable flag alone is enough: the tun, dns and sniffer sections must
// already hold the values checked here. Text that does not parse, or a missing section, answers
// false and so leads to a restart.
bool can_hot_toggle_tun(const std::string& text) {
  auto doc = core::yaml::read(text);
  if (!doc) return false;
  const auto* tun = child(*doc, "tun");
  const auto* dns = child(*doc, "dns");
  const auto* sniffer = child(*doc, "sniffer");
  if (!tun || !dns || !sniffer) return false;
  if (!is_true(child(*tun, "auto-route")) || !is_text(child(*tun, "stack"), "gvisor") ||
      !is_text(child(*tun, "dns-mode"), "native"))
    return false;
  if (!is_true(child(*dns, "enable")) || !is_text(child(*dns, "enhanced-mode"), "fake-ip")) return false;
  const auto* enabled = child(*sniffer, "enable");
  return enabled && enabled->is_bool() && enabled->as_bool() == true;
}

// Parses, sets the one key and writes the document again, so the result is not promised to match
// the input byte for byte. It returns none without a tun mapping to change and does not create
// one.
std::optional<std::string> set_config_tun_enable(const std::string& text, bool enable) {
  auto doc = core::yaml::read(text);
  if (!doc || !doc->is_mapping()) return std::nullopt;
  auto* tun = doc->find("tun");
  if (!tun || !tun->untagged().is_mapping()) return std::nullopt;
  tun->untagged().set("enable", core::yaml::Value(enable));
  auto written = core::yaml::write(*doc);
  if (!written) return std::nullopt;
  return *written;
}

Result<> patch_tun_enable(const bridge::ControllerEndpoint& endpoint, bool enable) {
  const std::string body = enable ? R"({"tun":{"enable":true}})" : R"({"tun":{"enable":false}})";
  auto r = bridge::send_controller_request(bridge::controller_request(endpoint, "PATCH", "/configs"), body);
  if (!r) {
    // An error that carries an HTTP status is worded like the status check below; the rest give
    // the transport's description.
    if (r.error().status) return fail(texts::patch_http_failed(*r.error().status));
    return fail(texts::patch_failed(r.error().description));
  }
  if (r->status > 299) return fail(texts::patch_http_failed(r->status));
  return {};
}

// Chooses the notice from the state left behind, not just from the result: a switch can succeed
// and still leave a system proxy to restore.
void report_tun_switch_result(TunContext& ctx, const std::string& source, const std::string& code,
                              const Result<>& result) {
  const bool tun_on = ctx.app.engine_settings().tun_enable;
  const auto state = engine::core_manager_status(engine::current_manager(ctx.engine)).state;
  const bool journal = sysproxy::tun_proxy_journal_exists(ctx.sysproxy);
  if (result) {
    // TUN is off but its journal is still there, so the old proxy settings are not back yet; the
    // notice offers a retry.
    if (!tun_on && journal) {
      auto n = core::notices::new_notice(core::notices::NoticeKind::Error, "sysproxy.restorePending", source);
      n.actions = {core::notices::NoticeAction::RetrySystemProxy, core::notices::NoticeAction::Diagnostics};
      ctx.notices.publish(std::move(n));
      return;
    }
    ctx.notices.publish_result(source, code, std::nullopt);
    return;
  }
  // TUN is still on in the settings, so no restoration is due and a plain error is enough.
  if (tun_on) {
    ctx.notices.publish_result(source, code, localized(result.error()));
    return;
  }
  bool pending = journal;
  // With the engine down, a system proxy that is still enabled, or its journal, also counts as
  // pending.
  if (!pending && (state == CoreStatus::State::Stopped || state == CoreStatus::State::Crashed)) {
    struct stat st{};
    // Only ENOENT proves that the journal is absent; a failure such as EACCES counts as present,
    // so the notice errs towards offering the restore.
    const bool sysproxy_journal = ::stat(ctx.sysproxy.journal_path().c_str(), &st) == 0 || errno != ENOENT;
    pending = ctx.sysproxy.enabled_port().has_value() || sysproxy_journal;
  }
  if (pending)
    sysproxy::publish_tun_notice(ctx.notices, source, code, localized(result.error()));
  else
    ctx.notices.publish_result(source, code, localized(result.error()));
}

// Restores the system proxy and, if TUN is enabled in the settings, the TUN journal too. The
// second is tried even when the first fails, and an error is returned for whichever failed.
Result<> tun_cleanup_report(TunContext& ctx) {
  const bool tun_enable = ctx.app.engine_settings().tun_enable;
  auto r1 = sysproxy::restore_system_proxy_locked(ctx.sysproxy);
  if (!tun_enable) return r1;
  auto r2 = sysproxy::restore_tun_proxy_journal_locked(ctx.sysproxy);
  platform::Clock& clock = *ctx.engine.supervisor_env().clock;
  // Both probes serve only the log line and do not affect the result.
  const auto route = engine::route_get("default", clock);
  const auto capture = engine::tun_route_check("1.1.1.1", engine::default_tun_probes(clock));
  append_core_decision_log(
      ctx.engine.data_dir() / "runtime",
      fmt::format("tun cleanup: system_proxy_restored={} default_interface={} sample_capture_interface={}", r1 && r2,
                  route ? route->interface : "unavailable", capture.value_or("none/unknown")));
  if (!r1 && !r2) return fail(texts::both_restores_failed(r1.error(), r2.error()));
  if (!r1) return r1;
  return r2;
}

void tun_status_event(platform::EventEmitter& events, bool enabled) {
  (void)events.emit(ipc::events::kTunStatus, enabled ? "true" : "false");
}

// The user-facing switch. Whatever the result, a final notice, both status events and a menu
// refresh follow the attempt.
Result<> set_tun_command(TunContext& ctx, bool enable) {
  ctx.notices.publish(core::notices::new_notice(core::notices::NoticeKind::Progress, "tray.tun", "tun-switch"));
  Result<> result = switch_tun_guarded(ctx, enable);
  report_tun_switch_result(ctx, "tun-switch", "tray.tun", result);
  // Read again instead of using enable, so that a refused or rolled-back switch announces the
  // setting actually stored.
  tun_status_event(ctx.events, ctx.app.engine_settings().tun_enable);
  sysproxy::emit_sysproxy_status(ctx.events, ctx.sysproxy.status());
  ctx.app.refresh_status_menu();
  return result;
}

}  // namespace velmoran::app::tun
