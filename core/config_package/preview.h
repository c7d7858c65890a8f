#pragma once
// What an import of a package would do to the store (the preview report), the record kept
// between preview and import, and the fingerprint that tells whether the store changed in
// between. Pure functions over a payload and a store document.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/config_package/package.h"
#include "core/config_package/package_error.h"
#include "core/store/store_schema.h"

namespace velmoran::core::package {

struct PackageReport {
  std::uint64_t added_profiles = 0;
  std::uint64_t replaced_profiles = 0;
  std::uint64_t added_overrides = 0;
  std::uint64_t replaced_overrides = 0;
  bool selects_profile = false;
  std::uint64_t added_process_rules = 0;
  std::uint64_t replaced_process_rules = 0;
  std::uint64_t added_rule_sets = 0;
  std::uint64_t replaced_rule_sets = 0;
  std::uint64_t policy_conflicts = 0;    // process names and rule-set names twice after the import
  std::uint64_t same_name_items = 0;     // profile and override names twice after the import
  std::uint64_t unverified_targets = 0;  // targets the raw active profile does not offer
  // The names of the package's script overrides, in package order: code from the package that runs
  // when its configuration is rendered, shown to the user before the import is confirmed.
  std::vector<std::string> script_overrides;
  bool operator==(const PackageReport&) const = default;
};

struct PackagePreview {
  std::string id;  // the pending preview's id: a random version-4 UUID, lowercase 8-4-4-4-12
  PackageReport report;
};

using StoreFingerprint = std::array<std::uint8_t, 32>;

// The one preview waiting for its import or cancel.
struct PendingPackage {
  std::string id;
  ConfigPayload payload;  // as read: version rules, stripping and validation passed
  StoreFingerprint fingerprint{};
};

// Compares the payload with the store. "Kept" store items are those whose id the package does
// not carry in the same list. SharedOverride when a kept store profile binds an override the
// package replaces. Changes neither input.
[[nodiscard]] std::expected<PackageReport, PackageError> diff_package_items(const ConfigPayload& payload,
                                                                            const StoreSchema& store);

// SHA-256 of the compact JSON array [profiles, overrides, active_profile, engine, dns,
// process_rules, rule sets without their cache, updated_at and last_error],
// streamed into the digest as it is written, never held whole. Fails only when the digest does.
[[nodiscard]] std::expected<StoreFingerprint, std::string> store_fingerprint(const StoreSchema& store);

// The command replies in compact JSON, members in declaration order.
std::string package_report_json(const PackageReport& report);
std::string package_preview_json(const PackagePreview& preview);

}  // namespace velmoran::core::package
