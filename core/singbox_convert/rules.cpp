#include "core/singbox_convert/rules.h"

#include <optional>

#include <fmt/format.h>

#include "core/text/unicode.h"

namespace velmoran::core::singbox {

namespace {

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
  return std::nullopt;
}

// Splits off the next comma-separated field: nothing when no field is left.
std::optional<std::string_view> next_field(std::string_view& rest, bool& more) {
  if (!more) return std::nullopt;
  const auto comma = rest.find(',');
  std::string_view field = rest.substr(0, comma);
  if (comma == std::string_view::npos) {
    more = false;
    rest = {};
  } else {
    rest.remove_prefix(comma + 1);
  }
  return text::trim(field);
}

struct Reasons {
  bool english;
  std::string missing_type() const { return pick(english, "missing rule type", "缺少规则类型"); }
  std::string missing_target() const { return pick(english, "missing target outbound", "缺少目标出站"); }
  std::string undefined_target() const { return pick(english, "target outbound is not defined", "目标出站未定义"); }
  std::string extra_params() const {
    return pick(english, "contains unsupported extra parameters (such as no-resolve)",
                "包含当前无法等价转换的额外参数（例如 no-resolve）");
  }
  std::string match_not_last() const {
    return pick(english, "MATCH must appear only once and at the end", "MATCH 必须位于最后，且只能出现一次");
  }
  std::string missing_payload() const { return pick(english, "missing rule payload", "缺少匹配参数"); }
};

}  // namespace

bool valid_geoip_code(std::string_view code) { return valid_code(code, 64, "-_"); }
bool valid_geosite_code(std::string_view code) { return valid_code(code, 128, "!-@_"); }

ConvertError rule_entry_error(std::size_t position, std::string_view reason, bool english) {
  return ConvertError::parse(english ? fmt::format("rules entry {}: {}", position, reason)
                                     : fmt::format("rules 第 {} 条：{}", position, reason));
}

std::expected<ConvertedRules, ConvertError> convert_clash_rules(const std::vector<Json>& entries, const NameSet& known,
                                                                bool english) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].is_string()) {
      const auto kind = json_kind(entries[i]);
      return std::unexpected(rule_entry_error(
          i + 1,
          english ? fmt::format("expected string rule, got {}", kind) : fmt::format("期望字符串规则，实际 {}", kind),
          english));
    }
  }

  const Reasons reasons{english};
  ConvertedRules out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t n = i + 1;
    auto fail = [&](const std::string& reason) { return std::unexpected(rule_entry_error(n, reason, english)); };
    std::string_view rest = entries[i].get_ref<const std::string&>();
    bool more = true;

    const std::string_view type = *next_field(rest, more);
    if (type.empty()) return fail(reasons.missing_type());
    const bool is_match = type == "MATCH";
    std::string_view payload;
    if (!is_match) {
      auto p = next_field(rest, more);
      if (!p) return fail(reasons.missing_target());
      payload = *p;
    }
    const auto target = next_field(rest, more);
    if (!target || target->empty()) return fail(reasons.missing_target());
    if (*target != "DIRECT" && *target != "REJECT" && !known.contains(*target)) return fail(reasons.undefined_target());
    if (more) return fail(reasons.extra_params());

    const bool reject = *target == "REJECT";
    if (is_match) {
      if (n != entries.size()) return fail(reasons.match_not_last());
      if (reject) {
        out.rules.push_back(Json{{"action", "reject"}});
        out.match_reject = true;
      } else {
        out.final_tag = std::string(*target);
      }
      continue;
    }

    if (payload.empty()) return fail(reasons.missing_payload());
    const auto key = condition_key(type);
    if (!key)
      return std::unexpected(ConvertError::unsupported_rule_type(english ? fmt::format("rules entry {}", n)
                                                                         : fmt::format("rules 第 {} 条", n)));
    Json element;
    if (type == "GEOIP") {
      if (!valid_geoip_code(payload))
        return fail(pick(english, "invalid GEOIP payload", "GEOIP 参数无效"));
      element = "geoip-" + ascii_lower(payload);
    } else if (type == "GEOSITE") {
      if (!valid_geosite_code(payload))
        return fail(pick(english, "invalid GEOSITE payload", "GEOSITE 参数无效"));
      element = "geosite-" + ascii_lower(payload);
    } else if (type == "DST-PORT") {
      const auto port = parse_plain_u64(payload);
      if (!port || *port > 65535) return fail(pick(english, "invalid DST-PORT port", "DST-PORT 端口无效"));
      element = *port;
    } else {
      element = std::string(payload);
    }
    Json rule = {{std::string(*key), Json::array({std::move(element)})}};
    if (reject) rule["action"] = "reject";
    else rule["outbound"] = std::string(*target);
    out.rules.push_back(std::move(rule));
  }
  return out;
}

}  // namespace velmoran::core::singbox
