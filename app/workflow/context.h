#pragma once
// What backup and restore works on: the store, the workflow lock and the one pending package
// preview, the configuration-change transaction, the events to the pages, the clock, and
// a mediator for what only the composition root can answer (the native file dialogs, the render
// with overrides, the update statuses and the status menu).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/language/result.h"
#include "app/platform/clock/clock.h"
#include "app/platform/shell/shell.h"
#include "app/state/config_change.h"
#include "app/state/store_service.h"
#include "app/workflow/pending.h"
#include "core/store/store_file.h"

namespace velmoran::app::workflow {

class Mediator {
 public:
  virtual ~Mediator() = default;
  // The native modal open dialog with the one filter "JSON" (json), no title and no starting
  // directory; none when it was closed without a choice.
  virtual std::optional<std::filesystem::path> choose_package_file() = 0;
  // The native modal save dialog offering `default_name`, with the same filter.
  virtual std::optional<std::filesystem::path> choose_package_target(const std::string& default_name) = 0;
  // The engine configuration of this document with the active profile's overrides applied; the
  // render's message when it does not render.
  [[nodiscard]] virtual Result<std::string> render_with_overrides(const core::StoreSchema& store) = 0;
  // Empties the table of automatic subscription updates (the data behind profile_statuses).
  virtual void clear_update_statuses() = 0;
  virtual void refresh_tray_menu() = 0;
};

struct Context {
  state::StoreService& store;
  // The workflow lock, always taken before the configuration-change lock: held while the pending
  // preview is read, replaced or taken and across an import's whole change; the import generation
  // lives under it too. A cancel drops the preview without it.
  state::WorkflowLock& workflow;
  state::ConfigChangeService& changes;
  platform::EventEmitter& events;
  platform::Clock& clock;
  Mediator& app;
  // The workflow's own: the one pending package preview.
  PendingPreview pending{};
};

}  // namespace velmoran::app::workflow
