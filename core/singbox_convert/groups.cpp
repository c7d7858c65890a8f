#include "core/singbox_convert/groups.h"

#include <fmt/format.h>

#include "core/text/unicode.h"

namespace velmoran::core::singbox {

namespace {

constexpr std::int64_t kMaxIntervalSeconds = 9223372036;

struct Reason {
  std::string_view en;
  std::string_view zh;
};

ConvertError refuse_field(const ClashGroup& g, std::string_view field, std::string_view value, Reason reason,
                          bool english) {
  return ConvertError::no_equivalent(
      english ? fmt::format("Policy group \"{}\" field `{} = {}` has no sing-box equivalent ({}); keep using "
                            "mihomo or edit the profile",
                            g.name, field, value, reason.en)
              : fmt::format("策略组「{}」字段 {} = {}：sing-box 无等价表达（{}）；请继续使用 mihomo 或修改源配置", g.name,
                            field, value, reason.zh));
}

// Whether an undeclared key holds a value that keeps the group's meaning in sing-box; keys not
// listed here do not change what the group selects.
bool extra_allowed(std::string_view key, const Json& v) {
  const bool empty_text = v.is_string() && v.get_ref<const std::string&>().empty();
  if (key == "empty-fallback") return empty_text || (v.is_string() && v.get_ref<const std::string&>() == "COMPATIBLE");
  if (key == "exclude-filter" || key == "exclude-type") return empty_text;
  if (key == "include-all-providers") return (v.is_boolean() && !v.get<bool>()) || is_integer_zero(v);
  if (key == "max-failed-times" || key == "timeout") return is_integer_zero(v);
  return true;
}

Reason extra_reason(std::string_view key) {
  if (key == "empty-fallback")
    return {"sing-box policy groups have no empty-fallback field", "sing-box 策略组无空组回退字段"};
  if (key == "exclude-filter" || key == "exclude-type")
    return {"converter cannot preserve member exclusion filters", "转换器无法保留成员排除规则"};
  if (key == "include-all-providers") return {"converter cannot expand proxy providers", "转换器无法展开节点提供者"};
  if (key == "max-failed-times")
    return {"sing-box policy groups have no max-failed-times field", "sing-box 策略组无失败次数触发重测字段"};
  return {"sing-box policy groups have no per-group test timeout field", "sing-box 策略组无逐组测速超时字段"};
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::expected<Json, ConvertError> selector(const ClashGroup& g, const std::vector<std::string>& members, bool english) {
  constexpr Reason kNoHealthCheck{"sing-box selector has no health-check fields", "sing-box selector 无健康检查字段"};
  if (g.url && !g.url->empty() && *g.url != kDefaultHealthCheckUrl)
    return std::unexpected(refuse_field(g, "url", *g.url, kNoHealthCheck, english));
  if (g.interval && !is_integer_zero(*g.interval))
    return std::unexpected(refuse_field(g, "interval", compact_json(*g.interval), kNoHealthCheck, english));

  std::string chosen = members.front();
  if (g.default_selected) {
    const Json& d = *g.default_selected;
    if (!d.is_string()) {
      const std::string v = compact_json(d);
      return std::unexpected(ConvertError::invalid(
          english ? fmt::format("Policy group \"{}\" has invalid default-selected={}: must be a member name", g.name, v)
                  : fmt::format("策略组「{}」的 default-selected={} 非法：必须是成员名称", g.name, v)));
    }
    for (const auto& m : members) {
      if (m == d.get_ref<const std::string&>()) {
        chosen = m;
        break;
      }
    }
  }
  return Json{{"type", "selector"}, {"tag", g.name}, {"outbounds", members}, {"default", chosen}};
}

std::expected<Json, ConvertError> urltest(const ClashGroup& g, const std::vector<std::string>& members, bool english) {
  auto coerced = [&](std::string_view en_usage, std::string_view zh_usage) {
    return ConvertError::no_equivalent(
        english ? fmt::format("Policy group \"{}\" uses {}, which sing-box {} coerces to 50ms; keep using mihomo or set "
                              "an explicit positive tolerance (1..65535ms)",
                              g.name, en_usage, kSingboxVersion)
                : fmt::format("策略组「{}」的 {}：sing-box {} 会改用 50ms，无法等价保留零容差；请继续使用 mihomo，"
                              "或在源配置中显式设置 1..65535ms 的正 tolerance",
                              g.name, zh_usage, kSingboxVersion));
  };
  if (!g.tolerance)
    return std::unexpected(coerced("unset tolerance (mihomo defaults to 0ms)", "tolerance 未配置（mihomo 默认 0ms）"));
  const auto tolerance = json_int(*g.tolerance);
  if (tolerance == 0) return std::unexpected(coerced("tolerance=0", "tolerance=0"));
  if (!tolerance || *tolerance < 0 || *tolerance > 65535) {
    const std::string v = compact_json(*g.tolerance);
    return std::unexpected(ConvertError::invalid(
        english ? fmt::format("Policy group \"{}\" has invalid tolerance={}: must be an integer in 0..65535 ms", g.name, v)
                : fmt::format("策略组「{}」的 tolerance={} 非法：必须是 0..65535 的整数（毫秒）", g.name, v)));
  }

  std::int64_t interval = 300;
  if (g.interval) {
    const auto n = json_int(*g.interval);
    if (!n || *n < 0 || *n > kMaxIntervalSeconds) {
      const std::string v = compact_json(*g.interval);
      return std::unexpected(ConvertError::invalid(
          english ? fmt::format("Policy group \"{}\" has invalid interval={}: must be an integer in 0..{} seconds", g.name,
                                v, kMaxIntervalSeconds)
                  : fmt::format("策略组「{}」的 interval={} 非法：必须是 0..{} 的整数（秒）", g.name, v,
                                kMaxIntervalSeconds)));
    }
    if (*n != 0) interval = *n;
  }

  const std::string interval_text = fmt::format("{}s", interval);
  Json out = {{"type", "urltest"},
              {"tag", g.name},
              {"outbounds", members},
              {"url", g.url && !g.url->empty() ? *g.url : std::string(kDefaultHealthCheckUrl)},
              {"interval", interval_text},
              {"tolerance", *tolerance}};
  if (interval > 1800) out["idle_timeout"] = interval_text;
  return out;
}

}  // namespace

std::expected<Json, ConvertError> convert_clash_group(const ClashGroup& g, const std::vector<std::string>& node_names_sorted,
                                                      const NameSet& known, bool english) {
  auto refuse = [&](std::string_view field, std::string_view value, Reason reason) {
    return std::unexpected(refuse_field(g, field, value, reason, english));
  };

  if (!g.use.empty())
    return refuse("use", join(g.use, ","),
                  {"proxy providers are outside the conversion model; member set cannot be expanded equivalently",
                   "节点提供者不在转换模型内，成员集合无法等价展开"});
  if (g.include_all)
    return refuse("include-all", "true",
                  {"member list includes provider proxies that cannot be expanded equivalently",
                   "成员来源含提供者节点，转换器无法等价展开"});
  if (g.include_all_proxies && g.filter && !g.filter->empty())
    return refuse("filter", *g.filter, {"member filter rules are outside the conversion model", "成员过滤规则不在转换模型内"});
  if (g.disable_udp == true)
    return refuse("disable-udp", "true", {"sing-box policy groups have no per-group UDP toggle", "sing-box 策略组无逐组 UDP 开关"});
  if (g.expected_status) {
    const Json& s = *g.expected_status;
    const bool any_status = s.is_string() && (text::trim(s.get_ref<const std::string&>()).empty() ||
                                              text::trim(s.get_ref<const std::string&>()) == "*");
    if (!any_status)
      return refuse("expected-status", compact_json(s),
                    {"sing-box urltest has no expected-status health check field", "sing-box urltest 无健康状态码判定字段"});
  }
  if (g.lazy == false)
    return refuse("lazy", "false", {"sing-box urltest has no lazy probing toggle", "sing-box urltest 无按需测速开关"});
  for (auto it = g.extra.begin(); it != g.extra.end(); ++it) {
    if (it.value().is_null() || extra_allowed(it.key(), it.value())) continue;
    return refuse(it.key(), compact_json(it.value()), extra_reason(it.key()));
  }

  std::vector<std::string> members = g.proxies;
  if (g.include_all_proxies) members.insert(members.end(), node_names_sorted.begin(), node_names_sorted.end());
  if (members.empty()) {
    if (g.include_all_proxies)
      return refuse("include-all-proxies", "true",
                    {"mihomo falls back on empty groups when no proxies are declared", "没有已声明节点时 mihomo 使用空组回退"});
    return std::unexpected(ConvertError::invalid(english ? fmt::format("Policy group \"{}\" has no members", g.name)
                                                         : fmt::format("策略组「{}」没有成员", g.name)));
  }
  for (const auto& m : members) {
    if (!known.contains(m))
      return std::unexpected(ConvertError::invalid(
          english ? fmt::format("Policy group \"{}\" references unknown member \"{}\"", g.name, m)
                  : fmt::format("策略组「{}」引用了不存在的成员「{}」", g.name, m)));
  }

  if (g.type == "select") return selector(g, members, english);
  if (g.type == "url-test") return urltest(g, members, english);
  if (g.type == "fallback" || g.type == "load-balance")
    return std::unexpected(ConvertError::no_equivalent(
        english ? fmt::format("Policy group \"{}\" type `{}` has no sing-box equivalent; fallback would drop automatic "
                              "selection semantics — keep using mihomo or update the profile",
                              g.name, g.type)
                : fmt::format("策略组「{}」类型 {}：sing-box 无等价转换，降级会失去自动选路语义；请继续使用 mihomo 或修改源配置",
                              g.name, g.type)));
  return std::unexpected(ConvertError::unsupported_proxy_type(english ? fmt::format("group type {}", g.type)
                                                                      : fmt::format("组类型 {}", g.type)));
}

}  // namespace velmoran::core::singbox
