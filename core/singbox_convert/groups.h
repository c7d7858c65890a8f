#pragma once
// Conversion of one Clash policy group: select becomes a selector, url-test a urltest; whatever a
// group means that sing-box cannot express the same way is refused.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/singbox_convert/clash_model.h"
#include "core/singbox_convert/convert.h"

namespace velmoran::core::singbox {

// The health-check URL of a url-test group without `url`; a select group may name it too.
inline constexpr std::string_view kDefaultHealthCheckUrl = "https://www.gstatic.com/generate_204";

// The sing-box version whose urltest coerces a zero tolerance (the version the application installs).
inline constexpr std::string_view kSingboxVersion = "1.14.2";

// `node_names_sorted`: every node name in ascending byte order; `known`: the known-name set.
[[nodiscard]] std::expected<yaml::Value, ConvertError> convert_clash_group(
    const ClashGroup& group, const std::vector<std::string>& node_names_sorted, const NameSet& known);

}  // namespace velmoran::core::singbox
