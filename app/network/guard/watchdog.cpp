/*
 * Checks every five seconds whether the system proxy and TUN still have a working engine behind
 * them. With TUN off, a cycle switches off the application's system proxy once its engine has
 * stayed dead. With TUN on, it checks the routes, looks for a foreign proxy and probes the tunnel;
 * repeated failures lead to a diagnosis of the failing layer and then to a restart, to TUN off or
 * to a notice. The counters have no lock, so one thread runs all cycles. Each action takes the
 * configuration-change lock and reads the state again first, since it may have changed since the
 * cycle began.
 */
#include "app/network/guard/watchdog.h"

#include <atomic>

#include <fmt/format.h>

#include "app/engine/http.h"
#include "app/ipc/events.h"
#include "app/state/config_change.h"
#include "app/engine/tun_copy.h"
#include "app/network/guard/capture.h"
#include "app/network/guard/probes.h"
#include "app/network/guard/texts.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/network/sysproxy/recovery.h"
#include "app/network/sysproxy/restore.h"
#include "app/network/sysproxy/texts.h"
#include "app/network/tun/routes.h"
#include "app/platform/log/log.h"
#include "app/language/message_language.h"
#include "core/fs/file_ops.h"
#include "core/notices/publish.h"
#include "core/sysproxy/journal.h"
#include "core/sysproxy/networksetup_text.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace velmoran::app::guard {

namespace {

using namespace std::chrono_literals;
using State = engine::CoreStatus::State;
using core::notices::NoticeAction;
using core::notices::NoticeKind;

constexpr auto kPeriod = 5s;
constexpr std::uint8_t kDeadCycles = 3;
// 24 cycles of 5 s: the evidence task is asked for about every two minutes.
constexpr std::uint32_t kCaptureEvery = 24;
constexpr auto kGrace = 30s;
constexpr std::uint8_t kFailuresToDiagnose = 3;
constexpr std::uint8_t kRestartBudget = 2;
// Counts diagnoses, not probes. Each diagnosis takes three failed probes, so two confirmations
// take six failures in all.
constexpr std::uint8_t kConfirmations = 2;
constexpr auto kPostRestartHold = 90s;
// The comparison is a strict "greater than", so with checks every 5 s the one at 595 s does not
// pass and the one at 600 s does.
constexpr auto kHealthyResetsBudget = 599s;
constexpr std::uint8_t kReestablishLimit = 3;
constexpr auto kDriftHoldOff = 120s;
constexpr const char* kHealthSource = "tun-health";
constexpr const char* kExternalSource = "tun-external-proxy";

std::string pid_text(const std::optional<std::uint32_t>& pid) { return pid ? std::to_string(*pid) : "-"; }

bool dead(const engine::CoreStatus& s) { return s.state == State::Stopped || s.state == State::Crashed; }

// Stops at 255 instead of wrapping to 0, which would make a long-lasting fault look new.
std::uint8_t bump(std::uint8_t n) { return n == 255 ? n : static_cast<std::uint8_t>(n + 1); }

const char* layer_name(HealthWatchdog::Layer l) {
  switch (l) {
    case HealthWatchdog::Layer::Upstream: return "upstream";
    case HealthWatchdog::Layer::Node: return "node";
    case HealthWatchdog::Layer::Core: return "core";
    case HealthWatchdog::Layer::Tunnel: return "tunnel";
    default: return "none";
  }
}

core::notices::Notice warning(const char* code, const char* source, std::vector<NoticeAction> actions) {
  auto n = core::notices::new_notice(NoticeKind::Warning, code, source);
  n.duration = 0;
  n.actions = std::move(actions);
  return n;
}

core::notices::Notice node_unstable_notice() {
  return warning("tun.nodeUnstable", kHealthSource, {NoticeAction::Nodes, NoticeAction::Diagnostics});
}

// HEAD without a proxy (the tunnel carries it) or through the mixed port: the failure's text, none
// on 204.
std::optional<std::string> head_204(platform::Clock& clock, const std::string& url, platform::Clock::Duration limit,
                                    std::optional<std::string> proxy = std::nullopt) {
  engine::HttpOptions o;
  o.clock = &clock;
  o.overall = limit;
  o.head = true;
  o.proxy = std::move(proxy);
  auto r = engine::http_request(url, o);
  if (!r) return r.error().text.empty() ? std::string("request failed") : r.error().text;
  // Only 204 proves that the endpoint itself answered. A 200, as a captive portal may send, is
  // returned as a failure with its status in the text.
  if (r->status == 204) return std::nullopt;
  if (r->status >= 400) return fmt::format("{}: HTTP {}", url, r->status);
  return fmt::format("{}: unexpected status {}", url, r->status);
}

// The pair's primary, then its review endpoint, through the mixed port.
bool head_probe(platform::Clock& clock, std::uint16_t mixed_port, const EndpointPair& pair) {
  const std::string proxy = fmt::format("http://127.0.0.1:{}", mixed_port);
  // head_204 returns none on success, hence the negations. The second address is asked only when
  // the first failed, so a dead path can take both 5 s limits, about 10 s.
  return !head_204(clock, pair.primary, 5s, proxy) || !head_204(clock, pair.review, 5s, proxy);
}

// Gives the decision log a short class. The order decides when several words match: "dns lookup
// timed out" is a timeout, not dns.
std::string failure_class(std::string_view text) {
  const std::string lower = core::text::to_lower(core::text::to_well_formed_utf8(text));
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  if (has("timed out") || has("timeout")) return "timeout";
  if (has("refused")) return "refused";
  if (has("dns") || has("resolve") || has("lookup")) return "dns";
  return "other";
}

// The line must begin with "Enabled:", so the "Authenticated Proxy Enabled:" line that
// networksetup also prints does not match.
bool enabled_line(std::string_view output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    const auto nl = output.find('\n', start);
    const auto line =
        core::text::trim(output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (line.starts_with("Enabled:") && line.ends_with("Yes")) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

// Is the system proxy that TUN set aside back in place? Passes while the application's own system
// proxy is on. The caller holds takeover_lock.
std::optional<std::string> suspended_proxy_check(sysproxy::SysproxyController& controller) {
  // None means the caller may go on, a text is the reason to refuse. Nothing is written here: the
  // saved settings are only compared with the live ones.
  if (controller.enabled_port()) return std::nullopt;
  auto bytes = core::sysproxy::read_journal_file(controller.tun_journal_path());
  if (!bytes) {
    // Without a journal, TUN set no proxy aside and nothing is left to restore. Any other read
    // error refuses, because the saved state is then unknown.
    if (bytes.error().kind == core::IoErrorKind::NotFound) return std::nullopt;
    return localized(sysproxy::texts::tun_journal_unreadable(bytes.error().to_string()));
  }
  auto record = core::sysproxy::read_tun_proxy_journal(*bytes);
  if (!record) return record.error().to_string();
  for (const auto& [service, saved] : record->snapshot) {
    auto same = sysproxy::snapshot_matches_live(service, saved);
    if (!same) return localized(same.error());
    if (!*same) return localized(texts::restore_needs_admin());
  }
  return std::nullopt;
}

// Is the engine executable still the root-owned TUN copy?
std::optional<std::string> authorized_copy_check(const GuardHost& host) {
  if (engine::tun_copy_is_authorized(host.engine_executable())) return std::nullopt;
  return localized(texts::tun_reauthorize());
}

// The switch of the watchdog, under the configuration-change lock the caller holds: marked and
// counted like every guarded switch.
[[nodiscard]] Result<> marked_switch(const GuardContext& ctx, bool enable) {
  // Counted before the switch, so a switch that fails has raised the revision too.
  ctx.changes.count_revision();
  return ctx.host.switch_tun(enable);
}

// Marks a change under way for its life, under the configuration-change lock the caller holds.
struct ChangeMark {
  // The lock is taken as a parameter only so that a mark cannot be made without naming one; the
  // object neither keeps nor releases it.
  ChangeMark(state::ConfigChangeService& changes, const state::ConfigChangeService::Lock& held) : changes(changes) {
    (void)held;
    changes.set_changing(true);
  }
  // Clears the mark on each way out of the scope, early returns included. The mark has to be
  // declared after the lock, so that it is cleared while the lock is still held.
  ~ChangeMark() { changes.set_changing(false); }
  ChangeMark(const ChangeMark&) = delete;
  ChangeMark& operator=(const ChangeMark&) = delete;
  state::ConfigChangeService& changes;
};

}  // namespace

// Has three results. One active proxy on any service gives true at once, even if an earlier
// service could not be read. An error comes back only when no proxy was found and some query
// failed. False therefore means that each listed service was read in full and had none.
[[nodiscard]] Result<bool> read_service_proxy_state() {
  auto services = sysproxy::list_network_services();
  if (!services) return std::unexpected(services.error());
  std::optional<core::Message> first_error;
  for (const auto& service : *services) {
    std::optional<core::Message> error;
    for (const char* query : {"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy"}) {
      auto out = sysproxy::run_networksetup({query, service});
      if (!out) {
        // The first error ends the queries for this service only; the next services are still
        // asked, since one of them may settle the answer with true.
        error = out.error();
        break;
      }
      if (enabled_line(*out) || core::sysproxy::parse_proxy_output(*out)) return true;
    }
    if (!error) {
      if (auto pac = sysproxy::run_networksetup({"-getautoproxyurl", service}); !pac)
        error = pac.error();
      else if (enabled_line(*pac))
        return true;
    }
    if (!error) {
      auto discovery = sysproxy::run_networksetup({"-getproxyautodiscovery", service});
      if (!discovery) {
        error = discovery.error();
      } else {
        constexpr std::string_view key = "Auto Proxy Discovery: ";
        bool found = false;
        std::string_view rest_all = *discovery;
        std::size_t start = 0;
        while (start <= rest_all.size()) {
          const auto nl = rest_all.find('\n', start);
          auto line = rest_all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (line.starts_with(key)) {
            found = true;
            // The value is compared without regard to case or outer blanks, so "Auto Proxy
            // Discovery: On" counts as active. Any other value counts as off.
            if (core::text::to_lower(core::text::trim(line.substr(key.size()))) == "on") return true;
            break;
          }
          if (nl == std::string_view::npos) break;
          start = nl + 1;
        }
        // An answer without the expected line is an error, not "off": otherwise unknown output
        // would pass as proof that no proxy is set.
        if (!found) error = sysproxy::texts::auto_discovery_unreadable();
      }
    }
    // Only the first failing service is kept for the report, with its name added to the message.
    if (error && !first_error) first_error = sysproxy::texts::service_failure(service, std::move(*error));
  }
  if (first_error) return std::unexpected(*first_error);
  return false;
}

HealthWatchdog::HealthWatchdog(const GuardContext& ctx) : ctx_(ctx) {
  const auto start = ctx_.clock.monotonic();
  // Both holds end at the moment of construction, so the "now < end" tests let the first cycle
  // through.
  hold_end_ = start;
  drift_hold_end_ = start;
}

void HealthWatchdog::publish(core::notices::Notice notice) {
  // healthy() resolves the health notices only when this flag is set. A notice with this source
  // that does not pass through here must set the flag itself, as recover() does.
  if (notice.source == kHealthSource) health_notices_open_ = true;
  ctx_.notices.publish(std::move(notice));
}

// Takes a new snapshot on each call, so asking again under the configuration-change lock shows a
// switch made since the cycle began.
bool HealthWatchdog::tun_setting() const { return ctx_.store.snapshot()->schema.engine.tun_enable; }

void HealthWatchdog::republish_state() {
  ctx_.events.emit(ipc::events::kTunStatus, tun_setting() ? "true" : "false");
  sysproxy::emit_sysproxy_status(ctx_.events, ctx_.sysproxy.status());
  ctx_.events.refresh_status_menu();
}

void HealthWatchdog::sysproxy_health(bool tun_setting, const engine::CoreStatus& status) {
  // The count lasts only while TUN is off, the application's proxy is on and the engine is dead.
  // One cycle that breaks any of these starts it again from zero.
  if (ctx_.phase.preparing_to_exit() || tun_setting || !ctx_.sysproxy.enabled_port() || !dead(status)) {
    core_dead_ = 0;
    return;
  }
  core_dead_ = bump(core_dead_);
  // The first two dead cycles return here and the third acts, about 10 s after the first was seen.
  if (core_dead_ < kDeadCycles) return;
  // Cleared before the attempt, so after a failed restore the next try waits for three more dead
  // cycles.
  core_dead_ = 0;
  const auto change = ctx_.changes.lock();
  if (ctx_.phase.preparing_to_exit()) return;
  if (this->tun_setting()) return;
  const EngineView again = ctx_.host.engine();
  // The engine may have come back while this thread waited for the lock; the proxy then has a
  // working target again and must stay on.
  if (!dead(again.status)) return;
  auto restored = sysproxy::restore_system_proxy_locked(ctx_.sysproxy);
  if (restored) {
    ctx_.host.decision_log(fmt::format("sysproxy health: core dead {} cycles; system proxy disabled (core={}, pid={})",
                                       kDeadCycles, again.status.debug_text(), pid_text(again.pid)));
    sysproxy::emit_sysproxy_status(ctx_.events, ctx_.sysproxy.status());
    ctx_.events.refresh_status_menu();
    publish(warning("sysproxy.coreDead", kHealthSource, {}));
    ctx_.notices.resolve_by_source("sysproxy-core-recovery");
  } else {
    const std::string failure = localized(restored.error());
    platform::log::warn("sysproxy stale-off failed: {}", failure);
    ctx_.host.decision_log(fmt::format("sysproxy health: system proxy disable failed: {}", failure));
    sysproxy::emit_sysproxy_status(ctx_.events, ctx_.sysproxy.status());
    sysproxy::publish_tun_notice(ctx_.notices, "sysproxy-core-recovery", "sysproxy.restoreFailed", failure);
  }
}

// Runs in each cycle with TUN off. Without grace_start_ the next cycle with TUN on begins a new
// start-up grace, and setting hold_end_ to now drops the rest of a restart hold. The drift hold is
// left alone, so switching TUN off and on does not shorten it.
void HealthWatchdog::forget_tun_view(Instant now) {
  restarts_used_ = 0;
  node_notice_shown_ = false;
  layer_count_ = 0;
  last_layer_ = Layer::None;
  healthy_since_.reset();
  tunnel_restart_marker_ = false;
  grace_start_.reset();
  hold_end_ = now;
}

void HealthWatchdog::tun_reset() {
  failure_notice_shown_ = false;
  give_up_shown_ = false;
  drift_count_ = 0;
  failures_ = 0;
  attempts_ = 0;
}

void HealthWatchdog::close_external_proxy_notice() {
  if (external_notice_open_) ctx_.notices.resolve_by_source(kExternalSource);
  external_notice_open_ = false;
}

void HealthWatchdog::external_proxy_step() {
  bool conflict = false;
  {
    auto& sp = ctx_.sysproxy;
    // Taken after the configuration-change lock that tun_cycle holds. reestablish() and recover()
    // use the same order, and reversing it in one place could deadlock.
    std::lock_guard takeover(sp.takeover_lock);
    // While the application's own proxy is on, the settings would show that one and it would be
    // taken for a foreign proxy.
    if (!sp.preparing_to_exit() && !sp.enabled_port()) {
      auto state = read_service_proxy_state();
      // A state that cannot be read counts as no conflict, so it raises no notice and also closes
      // an open one.
      conflict = state && *state;
    }
  }
  // Acts on changes only: a conflict that lasts for many cycles is published once and resolved
  // once.
  if (conflict == external_notice_open_) return;
  if (conflict) {
    publish(warning("tun.externalProxy", kExternalSource, {NoticeAction::Settings, NoticeAction::Diagnostics}));
    external_notice_open_ = true;
  } else {
    ctx_.notices.resolve_by_source(kExternalSource);
    external_notice_open_ = false;
  }
}

// Requires two sightings of drift before it acts. The first only raises drift_count_ to 1, the
// second calls reestablish(), which clears the count and starts a 120 s hold. When that hold is
// over, two more sightings lead to the next attempt. After three attempts the following second
// sighting publishes the give-up notice once.
HealthWatchdog::DriftResult HealthWatchdog::drift_step(bool route_check, const std::optional<std::uint32_t>& pid) {
  DriftResult result;
  const auto now = ctx_.clock.monotonic();
  if (now < drift_hold_end_) return result;  // the counters stay as they are
  if (route_check) {
    // A routing table that cannot be read is no drift: a missing tool never re-establishes.
    if (auto routes = tun::check_tun_routes(ctx_.clock)) {
      result.seen = true;
      for (const auto& e : *routes)
        if (tun::is_default_route_entry(e)) result.seen = false;
    }
  }
  // One pass without drift forgives everything, the attempts included. A call with route_check
  // false ends here too, unless the drift hold is running.
  if (!result.seen) {
    drift_count_ = 0;
    attempts_ = 0;
    give_up_shown_ = false;
    return result;
  }
  const std::uint8_t before = drift_count_;
  drift_count_ = bump(drift_count_);
  if (before == 0) return result;
  if (attempts_ < kReestablishLimit) {
    result.acted = true;
    reestablish(pid);
    return result;
  }
  if (!give_up_shown_) {
    ctx_.host.decision_log(fmt::format("tun drift: give up after {} re-establishes; manual recovery required (pid={})",
                                       attempts_, pid_text(pid)));
    publish(warning("tun.takeoverGiveUp", kHealthSource, {NoticeAction::Diagnostics}));
    give_up_shown_ = true;
    // Only the cycle that gives up skips its tunnel probe. Later cycles return with acted unset,
    // so probing goes on although the drift remains.
    result.acted = true;
  }
  return result;
}

void HealthWatchdog::reestablish(const std::optional<std::uint32_t>& pid) {
  platform::log::warn("tun takeover drift persists, re-establishing TUN");
  // The attempt and its hold are booked before any work is done, so a refused or failed try also
  // uses up one of the three and waits the full 120 s.
  ++attempts_;
  drift_hold_end_ = ctx_.clock.monotonic() + kDriftHoldOff;
  ctx_.host.decision_log(fmt::format("tun drift: drift persists; re-establishing TUN (attempt {}/{}, pid={})",
                                     attempts_, kReestablishLimit, pid_text(pid)));
  drift_count_ = 0;
  std::optional<std::string> failure;
  {
    // The lock covers the checks and both switches, so no other holder can change the setting
    // between off and on. The logging and notices below run after its release.
    const auto change = ctx_.changes.lock();
    if (ctx_.phase.preparing_to_exit()) {
      failure = state::preparing_to_exit_text();
    } else {
      ChangeMark mark(ctx_.changes, change);
      // If TUN was switched off in the meantime nothing is done and no failure is set; the test
      // after the lock then logs that TUN stays off.
      if (tun_setting()) {
        {
          auto& sp = ctx_.sysproxy;
          std::lock_guard takeover(sp.takeover_lock);
          if (sp.preparing_to_exit()) {
            // These checks come before TUN is switched off, so a refusal leaves TUN as it is. The
            // proxy checks are skipped while the application's own proxy is on.
            failure = localized(sysproxy::texts::exiting_not_enabled());
          } else if (!sp.enabled_port()) {
            auto external = read_service_proxy_state();
            if (!external)
              failure = localized(texts::external_proxy_unknown(std::move(external.error())));
            else if (*external)
              failure = localized(texts::external_proxy());
            else
              failure = suspended_proxy_check(sp);
          }
        }
        if (!failure) failure = authorized_copy_check(ctx_.host);
        if (!failure)
          if (auto off = marked_switch(ctx_, false); !off) failure = localized(off.error());
        if (!failure)
          if (auto on = marked_switch(ctx_, true); !on) failure = localized(on.error());
      }
    }
  }
  if (failure) {
    platform::log::warn("tun takeover re-establish failed: {}", *failure);
    ctx_.host.decision_log(fmt::format("tun drift: re-establish failed: {}", *failure));
    failures_ = bump(failures_);
    // Shown once per fault: the flag stays set until a healthy cycle, a successful recovery or
    // tun_reset() clears it, while each failure still reaches the logs.
    if (!failure_notice_shown_) {
      auto n = warning("tun.manualRecovery", kHealthSource, {NoticeAction::ContinueSetup, NoticeAction::Diagnostics});
      n.details = *failure;
      publish(std::move(n));
    }
    failure_notice_shown_ = true;
    return;
  }
  if (!tun_setting()) {
    ctx_.host.decision_log(
        fmt::format("tun drift: re-established but TUN already disabled by user; leaving off (pid={})", pid_text(pid)));
    return;
  }
  ctx_.host.decision_log(
      fmt::format("tun drift: re-established (attempt {}/{}, pid={})", attempts_, kReestablishLimit, pid_text(pid)));
  ctx_.events.emit(ipc::events::kTunStatus, "true");
  sysproxy::emit_sysproxy_status(ctx_.events, ctx_.sysproxy.status());
  ctx_.events.refresh_status_menu();
  // Only the first attempt tells the user of its success; a second or third in the same run of
  // drift is left to the decision log.
  if (attempts_ == 1) publish(core::notices::new_notice(NoticeKind::Info, "tun.reestablished", kHealthSource));
}

// One answer out of three is enough, so a single blocked site does not count as a dead tunnel. If
// all fail, the last failure is returned, after as much as 15 s.
std::optional<std::string> HealthWatchdog::probe_tunnel() {
  const ProbeTargets targets = probe_targets();
  std::string failure;
  for (const auto* url : {&targets.mainland.primary, &targets.mainland.review, &targets.global.review}) {
    auto r = head_204(ctx_.clock, *url, 5s);
    if (!r) return std::nullopt;
    failure = *r;
  }
  return failure;
}

void HealthWatchdog::healthy() {
  failures_ = 0;
  const auto now = ctx_.clock.monotonic();
  // Resolved only when one of ours may be open: every resolve wakes the notice center's pages.
  if (health_notices_open_) ctx_.notices.resolve_by_source(kHealthSource);
  health_notices_open_ = false;
  failure_notice_shown_ = false;
  if (!healthy_since_) healthy_since_ = now;
  // Spent restarts are given back only after about ten minutes of unbroken health. An engine that
  // fails again every few minutes therefore runs out of restarts instead of being restarted
  // forever.
  if (now - *healthy_since_ > kHealthyResetsBudget) {
    restarts_used_ = 0;
    tunnel_restart_marker_ = false;
  }
  // Only the first healthy cycle after a diagnosis gets in here, so the recovery is logged once.
  if (last_layer_ != Layer::None) {
    ctx_.host.decision_log(fmt::format("tun health: recovered from layer={}", layer_name(last_layer_)));
    layer_count_ = 0;
    node_notice_shown_ = false;
    last_layer_ = Layer::None;
  }
}

void HealthWatchdog::failed(const std::string& failure, const engine::CoreStatus& status,
                            const std::optional<std::uint32_t>& pid) {
  const auto now = ctx_.clock.monotonic();
  // The grace covers a running engine only; one that has stopped or crashed is counted at once. A
  // failure 25 s after the start is ignored, one at 30 s counts.
  const bool in_grace = status.state == State::Running && (!grace_start_ || now - *grace_start_ < kGrace);
  failures_ = in_grace ? 0 : bump(failures_);
  platform::log::warn("tun health check failed ({}/{}): {}", failures_, kFailuresToDiagnose, failure);
  if (!in_grace) {
    ctx_.host.decision_log(fmt::format("tun health: probe failed ({}/{}): class={} {}", failures_, kFailuresToDiagnose,
                                       failure_class(failure), failure));
    healthy_since_.reset();
  }
  // Two failures only count, the third leads to the diagnosis. The count is then cleared, so the
  // next diagnosis needs three new failures.
  if (failures_ < kFailuresToDiagnose) return;
  failures_ = 0;
  if (status.state != State::Running) return recover(Layer::Core, status, pid);

  // Which layer fails: the controller, then the engine's way out through its mixed port.
  const std::uint16_t mixed_port = ctx_.store.snapshot()->schema.engine.mixed_port;
  bool controller_ok = false;
  // The secret is sent only after the owner of the endpoint has been confirmed. Without an
  // endpoint or a confirmed owner, controller_ok stays false and the core layer is blamed.
  if (const EngineView running = ctx_.host.engine(); running.endpoint && controller_owner_alive(running, ctx_.clock)) {
    const auto& endpoint = running.endpoint;
    const auto code = engine::probe_status(fmt::format("http://127.0.0.1:{}/version", endpoint->port), endpoint->secret,
                                           2s, ctx_.clock);
    controller_ok = code == 200;
  }
  Layer layer;
  bool physical = false, node = false;
  enum class Action { Hold, Notify, Restart } action = Action::Hold;
  std::string message;
  // Compares with the previous diagnosis, so it has to run before last_layer_ is overwritten
  // below. Node, node gives 2; node, upstream, node gives 1 again.
  auto count_for = [&](Layer l) { layer_count_ = last_layer_ == l ? bump(layer_count_) : 1; };
  if (!controller_ok) {
    layer = Layer::Core;
    count_for(layer);
    action = Action::Restart;
    message = "core not answering; restarting";
  } else {
    const ProbeTargets targets = probe_targets();
    node = head_probe(ctx_.clock, mixed_port, targets.global);
    // Reaching the global pair already proves a physical network, so the mainland pair is asked
    // only when the global one failed.
    physical = node || head_probe(ctx_.clock, mixed_port, targets.mainland);
    if (!physical) {
      layer = Layer::Upstream;
      count_for(layer);
      message = "system has no network; holding";
    } else if (!node) {
      layer = Layer::Node;
      count_for(layer);
      if (layer_count_ >= kConfirmations && !node_notice_shown_) {
        node_notice_shown_ = true;
        action = Action::Notify;
        message = fmt::format("node unreachable persisted ({}/{}); notifying user to switch node", layer_count_,
                              kConfirmations);
      } else {
        message = "node unreachable; holding";
      }
    } else {
      layer = Layer::Tunnel;
      count_for(layer);
      const std::string confirming =
          fmt::format("only the tunnel path failed; confirming ({}/{})", layer_count_, kConfirmations);
      // A confirmed tunnel fault gets one restart. If it returns and is confirmed while the marker
      // is set, the user is told instead, because a restart has already failed to cure it.
      if (!tunnel_restart_marker_) {
        if (layer_count_ < kConfirmations) {
          message = confirming;
        } else {
          action = Action::Restart;
          message =
              fmt::format("only the tunnel path failed (confirmed {}/{}); restarting", layer_count_, kConfirmations);
        }
      } else if (layer_count_ < kConfirmations || node_notice_shown_) {
        message = confirming;
      } else {
        node_notice_shown_ = true;
        action = Action::Notify;
        message =
            "tunnel-only failure recurred after restart; suppressing further restart and notifying user to "
            "switch node";
      }
    }
  }
  const bool changed = last_layer_ != layer;
  last_layer_ = layer;
  healthy_since_.reset();
  // The same layer with nothing to do is not logged again, so a long outage leaves one line and
  // not one for each diagnosis.
  if (!changed && action == Action::Hold) return;
  ctx_.host.decision_log(fmt::format("tun health: layer={} physical={} node={} pid={}: {}", layer_name(layer), physical,
                                     node, pid_text(pid), message));
  if (action == Action::Notify) publish(node_unstable_notice());
  if (action == Action::Restart) recover(layer, status, pid);
}

// Decides under the lock and reports after its release, with Outcome carrying the decision across.
// The order of choice is a graceful restart, then for the core layer TUN off, and for the tunnel
// layer TUN stays on with a notice.
void HealthWatchdog::recover(Layer layer, const engine::CoreStatus& status, const std::optional<std::uint32_t>& pid) {
  Outcome outcome = Outcome::None;
  std::string failure;
  {
    const auto change = ctx_.changes.lock();
    // The probes may have taken many seconds, so the engine is read again. If its pid or state no
    // longer matches the diagnosis, nothing is done to it.
    const EngineView now = ctx_.host.engine();
    const engine::CoreStatus& now_status = now.status;
    const auto& now_pid = now.pid;
    if (ctx_.phase.preparing_to_exit()) {
      outcome = Outcome::Failure;
      failure = state::preparing_to_exit_text();
    } else if (!tun_setting()) {
      outcome = Outcome::None;
    } else if (now_pid != pid || now_status.state != status.state ||
               (status.state == State::Crashed && now_status.message != status.message)) {
      outcome = Outcome::None;  // another engine by now: its own checks decide
    } else {
      // The budget of two limits the core layer only; the tunnel layer is limited by
      // tunnel_restart_marker_. With restarts_used_ at 0 or 1 the core is restarted, at 2 TUN is
      // switched off instead.
      const bool allowed = layer == Layer::Tunnel || restarts_used_ < kRestartBudget;
      if (allowed && pid && status.state == State::Running && ctx_.host.signal_core_graceful_restart()) {
        outcome = Outcome::RestartSignalled;
      } else if (layer == Layer::Core) {
        std::optional<std::string> refused;
        {
          auto& sp = ctx_.sysproxy;
          std::lock_guard takeover(sp.takeover_lock);
          // With TUN gone, the proxy that was set aside has to be in place already, so a mismatch
          // refuses the switch and TUN stays on.
          refused = suspended_proxy_check(sp);
        }
        if (!refused) refused = authorized_copy_check(ctx_.host);
        if (!refused) {
          ChangeMark mark(ctx_.changes, change);
          if (auto off = marked_switch(ctx_, false); !off) refused = localized(off.error());
        }
        if (refused) {
          outcome = Outcome::Failure;
          failure = *refused;
        } else {
          outcome = Outcome::TunDisabled;
        }
      } else {
        outcome = Outcome::TunnelRestartUnavailable;
      }
    }
  }
  switch (outcome) {
    case Outcome::RestartSignalled:
      hold_end_ = ctx_.clock.monotonic() + kPostRestartHold;
      failure_notice_shown_ = false;
      if (layer == Layer::Core) {
        restarts_used_ = bump(restarts_used_);
        ctx_.host.decision_log(fmt::format("tun health: core unresponsive; core restart signalled (used {}/{}, pid={})",
                                           restarts_used_, kRestartBudget, pid_text(pid)));
        publish(warning("tun.coreUnresponsive", kHealthSource, {NoticeAction::Diagnostics}));
      } else {
        tunnel_restart_marker_ = true;
        // The fault has to be confirmed twice again after the restart before the marker turns it
        // into a notice.
        layer_count_ = 0;
        ctx_.host.decision_log(
            fmt::format("tun health: tunnel-only failure (confirmed); core restart signalled (pid={})", pid_text(pid)));
        publish(warning("tun.wedgeRestart", kHealthSource, {NoticeAction::Diagnostics}));
      }
      break;
    case Outcome::TunDisabled:
      ctx_.host.decision_log(fmt::format("tun health: TUN disabled (core={}, restarts used {}/{}, pid={})",
                                         status.debug_text(), restarts_used_, kRestartBudget, pid_text(pid)));
      republish_state();
      publish(warning("tun.disabled", kHealthSource, {NoticeAction::Diagnostics}));
      failure_notice_shown_ = false;
      break;
    case Outcome::TunnelRestartUnavailable:
      ctx_.host.decision_log(
          fmt::format("tun health: tunnel restart unavailable (pid={}); keeping TUN enabled", pid_text(pid)));
      // Shares its flag with the node diagnosis, as both publish the same notice; one of them
      // silences the other until the flag is cleared.
      if (!node_notice_shown_) {
        publish(node_unstable_notice());
        node_notice_shown_ = true;
      }
      break;
    case Outcome::Failure:
      platform::log::warn("tun health recovery failed: {}", failure);
      ctx_.host.decision_log(fmt::format("tun health: recovery failed: {}", failure));
      republish_state();
      if (!failure_notice_shown_) {
        ctx_.host.report_tun_switch_result(kHealthSource, "tun.disableFailed", fail(core::Message::verbatim(failure)));
        // This report goes through the host and not through publish(), so the flag that lets
        // healthy() resolve it is set by hand.
        health_notices_open_ = true;
        failure_notice_shown_ = true;
      }
      break;
    case Outcome::None: break;
  }
}

void HealthWatchdog::tun_cycle(const engine::CoreStatus& status, const std::optional<std::uint32_t>& pid, Instant now) {
  core_dead_ = 0;  // the system proxy's dead-engine count is for TUN off
  // Start-up grace: a new engine process, or TUN just turned on.
  if (!grace_start_ || !previous_tun_ || pid != previous_pid_) {
    // A new pid alone keeps both flags. The marker has to outlive the very restart it stands for;
    // if the new process cleared it, a lasting tunnel fault would restart the engine again and
    // again.
    if (!grace_start_ || !previous_tun_) {
      node_notice_shown_ = false;
      tunnel_restart_marker_ = false;
    }
    failures_ = 0;
    layer_count_ = 0;
    last_layer_ = Layer::None;
    healthy_since_.reset();
    grace_start_ = now;
    ctx_.host.decision_log(fmt::format("tun health: startup grace {}s (pid={})", kGrace.count(), pid_text(pid)));
  }
  // An engine that is still starting gives no useful probe result, so the counts are dropped and
  // the cycle ends.
  if (status.state == State::Starting || ctx_.phase.preparing_to_exit()) {
    sysproxy_health(true, status);
    tun_reset();
    return;
  }
  if (now < hold_end_) {
    // After a restart signal the engine gets time to come back: no route check, nothing counted.
    drift_count_ = 0;
    failures_ = 0;
    (void)drift_step(false, pid);
    return;
  }
  const DriftResult drift = drift_step(true, pid);

  std::optional<std::string> failure;
  if (status.state == State::Running) {
    {
      // Held for the look at the foreign proxy only. The tunnel probe below can take 15 s and runs
      // without the lock, so it does not block a change by the user.
      const auto change = ctx_.changes.lock();
      if (ctx_.phase.preparing_to_exit() || !tun_setting())
        close_external_proxy_notice();
      else
        external_proxy_step();
    }
    // TUN was just switched or given up on, so a probe now would say little; the next cycle judges
    // the result.
    if (drift.acted) {
      failures_ = 0;
      return;
    }
    failure = probe_tunnel();
  } else {
    // An engine that is not running fails without a probe, and its state becomes the failure text.
    failure = localized(texts::tun_core_not_running(status.debug_text()));
  }
  if (failure) return failed(*failure, status, pid);
  // A good probe counts as healthy only if no drift was seen and the drift hold is over. Otherwise
  // just the failures are cleared, and the open notices and the ten-minute clock stay as they are.
  if (!drift.seen && ctx_.clock.monotonic() >= drift_hold_end_)
    healthy();
  else
    failures_ = 0;
}

void HealthWatchdog::cycle() {
  const auto now = ctx_.clock.monotonic();
  // The setting and the engine are read once, so the whole cycle works from the same view.
  const bool tun = tun_setting();
  const EngineView engine_now = ctx_.host.engine();
  const engine::CoreStatus& status = engine_now.status;
  const auto& pid = engine_now.pid;
  if (pid != tracked_pid_) {
    failures_ = 0;
    tracked_pid_ = pid;
  }
  if (!tun) {
    close_external_proxy_notice();
    forget_tun_view(now);
    sysproxy_health(false, status);
    tun_reset();
  } else {
    tun_cycle(status, pid, now);
  }
  // Stored only after the branch, because tun_cycle() compares them with the current values to
  // notice a new process or TUN just switched on.
  previous_tun_ = tun;
  previous_pid_ = pid;
  if (cycles_ < UINT32_MAX) ++cycles_;
  if (cycles_ % kCaptureEvery == 0) (void)start_fault_evidence_task(ctx_);
}

void HealthWatchdog::run(std::stop_token stop) {
  platform::Clock& clock = ctx_.clock;
  while (!stop.stop_requested()) {
    const auto start = clock.monotonic();
    cycle();
    // The period runs from start to start. A cycle of 2 s is followed by 3 s of sleep; one of 7 s
    // is followed by the next at once, and missed cycles are not made up.
    const auto next = start + kPeriod;
    const auto now = clock.monotonic();
    if (next > now) clock.sleep_for(next - now, stop);
  }
}

void run_health_watchdog(const GuardContext& ctx, std::stop_token stop) {
  static std::atomic<bool> started{false};
  // Only the first call in the process runs a watchdog; others return at once. The flag is never
  // cleared, so a watchdog that was stopped cannot be started again.
  if (started.exchange(true)) return;
  HealthWatchdog watchdog(ctx);
  watchdog.run(stop);
}

}  // namespace velmoran::app::guard
