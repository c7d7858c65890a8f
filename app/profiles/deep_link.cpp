#include "app/profiles/deep_link.h"

#include <nlohmann/json.hpp>

namespace velmoran::app::profiles {

void single_instance_callback(window::Presenter& window, const std::vector<std::string>& args, const std::string&) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with("velmoran:")) {
      handle_deep_link_url(args[i]);
      return;
    }
  }
  window.present_main_window(std::nullopt);
}

void handle_deep_link_url(const std::string&) {}

void on_deep_link_event(const std::string& payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_array()) return;
  for (const auto& u : j)
    if (u.is_string()) handle_deep_link_url(u.get<std::string>());
}

namespace {

bool same_ascii_letters(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    const auto colon = a.find(':');
    if (colon == std::string::npos) continue;
    for (const auto& s : schemes)
      if (same_ascii_letters(std::string_view(a).substr(0, colon), s)) out.push_back(a);
  }
  return out;
}

void deliver_launch_deep_links(platform::Shell& app, const std::vector<std::string>& schemes,
                               const std::vector<std::string>& args) {
  auto links = deep_links_in(args, schemes);
  if (links.empty()) return;
  app.deliver_native_event("deep-link://new-url", nlohmann::json(links).dump());
}

}  // namespace velmoran::app::profiles
