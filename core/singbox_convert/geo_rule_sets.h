#pragma once
// Declarations of the rule sets that converted route rules reference: remote binary rule sets
// for geoip-* and geosite-* tags, refreshed daily; local files for any other tag.
#include <expected>
#include <string_view>
#include <vector>

#include "core/singbox_convert/clash_model.h"
#include "core/singbox_convert/convert.h"

namespace velmoran::core::singbox {

// Where the geo rule sets are downloaded from: the sing-box branch of a public geo rule-set
// repository, through a download mirror. The path geo/geoip/<code>.srs or
// geo/geosite/<code>.srs follows directly.
inline constexpr std::string_view kGeoRuleSetBaseUrl =
    "https://ghfast.top/https://raw.githubusercontent.com/MetaCubeX/meta-rules-dat/sing/";

// One entry per referenced tag, in the order of first reference. Remote entries download
// through `default_outbound` unless it is "DIRECT".
[[nodiscard]] std::expected<std::vector<yaml::Value>, ConvertError> build_geo_rule_sets(
    const std::vector<yaml::Value>& route_rules, std::string_view default_outbound);

}  // namespace velmoran::core::singbox
