#pragma once
// The one pending configuration-package preview: what the user saw in the preview, waiting for
// the import or the cancel. In memory only, and only under the workflow lock: every access takes
// the lock's token.
#include <optional>
#include <string_view>
#include <utility>

#include "app/state/workflow_lock.h"
#include "core/config_package/preview.h"

namespace velmoran::app::workflow {

class PendingPreview {
 public:
  using Held = state::WorkflowLock::Token;

  // The new preview, in place of any earlier one.
  void replace(const Held&, core::package::PendingPackage record) { pending_ = std::move(record); }
  // The preview with this id, used up by the attempt; none (and the pending one kept) when the
  // id is not the pending one's.
  std::optional<core::package::PendingPackage> take(const Held&, std::string_view id) {
    if (!pending_ || pending_->id != id) return std::nullopt;
    return std::exchange(pending_, std::nullopt);
  }
  // Drops the preview with this id; another pending one stays.
  void cancel(const Held&, std::string_view id) {
    if (pending_ && pending_->id == id) pending_.reset();
  }
  const std::optional<core::package::PendingPackage>& current(const Held&) const { return pending_; }

 private:
  std::optional<core::package::PendingPackage> pending_;
};

}  // namespace velmoran::app::workflow
