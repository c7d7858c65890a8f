/*
 * Turns the StoreSchema document into pretty JSON text and back. One field table, store_record(),
 * drives both directions, so a field declared there is read and written alike. Reading takes two
 * passes over the same bytes: a small probe gets the version and turns away newer documents, then
 * the full record is parsed and its version and log retention are normalised. Writing either
 * returns the whole text or streams it to a sink.
 */
#include "core/store/store_schema.h"

#include "core/json/reader.h"
#include "core/json/record.h"
#include "core/json/writer.h"

namespace velmoran::core {
namespace {

// Reads nothing but the version, so that a newer document is refused before its shape is.
struct Version {
  // Stays 0 when the key is absent, so a document without a version counts as older than every
  // numbered one and is accepted.
  std::uint32_t schema_version = 0;
};

const json::Record<Version>& version_record() {
  static const auto r = json::Record<Version>("Version").defaulted("schema_version", &Version::schema_version, 0u);
  return r;
}

// Built once, on first use, and shared by reference afterwards. Fields are written in the order
// declared here, so moving a line changes the stored text. A required key that is missing fails
// the parse, while a defaulted one takes the value given here.
const json::Record<StoreSchema>& store_record() {
  static const auto r = json::Record<StoreSchema>("StoreSchema")
                            .defaulted("schema_version", &StoreSchema::schema_version, 0u)
                            .required("profiles", &StoreSchema::profiles)
                            .required("overrides", &StoreSchema::overrides)
                            .defaulted("engine", &StoreSchema::engine, EngineConfig{})
                            .optional("active_profile", &StoreSchema::active_profile, json::WhenNone::Null)
                            .defaulted("ui", &StoreSchema::ui, UiSettings{})
                            .defaulted("logs", &StoreSchema::logs, LogSettings{})
                            .defaulted("update", &StoreSchema::update, UpdateSettings{})
                            .defaulted("process_rules", &StoreSchema::process_rules, {})
                            .defaulted("custom_groups", &StoreSchema::custom_groups, {})
                            .defaulted("user_rules", &StoreSchema::user_rules, {})
                            .defaulted("rule_sets", &StoreSchema::rule_sets, {})
                            .defaulted("dns", &StoreSchema::dns, DnsSettings{});
  return r;
}

}  // namespace

StoreSchema default_store_schema() { return StoreSchema{}; }

StoreSchema clone_store_schema(const StoreSchema& schema) { return schema; }

[[nodiscard]] std::expected<StoreSchema, CoreError> parse_store_json(std::string_view bytes) {
  auto version = version_record().parse(bytes);
  if (!version) return std::unexpected(CoreError(std::move(version.error())));
  // With a supported version of 2, a stored 3 is refused here, while 0, 1 and 2 go on to the full
  // parse.
  if (version->schema_version > kStoreSchemaVersion) {
    return std::unexpected(CoreError::schema_too_new(version->schema_version, kStoreSchemaVersion));
  }
  auto schema = store_record().parse(bytes, json::Reader::kDepthLimit);
  if (!schema) return std::unexpected(CoreError(std::move(schema.error())));
  // Newer versions have already been refused, so the maximum always yields the current version: 0
  // and 1 become 2, and 2 stays.
  schema->schema_version = std::max(schema->schema_version, kStoreSchemaVersion);
  schema->logs.retention_days = clamp_log_retention_days(schema->logs.retention_days);
  return std::move(*schema);
}

[[nodiscard]] std::expected<std::string, JsonError> serialize_store_document(const StoreSchema& schema) {
  // Buffer growth is the writer's; writing a store record cannot fail.
  return store_record().to_text(schema, json::Layout::Pretty);
}

void stream_store_pretty(const StoreSchema& schema, const std::function<void(std::string_view)>& sink) {
  json::Writer w(json::Layout::Pretty, sink);
  // Uses the same record and the same Pretty layout as serialize_store_document; the two outputs
  // match only while both agree on these.
  store_record().write(w, schema);
  w.flush();
}

[[nodiscard]] std::expected<std::string, CoreError> serialize_store_pretty(const StoreSchema& schema) {
  auto text = serialize_store_document(schema);
  if (!text) return std::unexpected(CoreError(std::move(text.error())));
  return std::move(*text);
}

}  // namespace velmoran::core
