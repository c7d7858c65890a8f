#pragma once
// The one pending configuration-package preview: what the user saw in the preview, waiting for
// the import or the cancel. In memory only. A preview is kept and taken only under the workflow
// lock (its token is the proof), so that it is compared with the store and merged with nothing
// in between; a cancel only drops it, which needs no such proof, and never waits for that lock:
// an import, or a subscription update's commit, holds it for seconds, and the page cancels from
// the window's thread.
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "app/state/workflow_lock.h"
#include "core/config_package/preview.h"

namespace velmoran::app::workflow {

class PendingPreview {
 public:
  using Held = state::WorkflowLock::Token;

  PendingPreview() = default;
  // Moved only while its context is being built, before any other thread can see it.
  PendingPreview(PendingPreview&& other) noexcept : pending_(std::move(other.pending_)) {}
  PendingPreview& operator=(PendingPreview&&) = delete;

  // The new preview, in place of any earlier one.
  void replace(const Held&, core::package::PendingPackage record) {
    std::lock_guard lock(mu_);
    pending_ = std::move(record);
  }
  // The preview with this id, used up by the attempt; none (and the pending one kept) when the
  // id is not the pending one's.
  std::optional<core::package::PendingPackage> take(const Held&, std::string_view id) {
    std::lock_guard lock(mu_);
    if (!pending_ || pending_->id != id) return std::nullopt;
    return std::exchange(pending_, std::nullopt);
  }
  // Drops the preview with this id; another pending one stays. Waits on nothing but the slot's
  // own lock, which is held only to look at the slot.
  void cancel(std::string_view id) {
    std::optional<core::package::PendingPackage> dropped;  // released after the lock
    std::lock_guard lock(mu_);
    if (pending_ && pending_->id == id) dropped = std::exchange(pending_, std::nullopt);
  }
  std::optional<core::package::PendingPackage> current(const Held&) const {
    std::lock_guard lock(mu_);
    return pending_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<core::package::PendingPackage> pending_;
};

}  // namespace velmoran::app::workflow
