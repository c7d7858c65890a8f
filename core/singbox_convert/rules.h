#pragma once
// Conversion of the Clash `rules` list into sing-box route rules, one for one and in order.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/singbox_convert/clash_model.h"
#include "core/singbox_convert/convert.h"

namespace velmoran::core::singbox {

struct ConvertedRules {
  std::vector<yaml::Value> rules;
  std::string final_tag = "DIRECT";  // the MATCH target; "DIRECT" without one or when it rejects
  bool match_reject = false;         // the MATCH target was REJECT
  bool resolving = false;            // a resolve step stands before the first IP rule that resolves
  bool rule_sets = false;            // a rule names a rule set (GEOIP, GEOSITE)
};

// `entries`: the items of the profile's `rules` list.
[[nodiscard]] std::expected<ConvertedRules, ConvertError> convert_clash_rules(const std::vector<yaml::Value>& entries,
                                                                              const NameSet& known);

// "rules entry {position}: {reason}", the position counted from 1.
ConvertError rule_entry_error(std::size_t position, Message reason);

// Codes of geo rules: ASCII letters and digits first, then also "-" and "_" (geoip, at most 64)
// or "!", "-", "@" and "_" (geosite, at most 128).
bool valid_geoip_code(std::string_view code);
bool valid_geosite_code(std::string_view code);

}  // namespace velmoran::core::singbox
