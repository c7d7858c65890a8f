#pragma once
// The application's runtime settings written into a rendered configuration just before the
// engine gets it: the mixed port, LAN access, the controller, the log level and, with TUN, the
// capture with its DNS and sniffing.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/message.h"
#include "core/model/settings.h"

namespace velmoran::core::runtime {

struct RuntimeSettings {
  std::string secret;  // the controller secret of this run; empty when none is known
  std::string log_level = "info";
  std::uint16_t mixed_port = 0;
  std::uint16_t controller_port = 0;  // 0: no controller known, none is written
  EngineKind engine = EngineKind::Mihomo;
  bool allow_lan = false;
  bool tun_enable = false;
  bool ipv6_default_route = true;  // false only with TUN on and no usable IPv6 default route
  bool unified_delay = false;
};

// Writes the settings into the text: Clash YAML for mihomo, JSON for sing-box (chosen by the
// record's engine, not by the text). The failure is the reader's or writer's own words, or a
// message of texts.h.
std::expected<std::string, Message> apply_runtime_settings(std::string_view config, const RuntimeSettings& settings);

// Removes the `strategy` member of a JSON object; anything else is left alone.
void remove_strategy(nlohmann::json& object);

}  // namespace velmoran::core::runtime
