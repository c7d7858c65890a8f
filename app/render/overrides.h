#pragma once
// The override commands of the web UI: list, create, edit, remove, switch on or off, bind to a
// profile, validate and apply. Edits that can change what the engine runs go through the
// configuration-change transaction, the others are saved at once.
#include <expected>
#include <functional>
#include <mutex>
#include <string>

#include "app/ipc/command_table.h"
#include "app/render/service.h"
#include "core/store/store_file.h"

namespace velmoran::app::render {

// A change of the store document, applied once to a working copy and once more at commit.
using StoreEdit = std::function<std::expected<void, std::string>(core::StoreSchema&)>;

// What the override commands ask of the rest of the application.
class OverridesMediator {
 public:
  virtual ~OverridesMediator() = default;
  // Holds the transaction lock, which serialises every configuration change, while the answer lives.
  virtual std::unique_lock<std::mutex> lock_transactions() = 0;
  // The configuration-change transaction with the edit, under the hold the caller already has.
  // `clear_safe_mode`: the overrides are applied again (apply_overrides). Null or one text.
  virtual std::expected<void, std::string> run_config_change(const StoreEdit& edit, bool clear_safe_mode) = 0;
  // Rebuilds the status menu.
  virtual void refresh_status_menu() = 0;
};

struct OverridesContext {
  std::mutex& store_mu;  // the store lock; `store` lives under it
  core::Store& store;
  const RenderService& renderer;
  OverridesMediator& mediator;
};

// list_overrides, create_override, update_override, remove_override, set_override_enabled,
// toggle_override_binding, validate_overrides and apply_overrides, each given the context under
// the parameter name `state`.
ipc::CommandFamily override_commands(const ipc::Slot<OverridesContext>& state);

// The content of a new override of either kind.
extern const std::string_view kScriptTemplate;
extern const std::string_view kMergeTemplate;

}  // namespace velmoran::app::render
