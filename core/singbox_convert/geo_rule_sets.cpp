#include "core/singbox_convert/geo_rule_sets.h"

#include <set>
#include <string>

#include <fmt/format.h>

#include "core/singbox_convert/rules.h"
#include "core/singbox_convert/texts.h"

namespace velmoran::core::singbox {

namespace {

Json remote_entry(const std::string& tag, std::string_view kind, std::string_view code, std::string_view detour) {
  Json entry = {{"type", "remote"},
                {"tag", tag},
                {"format", "binary"},
                {"url", fmt::format("{}geo/{}/{}.srs", kGeoRuleSetBaseUrl, kind, code)},
                {"update_interval", "24h"}};
  if (detour != "DIRECT") entry["download_detour"] = std::string(detour);
  return entry;
}

}  // namespace

[[nodiscard]] std::expected<std::vector<Json>, ConvertError> build_geo_rule_sets(const std::vector<Json>& route_rules,
                                                                                 std::string_view default_outbound) {
  std::vector<Json> out;
  std::set<std::string, std::less<>> seen;
  for (const Json& rule : route_rules) {
    if (!rule.is_object()) continue;
    auto sets = rule.find("rule_set");
    if (sets == rule.end() || !sets->is_array()) continue;
    for (const Json& element : *sets) {
      if (!element.is_string()) continue;
      const auto& tag = element.get_ref<const std::string&>();
      if (!seen.insert(tag).second) continue;
      const std::string_view t = tag;
      if (t.starts_with("geoip-")) {
        const auto code = t.substr(6);
        if (!valid_geoip_code(code)) return std::unexpected(ConvertError::parse(texts::invalid_geoip_rule_set()));
        out.push_back(remote_entry(tag, "geoip", code, default_outbound));
      } else if (t.starts_with("geosite-")) {
        const auto code = t.substr(8);
        if (!valid_geosite_code(code)) return std::unexpected(ConvertError::parse(texts::invalid_geosite_rule_set()));
        out.push_back(remote_entry(tag, "geosite", code, default_outbound));
      } else {
        // The path is made of the tag: only a plain code may name a file beside the engine's.
        if (!valid_geosite_code(t)) return std::unexpected(ConvertError::parse(texts::invalid_local_rule_set()));
        out.push_back(Json{{"type", "local"}, {"tag", tag}, {"format", "binary"}, {"path", tag + ".srs"}});
      }
    }
  }
  return out;
}

}  // namespace velmoran::core::singbox
