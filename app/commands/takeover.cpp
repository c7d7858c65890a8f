#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

// System proxy and TUN.
ipc::CommandFamily takeover_commands() {
  return {{
              {"platform_capabilities", Sy, {}},
              {"sysproxy_status", Sy, {}},
              {"sysproxy_toggle", As, {}},
              {"set_proxy_bypass", As, {{"entries", AS}}},
              {"set_mixed_port", As, {{"port", U16}}},
              {"set_allow_lan", As, {{"enabled", B}}},
              {"lan_addresses", Sy, {}},
              {"tun_status", As, {}},
              {"set_tun", As, {{"enable", B}}},
              {"set_linux_wireguard_coexist", As, {{"enabled", B}}},
              {"coexist_detect", As, {}},
              {"diagnosis_enable_sysproxy", As, {}},
              {"diagnosis_disable_sysproxy", As, {}},
          },
          {}};
}

}  // namespace velmoran::app::commands
