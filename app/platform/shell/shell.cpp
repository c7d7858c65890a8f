#include "app/platform/shell/shell.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmoran::platform {

void Shell::listen(const std::string& event, Listener listener) {
  std::lock_guard lock(listeners_mu_);
  listeners_.emplace(event, std::make_shared<Listener>(std::move(listener)));
}

void Shell::deliver_native_event(const std::string& event, const std::string& json_payload) {
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(listeners_mu_);
    auto [b, e] = listeners_.equal_range(event);
    for (auto it = b; it != e; ++it) targets.push_back(it->second);
  }
  for (auto& l : targets) (*l)(json_payload);
}

void Shell::deliver_ipc(IpcCall call) {
  if (ipc_handler_ && ipc_handler_(call)) return;
  if (call.reply) {
    call.reply(IpcReply{false, nlohmann::json(fmt::format("Command {} not found", call.command)).dump()});
  }
}

}  // namespace velmoran::platform
