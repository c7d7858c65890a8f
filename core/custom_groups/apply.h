#pragma once
// Writing the custom groups of one profile into that profile's configuration text, a step of
// the render. Groups whose nodes are gone are degraded, not fatal: each case is one entry of the
// report returned beside the text.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/message.h"
#include "core/store/store_schema.h"
#include "core/yaml/value.h"

namespace velmoran::core::groups {

struct GroupDegradation {
  std::string group_id;
  std::string group_name;
  std::vector<std::string> missing;  // member names not found; empty for a filter group
  bool skipped = false;              // left out of the configuration
  bool operator==(const GroupDegradation&) const = default;
};

struct AppliedGroups {
  std::string text;
  std::vector<GroupDegradation> report;
};

// The failure of the step, for the render pipeline's error (which frames it): a message shown
// unchanged, or the YAML reader's or writer's own words from the flag-emoji step.
struct GroupApplyError {
  enum class Kind { message, invalid_yaml };
  Kind kind = Kind::message;
  Message message;
  bool operator==(const GroupApplyError&) const = default;
};

// Reads `custom_groups` (all profiles: the whole list is validated once the profile has a group)
// and `engine.flag_emoji` of the store. `native` is true for a native sing-box text; flags are
// added only to Clash-form text.
[[nodiscard]] std::expected<AppliedGroups, GroupApplyError> apply_custom_groups(std::string_view config,
                                                                                std::string_view profile_id,
                                                                                const StoreSchema& store, bool native);

// The same on a configuration already read. A Clash-form document is changed in place (groups
// and flags, the document's key order kept). A native sing-box configuration is handed over as
// its YAML tree and, when the step rewrites it, answered as its JSON tree in `rewritten` (the
// text form would be compact JSON); otherwise `rewritten` stays empty and `doc` as it was.
struct ClashGroups {
  std::vector<GroupDegradation> report;
  bool changed = false;  // the text form would be written anew
};
struct NativeGroups {
  std::vector<GroupDegradation> report;
  std::shared_ptr<nlohmann::json> rewritten;  // null: not rewritten
};
[[nodiscard]] std::expected<ClashGroups, GroupApplyError> apply_custom_groups_clash(yaml::Value& doc,
                                                                                    std::string_view profile_id,
                                                                                    const StoreSchema& store);
[[nodiscard]] std::expected<NativeGroups, GroupApplyError> apply_custom_groups_native(const yaml::Value& doc,
                                                                                      std::string_view profile_id,
                                                                                      const StoreSchema& store);

}  // namespace velmoran::core::groups
