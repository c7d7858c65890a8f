/*
 * Derives every table of tool paths from the single list kTools and keeps the one in use behind
 * g_mu. The first lookup builds the platform's table unless another was installed before it.
 * References handed out stay valid because a replaced table is never freed. The desktop variant
 * changes only the copy it is given, so the process-wide table stays as it was until the result is
 * installed.
 */
#include "app/platform/tools/tool_paths.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace velmoran::platform {

namespace {

struct ToolInfo {
  Tool tool;
  const char* name;
  const char* macos_path;
};

constexpr ToolInfo kTools[] = {
    {Tool::Networksetup, "networksetup", "/usr/sbin/networksetup"},
    {Tool::Launchctl, "launchctl", "/bin/launchctl"},
    {Tool::Osascript, "osascript", "/usr/bin/osascript"},
    {Tool::Scutil, "scutil", "/usr/sbin/scutil"},
    {Tool::Route, "route", "/sbin/route"},
    {Tool::Netstat, "netstat", "/usr/sbin/netstat"},
    {Tool::Lsof, "lsof", "/usr/sbin/lsof"},
    {Tool::Ps, "ps", "/bin/ps"},
    {Tool::Codesign, "codesign", "/usr/bin/codesign"},
    {Tool::Ditto, "ditto", "/usr/bin/ditto"},
    {Tool::Open, "open", "/usr/bin/open"},
    {Tool::Pbcopy, "pbcopy", "/usr/bin/pbcopy"},
    {Tool::Ifconfig, "ifconfig", "/sbin/ifconfig"},
};

std::mutex g_mu;
ToolPaths* g_paths = nullptr;

}  // namespace

const char* tool_name(Tool t) {
  for (const auto& info : kTools)
    if (info.tool == t) return info.name;
  return "";
}

ToolPaths ToolPaths::platform_default() {
  ToolPaths p;
  for (const auto& info : kTools) {
#ifdef __APPLE__
    p.paths_[info.tool] = info.macos_path;
#else
    p.paths_[info.tool] = std::filesystem::path(VELMORAN_STANDINS_DIR) / "macos" / info.name;
#endif
  }
  return p;
}

ToolPaths ToolPaths::in_directory(const std::filesystem::path& dir) {
  ToolPaths p;
  for (const auto& info : kTools) p.paths_[info.tool] = dir / info.name;
  return p;
}

// A tool without an entry and one set to an empty path give the same empty answer.
std::filesystem::path ToolPaths::path(Tool t) const {
  auto it = paths_.find(t);
  return it == paths_.end() ? std::filesystem::path() : it->second;
}

void ToolPaths::set(Tool t, std::filesystem::path p) { paths_[t] = std::move(p); }

ToolPaths with_desktop_helpers(ToolPaths base, const std::string& search_path) {
  base.set(Tool::Pbcopy, {});
  // Names are the outer loop, so gio in the last directory still wins over xdg-open in the first.
  for (const char* name : {"gio", "xdg-open"}) {
    std::size_t start = 0;
    while (start <= search_path.size()) {
      // The last piece has no colon, so npos is clamped to the length. For "/a:/b" the pieces are
      // 0 to 2 and 3 to 5; start then becomes 6, past the length 5, and the loop ends. An empty
      // piece is not absolute and is skipped.
      const std::size_t end = std::min(search_path.find(':', start), search_path.size());
      const std::filesystem::path dir = search_path.substr(start, end - start);
      start = end + 1;
      // Only absolute directories: a relative entry would follow the working directory.
      if (!dir.is_absolute()) continue;
      std::error_code ec;
      const auto candidate = dir / name;
      // Directories can pass the X_OK check too, hence the file test first; an error there counts
      // as not found and the search goes on.
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        base.set(Tool::Open, candidate);
        return base;
      }
    }
  }
  return base;
}

std::vector<std::string> opener_args(const std::filesystem::path& opener, const std::string& target) {
  if (opener.filename() == "gio") return {"open", target};
  return {target};
}

const ToolPaths& tool_paths() {
  std::lock_guard lock(g_mu);
  if (!g_paths) g_paths = new ToolPaths(ToolPaths::platform_default());
  return *g_paths;
}

void set_tool_paths(ToolPaths paths) {
  std::lock_guard lock(g_mu);
  // The old table is kept alive: callers may still hold a reference to it.
  g_paths = new ToolPaths(std::move(paths));
}

}  // namespace velmoran::platform
