#pragma once
// Conversion of one Clash node into one sing-box outbound: carried over only when the outbound
// means the same thing to sing-box, refused naming the first offending field otherwise.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/singbox_convert/clash_model.h"
#include "core/singbox_convert/convert.h"

namespace velmoran::core::singbox {

// The node is used up: its texts move into the outbound.
[[nodiscard]] std::expected<yaml::Value, ConvertError> convert_clash_proxy(ClashProxy&& node);

// "Node "{name}" ({type}) field `{field}` cannot be converted equivalently; use mihomo".
ConvertError refuse_node_field(const ClashProxy& node, Message field);

// The bandwidth under an undeclared key in Mbps (above 0), nothing when the key is absent or
// null, or the refusal naming the key. Accepts 100, "100", "100 Mbps", "100m", "1 Gbps", "1g".
[[nodiscard]] std::expected<std::optional<std::uint64_t>, ConvertError> parse_bandwidth_mbps(const ClashProxy& node,
                                                                                             std::string_view key);

}  // namespace velmoran::core::singbox
