/*
 * Maps overrides to and from JSON through one shared record, which lists the keys and the members
 * behind them. The codec of OverrideDef wraps that record, and the list reader and the text
 * writers work on top of the codec. A member added to the struct stays out of the JSON until the
 * record names it.
 */
#include "core/model/override_def.h"

namespace velmoran::core {

// Every value but Merge comes out as "script", so a third kind needs its own branch here and its
// own pair in the enum codec below, with the same spelling in both.
std::string_view json_name(OverrideKind kind) { return kind == OverrideKind::Merge ? "merge" : "script"; }

// Built on the first call and shared from then on. A stored override must carry every key except
// last_error, which is left out of the output when there is none.
const json::Record<OverrideDef>& override_def_record() {
  static const auto r = json::Record<OverrideDef>("OverrideDef")
                            .required("id", &OverrideDef::id)
                            .required("name", &OverrideDef::name)
                            .required("kind", &OverrideDef::kind)
                            .required("enabled", &OverrideDef::enabled)
                            .required("content", &OverrideDef::content)
                            .optional("last_error", &OverrideDef::last_error, json::WhenNone::Omit);
  return r;
}

json::JsonResult<std::vector<OverrideDef>> deserialize_override_def(json::Reader& r) {
  return json::read_value<std::vector<OverrideDef>>(r);
}

void json_write_overrides_field(json::Writer& w, const std::vector<OverrideDef>& overrides) {
  json::write_entry(w, "overrides", overrides);
}

std::string json_write_override(const OverrideDef& o) { return json::write_text(o, json::Layout::Compact); }

std::string json_write_list(const std::vector<OverrideDef>& overrides) {
  return json::write_text(overrides, json::Layout::Compact);
}

}  // namespace velmoran::core

namespace velmoran::core::json {
Codec<OverrideKind> CodecTraits<OverrideKind>::make() {
  return enum_codec<OverrideKind>({{OverrideKind::Merge, "merge"}, {OverrideKind::Script, "script"}},
                                  EnumForm::ExpectValue);
}
Codec<OverrideDef> CodecTraits<OverrideDef>::make() { return override_def_record().codec(); }
}  // namespace velmoran::core::json
