/*
 * Turns a package into JSON text and back through two nested record descriptions, so that writing
 * and reading share one list of members. The export copies the store's lists, strips them and
 * writes the text; decoding parses a text, checks both versions and strips again. Whether the
 * payload is valid as a whole is not decided here: the callers in package_io validate before
 * writing and after decoding.
 */
#include "core/config_package/package.h"

#include "core/fs/file_ops.h"
#include "core/text/utf8.h"
#include "core/json/writer.h"

namespace velmoran::core::package {

// Built once, at the first call. The package record nests this one's codec, so a member added here
// reaches both writing and reading.
const json::Record<ConfigPayload>& config_payload_record() {
  static const auto r = json::Record<ConfigPayload>("ConfigPayload")
                            .required("profiles", &ConfigPayload::profiles)
                            .required("overrides", &ConfigPayload::overrides)
                            .optional("active_profile", &ConfigPayload::active_profile, json::WhenNone::Null)
                            .defaulted("process_rules", &ConfigPayload::process_rules, {})
                            .defaulted("rule_sets", &ConfigPayload::rule_sets, {});
  return r;
}

const json::Record<ConfigPackage>& config_package_record() {
  static const auto r = json::Record<ConfigPackage>("ConfigPackage")
                            .required("package_version", &ConfigPackage::package_version)
                            .defaulted("created_at", &ConfigPackage::created_at, 0)
                            .required("schema_version", &ConfigPackage::schema_version)
                            .required("payload", &ConfigPackage::payload, config_payload_record().codec());
  return r;
}

void strip_package_runtime_state(ConfigPayload& payload) {
  for (Profile& p : payload.profiles) p.last_update.reset();
  for (OverrideDef& o : payload.overrides) o.last_error.reset();
  for (RuleSet& s : payload.rule_sets) {
    s.last_error.reset();
    s.updated_at = 0;
  }
}

// The braces fill ConfigPayload in the order of its declaration, so a change of that order must be
// made here too.
ConfigPayload payload_from_store(const StoreSchema& store) {
  return ConfigPayload{store.profiles, store.overrides, store.active_profile, store.process_rules, store.rule_sets};
}

[[nodiscard]] std::expected<std::string, PackageError> write_package_text(const ConfigPackage& package) {
  std::string text = config_package_record().to_text(package, json::Layout::Pretty);
  // The writer passes string bytes through; a file the reader would refuse is never written.
  if (!text::is_valid_utf8(text)) return std::unexpected(PackageError::Format);
  // Measured in bytes on the finished text: exactly 8388608 still passes, the same limit that
  // reading a file applies.
  if (text.size() > kMaxPackageBytes) return std::unexpected(PackageError::Size);
  return text;
}

[[nodiscard]] std::expected<ConfigPackage, PackageError> parse_package_text(std::string_view bytes) {
  auto package = config_package_record().parse(bytes);
  if (!package) return std::unexpected(PackageError::Format);
  return std::move(*package);
}

[[nodiscard]] std::expected<ConfigPackage, PackageError> decode_package(std::string_view bytes) {
  auto package = parse_package_text(bytes);
  if (!package) return package;
  // The package version goes first: package version 3 with schema version 3 answers Version, not
  // Schema. An older schema version passes.
  if (package->package_version != 1 && package->package_version != 2) return std::unexpected(PackageError::Version);
  if (package->schema_version > kStoreSchemaVersion) return std::unexpected(PackageError::Schema);
  // Version 1 carried profiles, overrides and the selection only.
  if (package->package_version == 1 && (!package->payload.process_rules.empty() || !package->payload.rule_sets.empty()))
    return std::unexpected(PackageError::Version);
  // A file can carry run-time state that no export wrote, so reading strips it as well.
  strip_package_runtime_state(package->payload);
  return package;
}

}  // namespace velmoran::core::package
