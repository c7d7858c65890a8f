#pragma once
// The packaged application configuration: identity, the main window, the security policy, the
// deep-link scheme, the updater settings and the per-window grants of the shell's own commands.
// It is one constant text in the executable, read once at start.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/language/result.h"
#include "app/platform/shell/shell.h"

namespace velmoran::app::config {

struct AppVersion {
  unsigned major = 0, minor = 0, patch = 0;
};

struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;  // dotted text, as the UI shows it
  AppVersion version_parts;
  std::string package_name, description, authors;
  platform::WindowSpec main_window;
  std::string policy;                     // the release policy: "directive sources; directive sources"
  std::optional<std::string> dev_policy;  // absent from release builds
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;  // Base64 of the two-line public key text
  // Per window label, the shell commands it may call, as "plugin:<module>|<command>".
  std::map<std::string, std::set<std::string>> grants;
};

[[nodiscard]] Result<AppConfig> parse_app_config(std::string_view text);

// The packaged configuration, built on its own thread with an 8 MiB stack.
[[nodiscard]] Result<AppConfig> load_packaged_config();

// Whether a shell command ("plugin:app|version") is granted to the window `label`.
bool command_granted(const AppConfig& config, std::string_view label, std::string_view command);

}  // namespace velmoran::app::config
