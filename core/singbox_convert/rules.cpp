/*
 * Turns the text rules of a Clash profile into sing-box route rules, in order, and stops at the
 * first entry it cannot convert. One pass makes sure that every entry is a string; a second cuts
 * each entry at its commas, checks the target and any extra field before the payload and the type,
 * and builds a JSON object from the condition and the outbound or reject action. A closing MATCH
 * has no condition: it sets the final outbound or adds a bare reject rule. Flags in the result
 * record whether a resolve step or geo rule sets came into use.
 */
#include "core/singbox_convert/rules.h"

#include <optional>

#include <fmt/format.h>

#include "core/singbox_convert/texts.h"
#include "core/text/unicode.h"

namespace velmoran::core::singbox {

namespace {

// The first character must be a letter or digit, so "-cn" fails although '-' is among the extra
// characters. A code of exactly `max` bytes still passes.
bool valid_code(std::string_view code, std::size_t max, std::string_view extra_chars) {
  if (code.empty() || code.size() > max || !is_ascii_alnum(code.front())) return false;
  for (char c : code)
    if (!is_ascii_alnum(c) && extra_chars.find(c) == std::string_view::npos) return false;
  return true;
}

// The sing-box condition key of a Clash rule type.
std::optional<std::string_view> condition_key(std::string_view type) {
  if (type == "DOMAIN") return "domain";
  if (type == "DOMAIN-SUFFIX") return "domain_suffix";
  if (type == "DOMAIN-KEYWORD") return "domain_keyword";
  if (type == "IP-CIDR" || type == "IP-CIDR6") return "ip_cidr";
  if (type == "PROCESS-NAME") return "process_name";
  if (type == "DST-PORT") return "port";
  if (type == "GEOIP" || type == "GEOSITE") return "rule_set";
  // The caller turns this into an unsupported-rule-type error. The comparisons are case-sensitive,
  // so "domain" ends here too.
  return std::nullopt;
}

// A field without its blanks. Its ends are nearly always printable ASCII, which no trimming
// takes away: there the two end bytes settle it.
std::string_view trim_field(std::string_view field) {
  // Bytes from 0x80 up fail this test whether char is signed (negative) or unsigned (above 0x7F),
  // so a field with non-ASCII text at either end goes through the full trim.
  auto printable = [](char c) { return c > ' ' && c < 0x7F; };
  if (!field.empty() && printable(field.front()) && printable(field.back())) return field;
  return text::trim(field);
}

// Splits off the next comma-separated field: nothing when no field is left.
std::optional<std::string_view> next_field(std::string_view& rest, bool& more) {
  // `more` tells an empty last field from no field: after Proxy in `DOMAIN,lan,Proxy,` the rest is
  // empty but `more` is still true, so the trailing comma counts as an extra parameter.
  if (!more) return std::nullopt;
  const auto comma = rest.find(',');
  std::string_view field = rest.substr(0, comma);
  if (comma == std::string_view::npos) {
    more = false;
    rest = {};
  } else {
    rest.remove_prefix(comma + 1);
  }
  return trim_field(field);
}

}  // namespace

bool valid_geoip_code(std::string_view code) { return valid_code(code, 64, "-_"); }
bool valid_geosite_code(std::string_view code) { return valid_code(code, 128, "!-@_"); }

ConvertError rule_entry_error(std::size_t position, Message reason) {
  return ConvertError::parse(texts::rule_entry(position, std::move(reason)));
}

[[nodiscard]] std::expected<ConvertedRules, ConvertError> convert_clash_rules(const std::vector<yaml::Value>& entries,
                                                                              const NameSet& known) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].is_string())
      return std::unexpected(rule_entry_error(i + 1, texts::expected_string_rule(json_kind(as_json(entries[i])))));
  }

  ConvertedRules out;
  // At most one rule per entry, plus the single resolve step.
  out.rules.reserve(entries.size() + 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t n = i + 1;
    auto fail = [&](Message reason) { return std::unexpected(rule_entry_error(n, std::move(reason))); };
    // Dereferenced without a check because the loop above has refused non-strings. The fields are
    // views into this entry.
    std::string_view rest = *entries[i].as_string();
    bool more = true;

    const std::string_view type = *next_field(rest, more);
    if (type.empty()) return fail(texts::missing_rule_type());
    const bool is_match = type == "MATCH";
    std::string_view payload;
    if (!is_match) {
      auto p = next_field(rest, more);
      if (!p) return fail(texts::missing_target());
      payload = *p;
    }
    const auto target = next_field(rest, more);
    if (!target || target->empty()) return fail(texts::missing_target());
    if (*target != "DIRECT" && *target != "REJECT" && !known.contains(*target)) return fail(texts::undefined_target());
    // An IP rule may say that it never resolves a name; nothing else may follow the target.
    const bool ip_rule = type == "IP-CIDR" || type == "IP-CIDR6" || type == "GEOIP";
    bool no_resolve = false;
    if (more) {
      const auto extra = next_field(rest, more);
      // The call above has updated `more`: if it is still true, yet another field follows, as in
      // `DIRECT,no-resolve,x`.
      if (!ip_rule || more || *extra != "no-resolve") return fail(texts::extra_rule_params());
      no_resolve = true;
    }

    const bool reject = *target == "REJECT";
    if (is_match) {
      // This also rules out a second MATCH, since the earlier of the two is not last.
      if (n != entries.size()) return fail(texts::match_not_last());
      if (reject) {
        yaml::Value rule = json_object(1);
        // `final_tag` stays "DIRECT" here, so this rule without a condition has to catch the
        // remaining traffic first.
        put(rule, "action", "reject");
        out.rules.push_back(std::move(rule));
        out.match_reject = true;
      } else {
        out.final_tag = std::string(*target);
      }
      continue;
    }

    if (payload.empty()) return fail(texts::missing_payload());
    const auto key = condition_key(type);
    if (!key) return std::unexpected(ConvertError::unsupported_rule_type(texts::rule_position(n)));
    yaml::Value element;
    if (type == "GEOIP") {
      if (!valid_geoip_code(payload)) return fail(texts::invalid_geoip_payload());
      element = "geoip-" + ascii_lower(payload);
      out.rule_sets = true;
    } else if (type == "GEOSITE") {
      if (!valid_geosite_code(payload)) return fail(texts::invalid_geosite_payload());
      element = "geosite-" + ascii_lower(payload);
      out.rule_sets = true;
    } else if (type == "DST-PORT") {
      const auto port = parse_plain_u64(payload);
      // "80-443" does not parse and 65536 is too large; 0 is accepted.
      if (!port || *port > 65535) return fail(texts::invalid_dst_port());
      element = yaml::Value(*port);
    } else {
      element = yaml::Value(payload);
    }
    // The engine matches a name by its address only once the name has been resolved: an IP rule
    // without no-resolve has a resolve step before it, as the profile's engine would resolve there.
    if (ip_rule && !no_resolve && !out.resolving) {
      yaml::Value resolve = json_object(1);
      put(resolve, "action", "resolve");
      out.rules.push_back(std::move(resolve));
      out.resolving = true;
    }
    yaml::Value condition = yaml::Value::sequence();
    condition.push_back(std::move(element));
    yaml::Value rule = json_object(2);
    put(rule, *key, std::move(condition));
    if (reject)
      put(rule, "action", "reject");
    else
      put(rule, "outbound", *target);
    out.rules.push_back(std::move(rule));
  }
  return out;
}

}  // namespace velmoran::core::singbox
