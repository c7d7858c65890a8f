#pragma once
// What the build packs into the executable: the web asset table and the packaged configuration text
// (both generated from ui/dist and resources/app.conf.json by the asset packer), and the icon.
#include <span>
#include <string_view>

#include "app/platform/assets/asset_table.h"

namespace velmoran::app::config {

const platform::AssetTable& packaged_assets();
std::string_view packaged_config_text();

// The application's icon: PNG renditions from 16 to 256 px, smallest first, and its SVG source.
struct PackagedIcon {
  int size;
  std::string_view png;
};
std::span<const PackagedIcon> packaged_icons();
std::string_view packaged_icon_svg();

}  // namespace velmoran::app::config
