#pragma once
// A configuration package: the user's profiles, overrides, process rules and rule sets with the
// choice of active profile, as one JSON file that moves them between installations. The records
// keep the store's own JSON form; device-bound state (engine, DNS, custom groups, user rules, UI,
// log and update settings) never travels, and neither does the records' run-time state.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_package/package_error.h"
#include "core/json/record.h"
#include "core/model/model.h"
#include "core/store/store_schema.h"

namespace velmoran::core::package {

// The version written; versions 1 and 2 are read.
inline constexpr std::uint32_t kPackageVersion = 2;
// The largest package file read or written, in bytes (8 MiB).
inline constexpr std::size_t kMaxPackageBytes = 8'388'608;
// The file name the save dialog offers.
inline constexpr std::string_view kDefaultFileName = "velmoran-config-package.json";

struct ConfigPayload {
  std::vector<Profile> profiles;
  std::vector<OverrideDef> overrides;
  std::optional<std::string> active_profile;  // none: the import keeps the store's selection
  std::vector<ProcessRule> process_rules;
  std::vector<RuleSet> rule_sets;  // with their cached entries
  bool operator==(const ConfigPayload&) const = default;
};

struct ConfigPackage {
  std::uint32_t package_version = kPackageVersion;
  std::uint64_t created_at = 0;  // Unix seconds of the export
  std::uint32_t schema_version = kStoreSchemaVersion;
  ConfigPayload payload;
  bool operator==(const ConfigPackage&) const = default;
};

const json::Record<ConfigPayload>& config_payload_record();
const json::Record<ConfigPackage>& config_package_record();

// Clears what never travels: every profile's last_update, every override's last_error, every
// rule set's last_error, and every rule set's updated_at (set to 0). Nothing else changes.
void strip_package_runtime_state(ConfigPayload& payload);

// The five package members of a store document, each list in store order (not yet stripped).
ConfigPayload payload_from_store(const StoreSchema& store);

// The file text: pretty JSON with two-space indentation and no line feed at the end. Format when
// a text holds bytes that are not UTF-8 (the file could not be read back), Size when the text is
// longer than kMaxPackageBytes.
[[nodiscard]] std::expected<std::string, PackageError> write_package_text(const ConfigPackage& package);

// The record form alone: one JSON value with nothing but white space around it; unknown members
// skipped; a repeated or missing required member, a value of the wrong form, or a record the
// store would refuse is Format. No version check.
[[nodiscard]] std::expected<ConfigPackage, PackageError> parse_package_text(std::string_view bytes);

// Everything a read package goes through before validation: the record form, then the version
// checks (package version 1 or 2, else Version; schema version above the store's, Schema;
// version 1 with process rules or rule sets, Version), then the stripping of run-time state.
[[nodiscard]] std::expected<ConfigPackage, PackageError> decode_package(std::string_view bytes);

}  // namespace velmoran::core::package
