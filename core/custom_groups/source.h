#pragma once
// What the custom-groups dialog reads and previews, on a copy of the store. The render of an
// engine configuration comes from the caller, so everything here is data in, data out.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/result.h"
#include "core/custom_groups/custom_groups.h"
#include "core/store/store_schema.h"

namespace velmoran::core::groups {

// The engine configuration text of a store document (overrides run when asked), or nothing when
// the render fails for any reason.
using ConfigRender = std::function<std::optional<std::string>(const StoreSchema& store, bool apply_overrides)>;

// The store from which the source is rendered: no custom groups, mihomo, no flag emoji.
StoreSchema custom_group_source_store(const StoreSchema& store);

// The active profile as mihomo would run it, with overrides (unless in safe mode) but without
// custom groups and flags, as a tree; or the source's message.
[[nodiscard]] Result<nlohmann::json> load_custom_group_source(const StoreSchema& store, bool safe_mode,
                                                              const ConfigRender& render);

// SHA-256 (64 lower-case hex digits) of everything that decides the source: the active profile
// id, the profiles, the overrides, the engine and DNS settings and the safe-mode flag.
std::string compute_source_context(const StoreSchema& store, bool safe_mode);

struct CustomGroupsView {
  std::vector<std::pair<std::string, std::string>> sources;  // (profile id, profile name)
  std::vector<Group> groups;
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_name;
  std::vector<std::string> candidates;
  std::string context;
  std::optional<Message> error;
  std::vector<std::pair<std::string, GroupResolution>> resolutions;  // (group id, resolution)
};

// Everything the dialog shows; never fails (a source failure is carried in `error`).
CustomGroupsView custom_groups_view(const StoreSchema& store, bool safe_mode, const ConfigRender& render);

// What one draft group would contain once saved, as the engine would receive it; or the
// refusal of a stale request or an unusable source.
[[nodiscard]] Result<GroupResolution> preview_custom_group(const StoreSchema& store, bool safe_mode, const Group& draft,
                                                           std::string_view source_context, const ConfigRender& render);

// Compact JSON: {"members","missing","error"} and the view's keys in declaration order. The
// messages are written in the language: these are the replies the dialog shows.
std::string json_write_group_resolution(const GroupResolution& resolution, Language language);
std::string json_write_custom_groups_view(const CustomGroupsView& view, Language language);

}  // namespace velmoran::core::groups
