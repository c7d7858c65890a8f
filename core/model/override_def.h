#pragma once
// A patch of the user's own applied to a profile's configuration: a YAML fragment merged in, or a
// script whose main(config) returns the changed configuration.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.h"

namespace velmoran::core {

enum class OverrideKind { Merge, Script };

struct OverrideDef {
  std::string id;
  std::string name;
  OverrideKind kind = OverrideKind::Merge;
  bool enabled = false;
  std::string content;
  std::optional<std::string> last_error;
  bool operator==(const OverrideDef&) const = default;
};

std::string_view json_name(OverrideKind kind);

const json::Record<OverrideDef>& override_def_record();

// The list of the "overrides" key.
json::JsonResult<std::vector<OverrideDef>> deserialize_override_def(json::Reader& r);
// The entry "overrides": key and array, into the object the writer is writing.
void json_write_overrides_field(json::Writer& w, const std::vector<OverrideDef>& overrides);
// Compact texts of one override and of a list ("[]" for none).
std::string json_write_override(const OverrideDef& o);
std::string json_write_list(const std::vector<OverrideDef>& overrides);

}  // namespace velmoran::core

namespace velmoran::core::json {
template <>
struct CodecTraits<OverrideKind> {
  static Codec<OverrideKind> make();
};
template <>
struct CodecTraits<OverrideDef> {
  static Codec<OverrideDef> make();
};
}  // namespace velmoran::core::json
