#pragma once
// Log lines made safe to copy or share. Each line ("[level] payload", as the Monitor page shows
// the engine's log) is rewritten into a fixed form that keeps only the level, the network, the kind
// of routing rule, the built-in outbounds, the direction of a connection and a coarse error class;
// hosts, addresses, ports, processes, rule payloads and the user's node names never survive.
//
//   connection line  "[info] [TCP] [target redacted] match DomainSuffix using [outbound redacted]"
//   direction line   "[info] inbound connection [endpoint redacted]"
//   any other line   "[warning] [timeout]", "[error] [details omitted]"
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmoran::core::log_export {

inline constexpr std::size_t kMaxRedactedLines = 2000;
inline constexpr std::size_t kMaxRedactedBytes = 4194304;  // all lines together (4 MiB)
// The refusal of a selection beyond either limit (English only).
inline constexpr std::string_view kSelectionTooLarge = "Log selection is too large";

// The rewritten form of one line.
std::string redact_log_line(std::string_view line);

// The rewritten lines in order, joined by "\n" with no line break after the last; the empty text for
// no lines. More than 2000 lines, or more than 4 MiB in all, rewrites nothing and fails with
// "Log selection is too large".
[[nodiscard]] std::expected<std::string, std::string> redact_log_lines(std::span<const std::string> lines);

// The save panel of the export: its default file name and its one filter.
struct ExportSaveDialog {
  std::string_view default_name = "velmoran-logs-redacted.txt";
  std::string_view filter_name = "Text";
  std::string_view extension = "txt";
};

// Asks for a path with the save panel; none when the user cancels.
using ChooseSavePath = std::function<std::optional<std::filesystem::path>(const ExportSaveDialog&)>;
// Creates or truncates the file and writes the bytes; the error is the system's text.
using WriteExportFile = std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view)>;

// The export: redacts first (a refusal shows no panel), then asks for the path and writes the
// redacted text's bytes exactly. True when written, false when the user cancelled, else the error.
[[nodiscard]] std::expected<bool, std::string> export_log_lines(std::span<const std::string> lines,
                                                                const ChooseSavePath& choose_path,
                                                                const WriteExportFile& write_file);

}  // namespace velmoran::core::log_export
