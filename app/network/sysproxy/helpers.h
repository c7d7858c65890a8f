#pragma once
// Small helpers that the folder's sources share (one definition, so that the files can be compiled
// together in one batch).
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "app/network/sysproxy/texts.h"
#include "core/sysproxy/journal.h"

namespace velmoran::app::sysproxy::detail {

// The address every proxy endpoint of the application points at.
inline constexpr std::string_view kLoopback = "127.0.0.1";

// Whether an endpoint is the application's own proxy on this port.
inline bool ours(const std::optional<core::sysproxy::ProxyEndpoint>& e, std::uint16_t port) {
  return e && e->host == kLoopback && e->port == port;
}

inline bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

inline std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The failures joined by "；" in both languages (the switch-off and the exit's restore have always
// joined theirs so, whatever the language).
inline core::Message joined_by_wide_semicolon(std::vector<core::Message> items) {
  std::vector<core::Message> pieces;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) pieces.push_back(core::Message::verbatim("\xEF\xBC\x9B"));
    pieces.push_back(std::move(items[i]));
  }
  return core::Message::list(std::move(pieces), core::kNoSeparator);
}

inline core::Message tun_journal_unreadable(const std::string& error) { return texts::tun_journal_unreadable(error); }

}  // namespace velmoran::app::sysproxy::detail
