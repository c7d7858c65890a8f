/*
 * Reduces log lines to a short summary and exports the result. Each line is matched against fixed
 * tables, and the output is put together from the words in those tables and fixed placeholders,
 * never from a slice of the line itself. A line is tried as a routed connection first, then as a
 * connection message, and last as an error to classify. The batch function checks the size of the
 * whole selection before redacting, and the export function runs it before asking for a path, so
 * the writer callback only ever receives redacted text.
 */
#include "core/log_export/log_redaction.h"

#include <array>
#include <utility>

#include <fmt/core.h>

#include "core/text/unicode.h"
#include "core/text/ascii.h"

namespace velmoran::core::log_export {

namespace {

using Word = std::pair<std::string_view, std::string_view>;  // what the line holds, what is written

// The trailing space is part of each prefix, so cutting the prefix off leaves the rest starting at
// its own first word or tag.
constexpr std::array<Word, 4> kLevels{{
    {"[debug] ", "debug"},
    {"[info] ", "info"},
    {"[warning] ", "warning"},
    {"[error] ", "error"},
}};

constexpr std::array<Word, 4> kNetworks{{
    {"[TCP] ", "TCP"},
    {"[UDP] ", "UDP"},
    {"[TUN] ", "TUN"},
    {"[MIXED] ", "MIXED"},
}};

// Compared as whole words, so the order does not matter and "IPCIDR6" is not taken for "IPCIDR".
constexpr std::array<std::string_view, 13> kRuleKinds{
    "Match",   "GeoIP",   "Domain",      "IPCIDR",      "GeoSite",      "IPCIDR6",       "RuleSet",
    "DstPort", "SrcPort", "ProcessName", "ProcessPath", "DomainSuffix", "DomainKeyword",
};

// Tested in this order; the first phrase found decides.
constexpr std::array<Word, 5> kDirections{{
    {"inbound connection from ", "inbound"},
    {"inbound connection to ", "inbound"},
    {"outbound connection to ", "outbound"},
    {"inbound packet connection from ", "inbound"},
    {"outbound packet connection to ", "outbound"},
}};

// Tested in this order on a lower-cased copy.
constexpr std::array<std::string_view, 6> kErrorClasses{
    "timeout", "connection refused", "network unreachable", "dns", "tls", "authentication",
};

constexpr std::string_view kArrow = "-->";
constexpr std::string_view kUsing = " using ";
constexpr std::string_view kMatch = " match ";

// Gives the table's own entry and not the word from the line, so an unlisted kind comes out as
// "unknown". The word ends at a blank or '(', which drops the rule's argument: " match GeoIP(CN)"
// gives "GeoIP".
std::string_view rule_kind(std::string_view head) {
  const std::size_t at = head.find(kMatch);
  if (at == std::string_view::npos) return "unknown";
  std::string_view word = head.substr(at + kMatch.size());
  word = word.substr(0, word.find_first_of(" \t("));
  for (std::string_view kind : kRuleKinds) {
    if (word == kind) return kind;
  }
  return "unknown";
}

// The comparison is exact and case-sensitive. Any other name, and the empty one of a line without
// " using ", gives the placeholder.
std::string_view outbound_word(std::string_view outbound) {
  if (outbound == "DIRECT") return "DIRECT";
  if (outbound == "REJECT" || outbound == "REJECT-DROP") return "REJECT";
  return "[outbound redacted]";
}

}  // namespace

std::string redact_log_line(std::string_view line) {
  std::string_view level = "unknown";
  // Without a known level prefix the whole line is still examined, under the level "unknown".
  std::string_view rest = line;
  for (const auto& [prefix, word] : kLevels) {
    if (line.starts_with(prefix)) {
      level = word;
      rest = line.substr(prefix.size());
      break;
    }
  }

  const std::size_t arrow = rest.find(kArrow);
  if (arrow != std::string_view::npos) {
    for (const auto& [tag, network] : kNetworks) {
      // The tag has to open the rest of the line. A line with an arrow but no known tag falls
      // through to the checks below.
      if (!rest.starts_with(tag)) continue;
      const std::string_view target = rest.substr(arrow + kArrow.size());
      // The last " using " is taken, since a rule's argument before it may hold the same word.
      // "a.example:443 match Domain(x) using DIRECT" splits into a head that gives "Domain" and
      // the outbound "DIRECT".
      const std::size_t last_using = target.rfind(kUsing);
      std::string_view head = target;
      std::string_view outbound;
      if (last_using != std::string_view::npos) {
        head = target.substr(0, last_using);
        outbound = text::trim(target.substr(last_using + kUsing.size()));
      }
      return fmt::format("[{}] [{}] [target redacted] match {} using {}", level, network, rule_kind(head),
                         outbound_word(outbound));
    }
  }

  for (const auto& [phrase, direction] : kDirections) {
    if (rest.find(phrase) != std::string_view::npos) {
      return fmt::format("[{}] {} connection [endpoint redacted]", level, direction);
    }
  }

  // The lower-cased copy is only searched. With several classes in one line the earlier table
  // entry wins, so "DNS timeout" is reported as "timeout".
  const std::string lower = text::ascii_lower(rest);
  std::string_view error_class = "details omitted";
  for (std::string_view c : kErrorClasses) {
    if (lower.find(c) != std::string::npos) {
      error_class = c;
      break;
    }
  }
  return fmt::format("[{}] [{}]", level, error_class);
}

// Both limits are inclusive and count the input, without the line feeds added between lines. One
// excess refuses the whole selection, with no partial text; an empty selection gives an empty
// string.
[[nodiscard]] std::expected<std::string, std::string> redact_log_lines(std::span<const std::string> lines) {
  if (lines.size() > kMaxRedactedLines) return std::unexpected(std::string(kSelectionTooLarge));
  std::size_t bytes = 0;
  for (const std::string& line : lines) {
    bytes += line.size();
    if (bytes > kMaxRedactedBytes) return std::unexpected(std::string(kSelectionTooLarge));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += redact_log_line(lines[i]);
  }
  return out;
}

// False means that no path was chosen, which is not an error; true means that the write succeeded.
// A selection that is too large fails before the dialog is shown.
[[nodiscard]] std::expected<bool, std::string> export_log_lines(std::span<const std::string> lines,
                                                                const ChooseSavePath& choose_path,
                                                                const WriteExportFile& write_file) {
  auto text = redact_log_lines(lines);
  if (!text) return std::unexpected(std::move(text.error()));
  auto path = choose_path(ExportSaveDialog{});
  if (!path) return false;
  if (auto written = write_file(*path, *text); !written) return std::unexpected(std::move(written.error()));
  return true;
}

}  // namespace velmoran::core::log_export
