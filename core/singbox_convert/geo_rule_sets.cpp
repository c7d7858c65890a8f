/*
 * Turns the `rule_set` tags that route rules mention into the list of definitions those tags need.
 * Tags are walked rule by rule, a set drops repeats, and the prefix of a tag picks a remote or a
 * local entry. The first tag that fails its code check ends the walk with an error, so a caller
 * gets the full list or none of it.
 */
#include "core/singbox_convert/geo_rule_sets.h"

#include <set>
#include <string>

#include <fmt/format.h>

#include "core/singbox_convert/rules.h"
#include "core/singbox_convert/texts.h"

namespace velmoran::core::singbox {

namespace {

yaml::Value remote_entry(const std::string& tag, std::string_view kind, std::string_view code,
                         std::string_view detour) {
  yaml::Value entry = json_object(6);
  put(entry, "type", "remote");
  put(entry, "tag", tag);
  put(entry, "format", "binary");
  put(entry, "url", fmt::format("{}geo/{}/{}.srs", kGeoRuleSetBaseUrl, kind, code));
  put(entry, "update_interval", "24h");
  if (detour != "DIRECT") put(entry, "download_detour", detour);
  return entry;
}

yaml::Value local_entry(const std::string& tag) {
  yaml::Value entry = json_object(4);
  put(entry, "type", "local");
  put(entry, "tag", tag);
  put(entry, "format", "binary");
  put(entry, "path", tag + ".srs");
  return entry;
}

}  // namespace

[[nodiscard]] std::expected<std::vector<yaml::Value>, ConvertError> build_geo_rule_sets(
    const std::vector<yaml::Value>& route_rules, std::string_view default_outbound) {
  std::vector<yaml::Value> out;
  std::set<std::string, std::less<>> seen;
  for (const yaml::Value& rule : route_rules) {
    const yaml::Value* sets = rule.find("rule_set");  // nothing unless the rule is an object
    // A rule that lacks the key, or holds something other than a sequence there, adds no entry and
    // raises no error.
    if (!sets || !sets->is_sequence()) continue;
    for (const yaml::Value& element : sets->items()) {
      const std::string* text = element.as_string();
      if (!text) continue;
      const std::string& tag = *text;
      // insert reports false for a tag already present, so two rules naming `geoip-cn` share one
      // entry, placed where the first mention stood.
      if (!seen.insert(tag).second) continue;
      const std::string_view t = tag;
      if (t.starts_with("geoip-")) {
        // The prefix is six characters long: `geoip-cn` leaves `cn`, and the URL then ends in
        // geo/geoip/cn.srs.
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
        out.push_back(local_entry(tag));
      }
    }
  }
  return out;
}

}  // namespace velmoran::core::singbox
