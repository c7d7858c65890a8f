#pragma once
// What the build packs into the executable: the web asset table and the packaged configuration text
// (both generated from ui/dist and resources/app.conf.json by the asset packer).
#include <string_view>

#include "app/platform/assets/asset_table.h"

namespace velmoran::app::config {

const platform::AssetTable& packaged_assets();
std::string_view packaged_config_text();

}  // namespace velmoran::app::config
