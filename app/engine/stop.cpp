/*
 * Ends engine processes and keeps the manager's cell in step with the result. A stop marks the
 * request in the cell, moves the process handles out of it and ends each one, a child by signals
 * and an external engine through external_core_kill. A verified end allows the descriptor to go;
 * an unverified one puts the pid back into the cell as an external engine. The cell is held only
 * for short blocks, not while a process is being waited for.
 */
#include "app/engine/stop.h"

#include <signal.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/data/decision_log.h"
#include "app/engine/admin.h"
#include "app/engine/descriptor.h"
#include "app/engine/manager_internal.h"
#include "app/engine/processes.h"
#include "app/engine/texts.h"
#include "app/language/message_language.h"
#include "app/platform/log/log.h"

namespace velmoran::app::engine {

using namespace std::chrono_literals;

namespace {

// The stop's own exit check: the manager's, when it has one.
bool reap(const CoreManager& manager, platform::Child& child) {
  return manager.env.stop_reap ? manager.env.stop_reap(child) : try_reap_child(child);
}

// Polls the child every 50 ms for up to `limit`: true once it is reaped.
bool poll_reap(const CoreManager& manager, platform::Child& child, platform::Clock::Duration limit) {
  platform::Clock& clock = manager.clock();
  const auto deadline = clock.monotonic() + limit;
  for (;;) {
    if (reap(manager, child)) return true;
    const auto now = clock.monotonic();
    if (now >= deadline) return false;
    // The last sleep is cut to the time left: 1.98 s into a 2 s limit it lasts 20 ms. The child is
    // then checked once more before the deadline ends the loop.
    clock.sleep_for(std::min<platform::Clock::Duration>(deadline - now, 50ms));
  }
}

void reap_unconfirmed_children(std::shared_ptr<ReaperList> list, platform::Clock& clock, std::stop_token stop) {
  AdminPromptOff no_prompts;
  for (;;) {
    if (list->reap_exited()) return;
    if (stop.stop_requested()) return;
    clock.sleep_for(200ms, stop);
  }
}

void hand_to_reaper(CoreManager& manager, platform::Child child) {
  const auto& list = SupervisorAccess::reaper(manager);
  if (!list->add(std::move(child))) return;  // the thread already polling the list takes it too
  try {
    manager.env.threads->spawn(
        [list, clock = manager.env.clock](std::stop_token stop) { reap_unconfirmed_children(list, *clock, stop); });
  } catch (const std::system_error& e) {
    platform::log::error("core stop: could not start the reaper: {}", e.what());
  }
}

// SIGTERM gets 5 s, then SIGKILL 2 s. A verified outcome is returned only once the child is known
// to have exited; a signal that was merely sent proves nothing.
StopOutcome stop_child(CoreManager& manager, platform::Child& child) {
  platform::Clock& clock = manager.clock();
  if (child.exited() || reap(manager, child)) return StopOutcome::AlreadyGone;
  const pid_t pid = child.pid();
  // kill() takes 0 and negative pids as process groups or as every process it may signal, so they
  // must not get that far.
  if (pid < 1) return reap(manager, child) ? StopOutcome::AlreadyGone : StopOutcome::Unconfirmed;
  auto refused = [&](int err) {
    if (err == EPERM) {
      auto start = process_start_time(pid, clock);
      if (!start) return StopOutcome::PermissionDenied;
      auto outcome = privileged_stop_script(pid, manager.binary_path, *start, clock);
      if (!outcome) return StopOutcome::PermissionDenied;
      // The script's own outcome counts only after the child is reaped here; a reported Killed
      // without that becomes Unconfirmed.
      return poll_reap(manager, child, 2s) ? *outcome : StopOutcome::Unconfirmed;
    }
    if (err == ESRCH) return reap(manager, child) ? StopOutcome::AlreadyGone : StopOutcome::Unconfirmed;
    return StopOutcome::Unconfirmed;
  };
  // An unreaped child keeps its pid reserved, so a signal sent after a negative check cannot reach
  // an unrelated process that was given the same number.
  if (reap(manager, child)) return StopOutcome::AlreadyGone;
  if (::kill(pid, SIGTERM) != 0) return refused(errno);
  if (poll_reap(manager, child, 5s)) return StopOutcome::Terminated;
  if (reap(manager, child)) return StopOutcome::AlreadyGone;
  if (::kill(pid, SIGKILL) != 0) return refused(errno);
  if (poll_reap(manager, child, 2s)) return StopOutcome::Killed;
  return StopOutcome::Unconfirmed;
}

void verified_end(CoreManager& manager, bool remove_descriptor) {
  // The cell is released at the end of this statement, before the descriptor is removed.
  hold_cell(manager)->adopted = false;
  if (remove_descriptor) (void)remove_core_descriptor(manager);
}

}  // namespace

bool try_reap_child(platform::Child& child) { return child.try_wait(); }

// A child takes precedence and `external` is then ignored, so a caller with both must call twice.
// With neither, there is nothing to stop and the result is true.
bool stop_core_process(CoreManager& manager, std::optional<platform::Child> child,
                       std::optional<ExternalEngine> external, bool remove_descriptor) {
  if (!child) {
    if (external && !external_core_kill(external->pid, external->path, manager.runtime_dir, manager.clock())) {
      const auto cell = hold_cell(manager);
      // The caller has emptied these fields, so the engine is put back for the next stop to find.
      cell->external_pid = external->pid;
      cell->external_path = external->path;
      cell->adopted = false;
      return false;
    }
    verified_end(manager, remove_descriptor);
    return true;
  }
  const pid_t pid = child->pid();
  const StopOutcome outcome = stop_child(manager, *child);
  append_core_decision_log(manager.runtime_dir,
                           fmt::format("core stop: pid={} outcome={}", pid, stop_outcome_name(outcome)));
  if (!verified(outcome)) {
    hand_to_reaper(manager, std::move(*child));
    const auto cell = hold_cell(manager);
    // The reaper now owns the child; the cell keeps only its pid and path, and a later stop goes
    // through external_core_kill.
    cell->external_pid = pid;
    cell->external_path = manager.binary_path;
    cell->adopted = false;
    return false;
  }
  child->close_stdin();
  child->wait();
  verified_end(manager, remove_descriptor);
  return true;
}

bool stop_current_core(CoreManager& manager) {
  std::optional<platform::Child> child;
  std::optional<ExternalEngine> external;
  {
    const auto cell = hold_cell(manager);
    child = std::exchange(cell->child, std::nullopt);
    if (cell->external_pid) external = ExternalEngine{*cell->external_pid, cell->external_path};
    cell->external_pid.reset();
    cell->external_path.reset();
  }
  // With both present, one descriptor covers two stops: neither call may remove it, and it goes
  // only when both are verified. The child is stopped even if the external engine could not be.
  if (!child || !external) return stop_core_process(manager, std::move(child), std::move(external), true);
  const bool external_ok = stop_core_process(manager, std::nullopt, std::move(external), false);
  const bool child_ok = stop_core_process(manager, std::move(child), std::nullopt, false);
  if (!external_ok || !child_ok) return false;
  hold_cell(manager)->adopted = false;
  (void)remove_core_descriptor(manager);
  return true;
}

bool stop_core_locked(CoreManager& manager) {
  {
    const auto cell = hold_cell(manager);
    cell->stop_requested = true;
    cell->controller_secret.reset();
    cell->adopted = false;
  }
  const bool ok = stop_current_core(manager);
  // Starting is left on failure too, so fail_start in start.cpp does not replace this message with
  // its own.
  set_core_status(manager, ok ? CoreStatus::stopped() : CoreStatus::crashed(localized(texts::stop_unverified())));
  return ok;
}

// start_core already holds the operation lock when it needs a stop, which is why it uses
// stop_core_locked instead.
bool stop_core(CoreManager& manager) {
  const auto operation = hold_operations(manager);
  return stop_core_locked(manager);
}

}  // namespace velmoran::app::engine
