#pragma once
// The preview of an import while the user types: what the text is, how many nodes of which kinds
// it holds, and whether the engine of the settings can run it. It stores, fetches and starts
// nothing, and stays cheap enough for every keystroke: the text is read once and the engine
// configuration is not rendered.
#include <string>
#include <string_view>

#include "core/share_links/subscription.h"
#include "core/store/store_schema.h"

namespace velmoran::app::profiles {

inline constexpr std::string_view kTestedVersions = "mihomo v1.19.32 / sing-box v{}";
inline constexpr std::string_view kTestedSingboxVersion = "1.14.2";

// Whether the engine of the store can run profile content with this document (the converted
// content as read), as far as the profile itself decides it: the DNS settings fit the engine, a
// native sing-box document only on sing-box (and not with custom DNS), a Clash document on mihomo,
// or through the sing-box conversion.
bool content_runs_on_engine(const core::StoreSchema& store, const core::share_links::ConvertedContent& content);

// The ImportInspection reply as compact JSON: engine, tested_version, status ("empty", "invalid",
// "remote", "compatible", "unsupported"), node_count, protocols, capabilities.
std::string inspect_profile_import(const core::StoreSchema& store, std::string_view content);

}  // namespace velmoran::app::profiles
