#pragma once
// The engine commands of the Settings pages: whether the configuration would run on an engine,
// the switch of the stored engine through the configuration-change transaction, and where an
// engine executable is found with its version.
#include <expected>
#include <optional>
#include <string>

#include "app/engine/control.h"
#include "app/language/result.h"
#include "core/store/store_schema.h"

namespace velmoran::app::engine {

// The DNS settings for the engine, then (with an active profile) a render of the document on it.
// The message of the first failure.
std::optional<core::Message> check_engine_usable(const core::StoreSchema& store, core::EngineKind engine,
                                                 bool apply_overrides, ConfigRenderer& renderer);
// "mihomo" or "singbox", else "unknown engine: {}".
[[nodiscard]] Result<> engine_preflight(CoreCommandHost& host, const std::string& engine);
[[nodiscard]] Result<> set_engine(CoreCommandHost& host, const std::string& engine);
// "sing-box" and "singbox" mean sing-box, anything else mihomo.
CoreBinaryInfo core_binary_info_for(CoreCommandHost& host, const std::string& engine);

}  // namespace velmoran::app::engine
