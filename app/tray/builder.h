#pragma once
// The whole status menu as plain data, built from one reading of the application state. The menu
// is never edited item by item: whatever it shows may have changed, it is built again whole and
// delivered as one Menu command.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/tray/protocol.h"

namespace velmoran::app::tray {

struct ProfileItem {
  std::string id;
  std::string name;
};

// What one build reads (each read fresh, under its own lock, by the caller).
struct MenuInputs {
  std::string lang;                            // the store's UI language
  std::optional<std::uint16_t> sysproxy_port;  // the system proxy's port while it is taken over
  bool tun_enable = false;
  bool engine_running = false;        // read only when TUN is enabled
  std::string mode;                   // "rule", "global", "direct" or anything else
  std::vector<ProfileItem> profiles;  // store order
  std::optional<std::string> active_profile;
  TrayMenuData nodes;
  std::optional<std::string> update_version;  // a pending update
};

std::vector<Entry> build_tray_menu(const MenuInputs& in);

}  // namespace velmoran::app::tray
