/*
 * Checks bypass text from two sources: the list a user enters, and a saved service snapshot about
 * to be put back. For the first, validate_proxy_bypass_list trims each entry, puts it through
 * bypass_entry_refusal and then drops duplicates. For the second, snapshot_refusal applies a
 * looser test that refuses values networksetup could misread, and leaves other characters alone.
 * No state is kept between calls.
 */
#include "core/sysproxy/bypass.h"

#include <set>

#include "core/base/quote.h"
#include "core/sysproxy/networksetup_text.h"
#include "core/sysproxy/texts.h"
#include "core/text/unicode.h"
#include "core/text/ascii.h"

namespace velmoran::core::sysproxy {

namespace {

// For comparison alone; the accepted list keeps the user's own spelling.
std::string bypass_key(std::string_view s) { return text::ascii_lower(s); }

bool allowed_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '*':
    case '-':
    case '.':
    case '/':
    case ':':
    case '[':
    case ']':
    case '_': return true;
    default: return false;
  }
}

bool is_local_word(std::string_view s) { return s.size() == 7 && bypass_key(s) == "<local>"; }
// The tool's word for "no bypass list", which would clear the list instead of naming a domain.
bool is_empty_word(std::string_view s) { return s.size() == 5 && bypass_key(s) == "empty"; }

bool has_control_char(std::string_view s) {
  for (char c : s) {
    // Without the cast, a signed char would make a UTF-8 byte such as 0xC3 negative, hence below
    // 0x20 and wrongly a control character.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// A word that networksetup would take as an option, or that carries a line break or NUL into the
// script.
bool unsafe_word(std::string_view s) { return s.starts_with('-') || has_control_char(s); }

}  // namespace

std::optional<Message> bypass_entry_refusal(std::string_view entry) {
  if (entry.size() > kMaxBypassEntryBytes) return texts::bypass_too_long(kMaxBypassEntryBytes, entry);
  // Must come before the character check, because "<" and ">" are not in allowed_char.
  if (is_local_word(entry)) return std::nullopt;
  bool valid = !entry.empty() && !entry.starts_with('-') && !is_empty_word(entry);
  for (char c : entry) valid = valid && allowed_char(c);
  if (!valid) return texts::bypass_invalid(entry);
  return std::nullopt;
}

[[nodiscard]] Result<std::vector<std::string>> validate_proxy_bypass_list(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::set<std::string> keys;
  for (const std::string& raw : texts) {
    const std::string_view entry = text::trim(raw);
    if (entry.empty()) continue;
    if (auto refusal = bypass_entry_refusal(entry)) return std::unexpected(std::move(*refusal));
    const std::string normalized = is_local_word(entry) ? std::string("<local>") : std::string(entry);
    // insert reports false for a key already present, so the first spelling wins: "Corp.Example"
    // then "corp.EXAMPLE" keeps "Corp.Example".
    if (!keys.insert(bypass_key(normalized)).second) continue;
    out.push_back(normalized);
    // Tested after the push, so blanks and duplicates do not count; the 129th distinct entry is
    // refused.
    if (out.size() > kMaxBypassEntries) return std::unexpected(texts::bypass_too_many(kMaxBypassEntries));
  }
  return out;
}

std::optional<Message> snapshot_refusal(std::string_view service, const ServiceSnapshot& saved) {
  if (unsafe_word(service)) return texts::unsafe_service_name(debug_quote(service));
  for (const auto* endpoint : {&saved.web, &saved.secure, &saved.socks}) {
    if (!endpoint->has_value()) continue;
    if (unsafe_word((*endpoint)->host)) return texts::unsafe_proxy_host(debug_quote((*endpoint)->host));
    if ((*endpoint)->port == 0) return texts::zero_proxy_port();
  }
  if (saved.bypass)
    for (std::string_view line : split_lines(*saved.bypass))
      if (unsafe_word(line) || is_empty_word(line)) return texts::bypass_invalid(line);
  return std::nullopt;
}

}  // namespace velmoran::core::sysproxy
