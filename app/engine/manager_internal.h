#pragma once
// The supervisor's own hold of a manager's state: the status cell under the status lock, the
// operation lock, the descriptor lock, the status callback and the reaper list. For the supervisor's
// steps in this folder (start, spawn, the watches, stop, adoption, the descriptor, the running
// configuration, the TUN health watch); the build refuses this header to every file outside
// app/engine, so no lock of the supervisor is taken anywhere else. The rest of the application asks
// the manager through manager.h.
#include <cassert>
#include <memory>
#include <mutex>
#include <optional>

#include "app/engine/manager.h"

namespace velmoran::app::engine {

// The status cell with the status lock held, until the hold ends or unlock() lets it go early.
class HeldCell {
 public:
  StatusCell* operator->() const {
    assert(lock_.owns_lock());
    return cell_;
  }
  StatusCell& operator*() const {
    assert(lock_.owns_lock());
    return *cell_;
  }
  void unlock() { lock_.unlock(); }

 private:
  friend class SupervisorAccess;
  HeldCell(std::mutex& mu, StatusCell& cell) : lock_(mu), cell_(&cell) {}
  std::unique_lock<std::mutex> lock_;
  StatusCell* cell_;
};

class SupervisorAccess {
 public:
  [[nodiscard]] static HeldCell cell(CoreManager& m) { return HeldCell(m.status_mu_, m.cell_); }
  // Serialises starts and stops.
  [[nodiscard]] static std::unique_lock<std::mutex> operations(CoreManager& m) {
    return std::unique_lock(m.operation_mu_);
  }
  // Orders the descriptor file's writes and removals; taken before the status lock, never under it.
  [[nodiscard]] static std::unique_lock<std::mutex> descriptor_file(CoreManager& m) {
    return std::unique_lock(m.descriptor_mu_);
  }
  // A new reference to the installed callback (none when none is installed).
  static std::shared_ptr<const StatusCallback> callback(CoreManager& m) {
    std::lock_guard lock(m.callback_mu_);
    return m.callback_;
  }
  // Installs the callback; answers the one it replaces, for the caller to release after the lock.
  static std::shared_ptr<const StatusCallback> exchange_callback(CoreManager& m,
                                                                 std::shared_ptr<const StatusCallback> cb) {
    std::lock_guard lock(m.callback_mu_);
    return std::exchange(m.callback_, std::move(cb));
  }
  static const std::shared_ptr<ReaperList>& reaper(CoreManager& m) { return m.reaper_; }
};

[[nodiscard]] inline HeldCell hold_cell(CoreManager& m) { return SupervisorAccess::cell(m); }
[[nodiscard]] inline std::unique_lock<std::mutex> hold_operations(CoreManager& m) {
  return SupervisorAccess::operations(m);
}
[[nodiscard]] inline std::unique_lock<std::mutex> hold_descriptor_file(CoreManager& m) {
  return SupervisorAccess::descriptor_file(m);
}

// The recorded identity of the engine process the cell holds now (child or external); none when
// none is recorded for that pid. The caller holds the status lock.
std::optional<platform::ProcessIdentity> engine_identity_locked(const StatusCell& cell);
// The running value of the cell with its controller endpoint; none without a configuration text.
// The caller holds the status lock.
std::optional<RunningConfig> running_config_locked(const StatusCell& cell);

}  // namespace velmoran::app::engine
