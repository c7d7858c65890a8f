#include "app/engine/mode.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/engine/bridge/controller.h"

namespace velmoran::app::engine {

bool is_routing_mode(std::string_view mode) { return mode == "rule" || mode == "global" || mode == "direct"; }

std::string core_mode(CoreCommandHost& host) { return host.routing_mode(); }

std::expected<void, std::string> set_core_mode(CoreCommandHost& host, const std::string& mode) {
  // A text the engine would refuse is refused even while no engine runs: the next start would
  // write it into the configuration.
  if (!is_routing_mode(mode)) return std::unexpected(fmt::format("unknown mode: {}", mode));
  {
    std::lock_guard serial(host.mode_change_lock());
    if (auto endpoint = controller_endpoint_snapshot(current_manager(host))) {
      const nlohmann::json body = {{"mode", mode}};
      auto reply =
          bridge::send_controller_request(bridge::controller_request(*endpoint, "PATCH", "/configs"), body.dump());
      if (!reply) {
        if (reply.error().status) return std::unexpected(fmt::format("patch mode: HTTP {}", *reply.error().status));
        return std::unexpected(fmt::format("patch mode: {}", reply.error().description));
      }
      if (reply->status > 299) return std::unexpected(fmt::format("patch mode: HTTP {}", reply->status));
    }
    host.record_routing_mode(mode);
  }
  host.emit("core://mode", nlohmann::json(mode).dump());
  host.refresh_status_menu();
  return {};
}

}  // namespace velmoran::app::engine
