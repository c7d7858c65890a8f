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
#include "core/base/result.h"
#include "core/model/settings.h"
#include "core/render/render.h"
#include "core/yaml/value.h"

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
  // The routing mode the engine starts in: the application's routing-mode text ("rule",
  // "global" or "direct"); any other text starts it in rule mode.
  std::string mode = "rule";
};

// Writes the settings into the text: Clash YAML for mihomo, JSON for sing-box (chosen by the
// record's engine, not by the text). The failure is the reader's or writer's own words, or a
// message of texts.h.
//
// A profile is outside input, so it cannot open the engine to others: with LAN access off every
// listener it declares binds to the loopback address (mihomo `listeners`, `tunnels` and
// `dns.listen`; sing-box inbounds of every kind, `services` and `experimental.v2ray_api`), its
// built-in servers are removed, and the only controller is ours: the profile's controller, secret
// and web-UI keys are removed or replaced, also when no controller port is known.
[[nodiscard]] Result<std::string> apply_runtime_settings(std::string_view config, const RuntimeSettings& settings);

// The same on a configuration already read: the mihomo form as its YAML tree; the sing-box form
// as its JSON document (which must be an object), held as a value tree (a sequence for each
// array, a mapping for each object, whose key order does not matter: the JSON writer orders them).
void apply_runtime_settings(yaml::Value& doc, const RuntimeSettings& settings);
[[nodiscard]] Result<> apply_singbox_runtime_settings(yaml::Value& doc, const RuntimeSettings& settings);

// The render of the active profile with the settings written into the same tree, its text written
// once: the configuration the engine is given. The store's engine chooses the form; the record's
// engine must be the same. A failure of the settings is answered in `final_failure`.
[[nodiscard]] std::expected<render::RenderedConfig, render::RenderFailure> render_for_engine(
    const StoreSchema& store, bool apply_overrides, const RuntimeSettings& settings, const render::RenderEnv& env);

// Removes the `strategy` member of a JSON object; anything else is left alone.
void remove_strategy(nlohmann::json& object);
void remove_strategy(yaml::Value& object);

}  // namespace velmoran::core::runtime
