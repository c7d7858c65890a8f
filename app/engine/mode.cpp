#include "app/engine/mode.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/engine/bridge/controller.h"
#include "app/engine/texts.h"
#include "app/ipc/events.h"

namespace velmoran::app::engine {

bool is_routing_mode(std::string_view mode) { return mode == "rule" || mode == "global" || mode == "direct"; }

std::string core_mode(CoreCommandHost& host) { return shown_routing_mode(host); }

[[nodiscard]] Result<> set_core_mode(CoreCommandHost& host, const std::string& mode) {
  // A text the engine would refuse is refused even while no engine runs: the next start would
  // write it into the configuration.
  if (!is_routing_mode(mode)) return fail(texts::unknown_mode(mode));
  {
    RoutingModeCell& cell = routing_mode_cell(host);
    const auto serial = cell.hold();
    auto manager = current_manager(host);
    if (auto endpoint = controller_endpoint_snapshot(manager)) {
      const nlohmann::json body = {{"mode", mode}};
      auto reply =
          bridge::send_controller_request(bridge::controller_request(*endpoint, "PATCH", "/configs"), body.dump());
      if (!reply) {
        if (reply.error().status) return fail(texts::patch_mode_status(*reply.error().status));
        return fail(texts::patch_mode_failed(reply.error().description));
      }
      if (reply->status > 299) return fail(texts::patch_mode_status(reply->status));
    }
    // The configuration an automatic restart, a health restart or a rollback starts from carries
    // the mode too, so none of them puts the old one back.
    cell.set(mode);
    record_running_mode(*manager, mode);
  }
  host.emit(ipc::events::kCoreMode, nlohmann::json(mode).dump());
  host.refresh_status_menu();
  return {};
}

}  // namespace velmoran::app::engine
