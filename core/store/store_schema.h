#pragma once
// The persistent document that holds all of the user's configuration, and its JSON text form.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json_error.h"
#include "core/model/model.h"

namespace velmoran::core {

// The version this release reads and writes; newer documents are refused.
inline constexpr std::uint32_t kStoreSchemaVersion = 2;

struct StoreSchema {
  std::uint32_t schema_version = kStoreSchemaVersion;
  std::vector<Profile> profiles;
  std::vector<OverrideDef> overrides;
  EngineConfig engine;
  std::optional<std::string> active_profile;  // id of the profile the engine runs
  UiSettings ui;
  LogSettings logs;
  UpdateSettings update;
  std::vector<ProcessRule> process_rules;
  std::vector<Group> custom_groups;
  std::vector<UserRule> user_rules;
  std::vector<RuleSet> rule_sets;
  DnsSettings dns;
  bool operator==(const StoreSchema&) const = default;
};

// The document of a fresh installation.
StoreSchema default_store_schema();

// A deep copy (the members own all their data, so a value copy shares nothing).
StoreSchema clone_store_schema(const StoreSchema& schema);

// Reads a store text. Json for every syntax, type and field error; SchemaTooNew for a document
// of a newer release. The version held afterwards is always the current one.
[[nodiscard]] std::expected<StoreSchema, CoreError> parse_store_json(std::string_view bytes);

// The pretty text of the document (the store file, the snapshots).
[[nodiscard]] std::expected<std::string, CoreError> serialize_store_pretty(const StoreSchema& schema);
// The same bytes handed to `sink` piece by piece, never held whole (the save of a large store).
void stream_store_pretty(const StoreSchema& schema, const std::function<void(std::string_view)>& sink);
// The same bytes for the application layer, with the writer's own error.
[[nodiscard]] std::expected<std::string, JsonError> serialize_store_document(const StoreSchema& schema);

}  // namespace velmoran::core
