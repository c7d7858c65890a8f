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
#include "app/state/config_change.h"
#include "app/state/events.h"
#include "app/state/store_service.h"
#include "core/store/store_file.h"

namespace velmoran::app::render {

// A pure change of the store document, applied once to a working copy and once more at commit.
using StoreEdit = state::ConfigEdit;

struct OverridesContext {
  state::StoreService& store;
  state::ConfigChangeService& changes;
  const RenderService& renderer;
  // The status menu is rebuilt after a change to the overrides.
  state::Events& events;
};

// list_overrides, create_override, update_override, remove_override, set_override_enabled,
// toggle_override_binding, validate_overrides and apply_overrides, each given the context under
// the parameter name `state`.
ipc::CommandFamily override_commands(const ipc::Slot<OverridesContext>& state);

// The content of a new override of either kind.
extern const std::string_view kScriptTemplate;
extern const std::string_view kMergeTemplate;

}  // namespace velmoran::app::render
