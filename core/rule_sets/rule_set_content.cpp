/*
 * Turns the text of a rule set into a list of distinct entries, and turns single entries into
 * headless rules that can be written as JSON or YAML. Parsing extracts the raw entries, puts each
 * through the same conversion that callers use for one entry, and keeps the entry's text rather
 * than the converted rule. The first entry that cannot be converted refuses the whole set. No
 * state is kept between calls.
 */
#include "core/rule_sets/rule_set_content.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/rule_sets/texts.h"
#include "core/text/unicode.h"
#include "core/user_rules/ip_text.h"
#include "core/user_rules/policy_names.h"
#include "core/yaml/yaml.h"
#include "core/text/ascii.h"

namespace velmoran::core::rules {

namespace {

using Refusal = std::unexpected<Message>;

// Underscores are accepted although strict host names forbid them. Non-ASCII letters are refused,
// so international names must come in their xn-- form.
bool is_rule_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Stops at the first label the check refuses. Empty pieces are passed on too: "a..b" gives "a", ""
// and "b", and empty text gives one empty label, so a check that refuses empty labels also refuses
// doubled, leading and trailing dots.
template <class F>
bool every_label(std::string_view text, F&& check) {
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    if (!check(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Escaping the dot is enough only because the caller has already validated the domain: letters,
// digits, hyphens and underscores are literal in a regex.
std::string escape_dots(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

// The prefixed forms are tried before the wildcard and the exact name. "+.example.com" becomes the
// suffix "example.com", while ".example.com" becomes "^.+\.example\.com$", which needs something
// before the dot and so does not match example.com itself.
[[nodiscard]] Result<HeadlessRule> convert_domain(std::string_view entry) {
  const std::string copy = text::ascii_lower(entry);
  const std::string_view s = copy;
  if (s.starts_with("+.") && is_valid_rule_domain(s.substr(2)))
    return HeadlessRule{"domain_suffix", copy.substr(2), {}};
  if (s.starts_with(".") && is_valid_rule_domain(s.substr(1)))
    return HeadlessRule{"domain_regex", "^.+\\." + escape_dots(s.substr(1)) + "$", {}};
  // A star must be a whole label: "*.example.com" passes, but "a*.example.com" fails here and
  // again as an exact domain, and is refused.
  if (s.size() < 254 && s.find('*') != std::string_view::npos &&
      every_label(s, [](std::string_view l) { return l == "*" || is_rule_label(l); }))
    return HeadlessRule{"domain_regex", wildcard_to_regex(s), {}};
  if (is_valid_rule_domain(s)) return HeadlessRule{"domain", copy, {}};
  return Refusal(texts::invalid_domain_or_wildcard());
}

std::optional<std::uint16_t> parse_port(std::string_view v) {
  // The upper bound makes the narrowing cast below lossless, and zero is refused separately.
  const auto n = parse_prefix(v, 65535);  // the same digits with an optional "+"
  if (!n || *n == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

[[nodiscard]] Result<HeadlessRule> convert_typed(std::string_view type, std::string_view value) {
  if (value.empty() || value.find(',') != std::string_view::npos || has_control_character(value))
    return Refusal(texts::invalid_rule_value());
  const std::string v(value);
  if (type == "DST-PORT" || type == "SRC-PORT") {
    const auto port = parse_port(value);
    if (!port) return Refusal(texts::invalid_port());
    return HeadlessRule{type == "DST-PORT" ? "port" : "source_port", v, port};
  }
  std::optional<HeadlessRule> out;
  if (type == "DOMAIN" && is_valid_rule_domain(value))
    out = HeadlessRule{"domain", v, {}};
  else if (type == "DOMAIN-SUFFIX" && is_valid_rule_domain(value))
    out = HeadlessRule{"domain_suffix", v, {}};
  else if (type == "DOMAIN-KEYWORD")
    out = HeadlessRule{"domain_keyword", v, {}};
  else if ((type == "IP-CIDR" || type == "IP-CIDR6") && is_valid_rule_cidr(value))
    out = HeadlessRule{"ip_cidr", v, {}};
  else if (type == "SRC-IP-CIDR" && is_valid_rule_cidr(value))
    out = HeadlessRule{"source_ip_cidr", v, {}};
  else if (type == "PROCESS-NAME" && is_valid_label(value))
    out = HeadlessRule{"process_name", v, {}};
  else if (type == "NETWORK" && (value == "tcp" || value == "udp"))
    out = HeadlessRule{"network", v, {}};
  // A known type with an unacceptable value also leaves the rule unset, so it gets the same
  // refusal as an unknown type.
  if (out) return std::move(*out);
  return Refusal(texts::not_convertible());
}

// The raw entries of the text: the `payload` list of a YAML mapping, or the lines of plain text.
[[nodiscard]] Result<std::vector<std::string>> raw_entries(std::string_view text) {
  std::vector<std::string> out;
  // Failing to read as YAML is no error here. Plain lines either fail or read as a scalar, and
  // both cases fall through to the line reader below.
  auto doc = yaml::read(text);
  if (doc) {
    const yaml::Value& top = doc->untagged();
    if (top.is_sequence()) return Refusal(texts::yaml_without_payload());
    if (top.is_mapping()) {
      const yaml::Value* payload = top.find("payload");
      if (!payload || !payload->untagged().is_sequence()) return Refusal(texts::yaml_payload_not_a_list());
      for (const auto& item : payload->untagged().items()) {
        const std::string* s = item.untagged().as_string();
        if (!s) return Refusal(texts::payload_entry_not_text());
        out.push_back(*s);
      }
      return out;
    }
  }
  // The last line needs no newline: its end is the text's size, and the next start lies one past
  // that, which ends the loop. Only whole-line comments are dropped.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text::trim(text.substr(start, end - start));
    if (!line.empty() && !line.starts_with("#") && !line.starts_with("//")) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace

// The value is wrapped in a one-element list, and a port is written as a number: port 443 gives
// {"port":[443]}.
nlohmann::json headless_rule_json(const HeadlessRule& rule) {
  nlohmann::json element = rule.port ? nlohmann::json(*rule.port) : nlohmann::json(rule.value);
  nlohmann::json out = nlohmann::json::object();
  out[rule.key] = nlohmann::json::array({std::move(element)});
  return out;
}

yaml::Value headless_rule_value(const HeadlessRule& rule) {
  yaml::Value element = rule.port ? yaml::Value(*rule.port) : yaml::Value(rule.value);
  yaml::Value list = yaml::Value::sequence();
  list.push_back(std::move(element));
  yaml::Value out = yaml::Value::mapping();
  out.set(rule.key, std::move(list));
  return out;
}

bool is_valid_rule_domain(std::string_view text) {
  return !text.empty() && text.size() <= 253 && every_label(text, is_rule_label);
}

// The prefix length is required, so a bare address is refused. Its upper bound follows the address
// family.
bool is_valid_rule_cidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const auto address = parse_ip_strict(text.substr(0, slash));
  if (!address) return false;
  return parse_prefix(text.substr(slash + 1), std::holds_alternative<Ipv4Bytes>(*address) ? 32 : 128).has_value();
}

// Each star stands for exactly one label: "*.example.com" gives "^[^.]+\.example\.com$", which
// matches a.example.com but not a.b.example.com. Other labels are copied unescaped, so they must
// have been checked beforehand.
std::string wildcard_to_regex(std::string_view entry) {
  std::string out = "^";
  bool first = true;
  every_label(entry, [&](std::string_view label) {
    if (!first) out += "\\.";
    first = false;
    out += label == "*" ? std::string_view("[^.]+") : label;
    return true;
  });
  return out + "$";
}

// Only the classical behavior expects a type before the first comma; the other two imply it.
// Domain entries are not trimmed here, so surrounding spaces make them fail.
[[nodiscard]] Result<HeadlessRule> convert_classical_rule(RuleSetBehavior behavior, std::string_view entry) {
  switch (behavior) {
    case RuleSetBehavior::Domain: return convert_domain(entry);
    case RuleSetBehavior::Ipcidr: return convert_typed("IP-CIDR", text::trim(entry));
    case RuleSetBehavior::Classical: break;
  }
  const std::size_t comma = entry.find(',');
  if (comma == std::string_view::npos) return Refusal(texts::missing_rule_type());
  return convert_typed(text::trim(entry.substr(0, comma)), text::trim(entry.substr(comma + 1)));
}

[[nodiscard]] Result<std::vector<std::string>> parse_rule_set_content(std::string_view text, RuleSetBehavior behavior) {
  if (text.size() > kRuleSetMaxBytes) return Refusal(texts::too_large());
  text = text::trim(text);
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // The second trim removes whitespace that stood behind a byte order mark, which the first could
  // not reach.
  text = text::trim(text);

  auto raw = raw_entries(text);
  if (!raw) return Refusal(std::move(raw.error()));
  // The limit counts raw entries, before duplicates are dropped.
  if (raw->empty() || raw->size() > kRuleSetMaxEntries) return Refusal(texts::entry_count());

  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  seen.reserve(raw->size());
  out.reserve(raw->size());
  for (std::size_t i = 0; i < raw->size(); ++i) {
    const std::string_view entry = text::trim((*raw)[i]);
    // The converted rule is discarded; only success matters. The reported position counts entries
    // from one, so in plain text it can be lower than the line number, because blank and comment
    // lines were skipped.
    if (auto converted = convert_classical_rule(behavior, entry); !converted)
      return Refusal(texts::rule_set_entry(i + 1, std::move(converted.error())));
    // The views point into `raw`, which outlives the set.
    if (seen.insert(entry).second) out.emplace_back(entry);
  }
  return out;
}

}  // namespace velmoran::core::rules
