#pragma once
// Where each outside program is found. On macOS the table holds the tools' absolute system paths; on
// Linux it points at the stand-ins of the build tree (the opener included: it keeps what it was
// asked to open); tests install a table of their own.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velmoran::platform {

enum class Tool {
  Networksetup,
  Launchctl,
  Osascript,
  Scutil,
  Route,
  Netstat,
  Lsof,
  Ps,
  Codesign,
  Ditto,
  Open,
  Pbcopy,
  Ifconfig,
};

// The tool's command name ("launchctl").
const char* tool_name(Tool t);

class ToolPaths {
 public:
  // The platform's table: absolute macOS paths on macOS, the build tree's stand-ins elsewhere.
  static ToolPaths platform_default();
  // Every tool under one directory, by its command name (for tests and stand-in folders).
  static ToolPaths in_directory(const std::filesystem::path& dir);

  std::filesystem::path path(Tool t) const;
  void set(Tool t, std::filesystem::path p);

 private:
  std::map<Tool, std::filesystem::path> paths_;
};

// A window session on a Linux desktop: the desktop's own opener ("gio", else "xdg-open", the first
// found in the directories of `search_path`, taken as an absolute path) in place of the opener
// stand-in, and no clipboard program: an empty path, which tells the callers to use the window
// shell's own clipboard. Every other tool keeps its entry; without an opener found the table's stays.
ToolPaths with_desktop_helpers(ToolPaths base, const std::string& search_path);
// The opener's arguments for one target: gio takes its "open" subcommand first.
std::vector<std::string> opener_args(const std::filesystem::path& opener, const std::string& target);

// The table the application uses; tests replace it with set_tool_paths.
const ToolPaths& tool_paths();
void set_tool_paths(ToolPaths paths);

}  // namespace velmoran::platform
