/*
 * Declares the commands for the system proxy, TUN, the local ports and addresses, and the related
 * diagnosis steps. One of them, `platform_capabilities`, gets its handler here; the family is
 * returned with that single entry in its handler map.
 */
#include "app/commands/families.h"
#include "app/commands/rows.h"

namespace velmoran::app::commands {

using namespace rows;

// System proxy and TUN.
ipc::CommandFamily takeover_commands() {
  ipc::CommandFamily family{{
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
  // The same on every call: this platform offers the system proxy, TUN and updates of the application.
  family.handlers["platform_capabilities"] = [](ipc::CommandContext&) {
    // A fixed JSON text that needs no context, so it can be answered before any slot is filled.
    return ipc::reply_json(R"({"system_proxy":true,"tun":true,"app_update":true})");
  };
  return family;
}

}  // namespace velmoran::app::commands
