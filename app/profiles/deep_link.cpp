#include "app/profiles/deep_link.h"

#include <nlohmann/json.hpp>

#include "app/lifecycle/run_events.h"

namespace velmoran::app::profiles {

void single_instance_callback(platform::Shell& app, const std::vector<std::string>& args, const std::string&) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with("velmoran:")) {
      handle_deep_link_url(app, args[i]);
      return;
    }
  }
  present_main_window(app, std::nullopt);
}

void handle_deep_link_url(platform::Shell&, const std::string&) {}

void register_deep_link_listener(platform::Shell& app) {
  app.listen("deep-link://new-url", [&app](const std::string& payload) {
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (!j.is_array()) return;
    for (const auto& u : j)
      if (u.is_string()) handle_deep_link_url(app, u.get<std::string>());
  });
}

}  // namespace velmoran::app::profiles
