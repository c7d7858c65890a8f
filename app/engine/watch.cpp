// The readiness and exit watch of one engine process (see spawn.h).
#include <signal.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/data/decision_log.h"
#include "app/data/hygiene.h"
#include "app/engine/adoption.h"
#include "app/engine/bridge/controller.h"
#include "app/engine/admin.h"
#include "app/engine/descriptor.h"
#include "app/engine/ensure.h"
#include "app/engine/http.h"
#include "app/engine/manager_internal.h"
#include "app/engine/processes.h"
#include "app/engine/spawn.h"
#include "app/engine/stop.h"
#include "app/engine/texts.h"
#include "app/engine/tun_health.h"
#include "app/platform/log/log.h"
#include "app/language/message_language.h"
#include "core/fs/file_ops.h"
#include "core/text/utf8.h"
#include "core/yaml/yaml.h"
#include "core/text/ascii.h"

namespace velmoran::app::engine {

using namespace std::chrono_literals;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool starts_with_ci(std::string_view word, std::string_view prefix) {
  return word.size() >= prefix.size() && core::text::ascii_lower(word.substr(0, prefix.size())) == prefix;
}

bool stop_requested(CoreManager& m) { return hold_cell(m)->stop_requested; }

// Waits for the readiness of the controller: true when it answered 200.
bool wait_ready(CoreManager& m, pid_t pid, std::uint16_t port, const std::string& secret, std::stop_token stop) {
  platform::Clock& clock = m.clock();
  const std::string url = fmt::format("http://127.0.0.1:{}/version", port);
  const auto deadline = clock.monotonic() + std::chrono::seconds(m.settings.readiness_timeout_secs);
  for (;;) {
    if (stop.stop_requested() || clock.monotonic() >= deadline) return false;
    if (stop_requested(m) || core_child_exited(m, pid)) return false;
    // The secret goes only to the listener our child holds, never to a process that took the port.
    const std::optional<platform::ProcessIdentity> identity = engine_identity_locked(*hold_cell(m));
    if (identity && identity->pid == pid && engine_owns_listener(*identity, port, clock) &&
        probe_status(url, secret, 800ms, clock) == 200)
      return true;
    for (int i = 0; i < 6; ++i) {
      if (stop.stop_requested() || stop_requested(m) || core_child_exited(m, pid)) return false;
      clock.sleep_for(50ms, stop);
    }
  }
}

// The engine read its configuration when it started; by the time its controller answers it may
// not run the recorded mode: sing-box keeps the mode it last ran in with its cache file and starts
// in that one whatever its configuration's default says, and a mode change that came after the
// spawn could only be recorded (no controller answered yet). A started engine is put in the mode
// recorded for it. The mode's lock is not taken here: a change of configuration holds it while it
// waits for this engine. The mode the engine was given (or found in) is answered.
std::optional<std::string> align_engine_mode(CoreManager& m, std::uint16_t port, const std::string& secret) {
  const auto running = m.running();
  const std::string recorded = running ? running->value.mode : std::string("rule");
  auto reported = read_core_run_state(port, secret, m.clock());
  if (!reported) {
    platform::log::warn("core watch: the started engine's mode could not be read: {}", localized(reported.error()));
    return std::nullopt;
  }
  if (reported->mode == recorded) return recorded;
  const nlohmann::json body = {{"mode", recorded}};
  auto reply =
      bridge::send_controller_request(bridge::controller_request({port, secret}, "PATCH", "/configs"), body.dump());
  if (!reply || reply->status > 299) {
    platform::log::warn("core watch: the started engine's mode could not be set to {}", recorded);
    return reported->mode;
  }
  append_core_decision_log(m.runtime_dir, fmt::format("start: engine came up in mode {}; set to {}",
                                                      reported->mode.value_or("?"), recorded));
  return recorded;
}

// A mode change between the alignment above and the engine being shown running found no
// controller to tell and only recorded its mode. Once running (a change now tells the engine
// itself), the engine is given the recorded mode if it differs from the one it was aligned to,
// under the mode's lock so that this and a change go one after the other. The lock is only tried:
// its holder may be a change that waits for this engine or stops it.
void follow_recorded_mode(CoreManager& m, pid_t pid, std::uint16_t port, const std::string& secret,
                          const std::optional<std::string>& aligned, std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested() || stop_requested(m) || core_child_exited(m, pid)) return;
    if (const auto held = m.env.routing->try_hold()) {
      const auto running = m.running();
      const std::string recorded = running ? running->value.mode : std::string("rule");
      if (aligned == recorded) return;
      const nlohmann::json body = {{"mode", recorded}};
      auto reply =
          bridge::send_controller_request(bridge::controller_request({port, secret}, "PATCH", "/configs"), body.dump());
      if (!reply || reply->status > 299)
        platform::log::warn("core watch: the running engine's mode could not be set to {}", recorded);
      else
        append_core_decision_log(m.runtime_dir, fmt::format("start: mode {} recorded while starting; set", recorded));
      return;
    }
    m.clock().sleep_for(50ms, stop);
  }
}

void start_tun_health_watch(const std::shared_ptr<CoreManager>& manager, pid_t pid) {
  std::optional<std::uint16_t> mixed;
  if (const auto running = manager->running(); running && running->text) mixed = tun_health_port(*running->text);
  if (!mixed) return;
  std::weak_ptr<CoreManager> weak = manager;
  try {
    manager->env.threads->spawn([weak, pid, port = *mixed, clock = manager->env.clock](std::stop_token stop) {
      tun_health_watch(weak, pid, port, *clock, default_tun_probes(*clock), stop);
    });
  } catch (const std::system_error& e) {
    platform::log::error("core watch: could not start the TUN health watch: {}", e.what());
  }
}

}  // namespace

bool core_child_exited(CoreManager& m, pid_t pid) {
  const auto cell = hold_cell(m);
  if (!cell->child || cell->child->pid() != pid) return true;
  return cell->child->exited() || cell->child->try_wait();
}

void fail_core_start(CoreManager& m, std::optional<pid_t> expected_child, const std::string& message) {
  std::optional<platform::Child> child;
  {
    const auto cell = hold_cell(m);
    if (cell->stop_requested) return;
    const bool matches = expected_child ? (cell->child && cell->child->pid() == *expected_child) : !cell->child;
    if (!matches) return;
    cell->status = CoreStatus::crashed(message);
    child = std::exchange(cell->child, std::nullopt);
  }
  (void)stop_core_process(m, std::move(child), std::nullopt, true);
  notify_core_status(m, CoreStatus::crashed(message));
}

std::optional<std::string> last_core_error_line(const fs::path& runtime_dir) {
  // The last error is near the end: the tail is read, whatever the engine wrote before it.
  auto text = core::fs::read_file_tail(runtime_dir / "core-stdio.log", kLogTailLimit);
  if (!text) return std::nullopt;
  std::string_view all = *text;
  if (text->size() == kLogTailLimit) {
    // Cut into a line: that line starts before the tail.
    const auto nl = all.find('\n');
    all = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
  }
  if (!core::text::is_valid_utf8(all)) return std::nullopt;
  std::size_t end = all.size();
  while (true) {
    const std::size_t nl = end == 0 ? std::string_view::npos : all.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = all.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto words = words_of(line);
    if (!words.empty()) {
      const std::string lower = core::text::ascii_lower(line);
      static const char* needles[] = {"level=error",         "level=fatal", "\"level\":\"error\"",
                                      "\"level\":\"fatal\"", "fatal",       "panic"};
      if (std::any_of(std::begin(needles), std::end(needles),
                      [&](const char* n) { return lower.find(n) != std::string::npos; })) {
        // Condense the line as it is written.
        std::string_view trimmed = line;
        while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
        while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
        std::string condensed;
        if (auto at = trimmed.find("msg=\""); at != std::string_view::npos) {
          const std::size_t from = at + 5;
          const auto close = trimmed.find('"', from);
          condensed =
              close == std::string_view::npos ? std::string(trimmed) : std::string(trimmed.substr(from, close - from));
        } else {
          std::vector<std::string_view> kept;
          for (auto w : words_of(trimmed))
            if (!starts_with_ci(w, "time=") && !starts_with_ci(w, "level=")) kept.push_back(w);
          condensed = fmt::format("{}", fmt::join(kept, " "));
        }
        std::string collapsed = fmt::format("{}", fmt::join(words_of(condensed), " "));
        if (auto cut = truncate_chars(collapsed, 200); cut.size() < collapsed.size()) collapsed = cut + "\u2026";
        return collapsed;
      }
    }
    if (start == 0) break;
    end = start - 1;
  }
  return std::nullopt;
}

bool restart_budget_allows(std::deque<platform::Clock::Duration>& history, int window_secs, int limit,
                           platform::Clock::Duration now) {
  while (!history.empty()) {
    const auto age = now - history.front();
    if (age < platform::Clock::Duration::zero()) break;  // in the future: stop the scan
    if (std::chrono::duration_cast<std::chrono::seconds>(age).count() > window_secs)
      history.pop_front();
    else
      break;
  }
  if (static_cast<int>(history.size()) >= limit) return false;
  history.push_back(now);
  return true;
}

std::optional<std::uint16_t> tun_health_port(std::string_view config) {
  auto doc = core::yaml::read(config);
  if (!doc) return std::nullopt;
  const core::yaml::Value& root = doc->untagged();
  if (!root.is_mapping()) return std::nullopt;
  const core::yaml::Value* tun = root.find("tun");
  if (!tun || !tun->untagged().is_mapping()) return std::nullopt;
  auto flag = [&](std::string_view key) {
    const core::yaml::Value* v = tun->untagged().find(key);
    return v && v->untagged().as_bool() == true;
  };
  const core::yaml::Value* stack = tun->untagged().find("stack");
  if (!flag("enable") || !flag("auto-route") || !stack || !stack->untagged().as_string() ||
      *stack->untagged().as_string() != "gvisor")
    return std::nullopt;
  const core::yaml::Value* mixed = root.find("mixed-port");
  if (!mixed || !mixed->untagged().is_integer()) return std::nullopt;
  const auto port = mixed->untagged().as_int();
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

void readiness_watch(std::shared_ptr<CoreManager> manager, pid_t pid, std::uint16_t port, std::string secret,
                     std::stop_token stop) {
  AdminPromptOff no_prompts;
  CoreManager& m = *manager;
  platform::Clock& clock = m.clock();

  // Readiness.
  if (!wait_ready(m, pid, port, secret, stop)) {
    if (stop.stop_requested()) return;
    const std::string detail = last_core_error_line(m.runtime_dir)
                                   .value_or(localized(texts::readiness_timed_out(m.settings.readiness_timeout_secs)));
    fail_core_start(m, pid, localized(texts::start_failed_or_timed_out(detail)));
    return;
  }
  const auto aligned = align_engine_mode(m, port, secret);
  {
    const auto cell = hold_cell(m);
    if (cell->stop_requested || !cell->child || cell->child->pid() != pid) return;
    cell->status = CoreStatus::running();
  }
  notify_core_status(m, CoreStatus::running());
  start_tun_health_watch(manager, pid);
  follow_recorded_mode(m, pid, port, secret, aligned, stop);

  // Exit watch.
  int exit_code = -1, signal = 0;
  for (;;) {
    if (stop.stop_requested()) return;
    {
      const auto cell = hold_cell(m);
      if (!cell->child || cell->child->pid() != pid) return;
      if (cell->child->exited() || cell->child->try_wait()) {
        exit_code = cell->child->exit_code();
        signal = cell->child->signal();
        break;
      }
    }
    clock.sleep_for(200ms, stop);
  }
  const std::string detail = last_core_error_line(m.runtime_dir).value_or(localized(texts::no_core_error()));
  const std::string message = signal != 0 ? localized(texts::terminated_by_signal(detail))
                                          : localized(texts::exited_with_code(exit_code, detail));
  bool clean = false, allowed = false;
  {
    const auto cell = hold_cell(m);
    if (cell->stop_requested) return;
    clean = cell->tun_health_stop && cell->tun_health_stop->pid == pid && signal == 0 && exit_code == 0;
    allowed = restart_budget_allows(cell->restart_history, m.settings.restart_window_secs, m.settings.restart_limit,
                                    clock.monotonic());
    if (!(clean && allowed)) cell->status = CoreStatus::crashed(message);
  }
  if (clean && allowed) {
    append_core_decision_log(m.runtime_dir, fmt::format("tun health: pid={} exited cleanly; restarting", pid));
  } else {
    notify_core_status(m, CoreStatus::crashed(message));
    if (!allowed) return;
  }
  clock.sleep_for(800ms, stop);
  if (stop.stop_requested()) return;
  // A crash: while the engine was down its status was Crashed, and a change in that time was only
  // stored. The restart starts what the store holds now, through the application.
  if (!clean && m.env.host) return restart_core_after_exit(*m.env.host, manager, pid);
  // The graceful restart the TUN health watch asked for (the engine was shown running throughout,
  // so every change reached it), or a manager alone: the same configuration again. The spawn writes
  // it under the routing mode's lock (a mode change lands before the restart, in the configuration
  // it starts from, or after it); the wait for the geo data before it holds no lock a mode change
  // needs.
  spawn_core(manager, pid);
}

}  // namespace velmoran::app::engine
