/*
 * Converts one policy group into a sing-box outbound, or explains why it cannot.
 * convert_clash_group first refuses fields that would change meaning, then builds and checks the
 * member list, and only then hands both to the builder for the group's type. The builders test the
 * fields whose effect depends on that type, such as the interval, and write the result. Checks
 * stop at the first failure, so their order decides which message a user sees.
 */
#include "core/singbox_convert/groups.h"

#include <fmt/format.h>

#include "core/singbox_convert/texts.h"
#include "core/text/unicode.h"

namespace velmoran::core::singbox {

namespace {

constexpr std::int64_t kMaxIntervalSeconds = 9223372036;

ConvertError refuse_field(const ClashGroup& g, std::string_view field, std::string_view value, Message reason) {
  return ConvertError::no_equivalent(texts::group_field(g.name, field, value, std::move(reason)));
}

// Whether an undeclared key holds a value that keeps the group's meaning in sing-box; keys not
// listed here do not change what the group selects.
bool extra_allowed(std::string_view key, const Json& v) {
  // The type test has to come first, because get_ref throws when the value is not a string.
  const bool empty_text = v.is_string() && v.get_ref<const std::string&>().empty();
  if (key == "empty-fallback") return empty_text || (v.is_string() && v.get_ref<const std::string&>() == "COMPATIBLE");
  if (key == "exclude-filter" || key == "exclude-type") return empty_text;
  if (key == "include-all-providers") return (v.is_boolean() && !v.get<bool>()) || is_integer_zero(v);
  if (key == "max-failed-times" || key == "timeout") return is_integer_zero(v);
  return true;
}

// The last return serves `timeout`. A key newly refused by extra_allowed needs its own branch
// here, or it is reported with the test-timeout reason.
Message extra_reason(std::string_view key) {
  if (key == "empty-fallback") return texts::no_empty_fallback();
  if (key == "exclude-filter" || key == "exclude-type") return texts::no_exclusion_filters();
  if (key == "include-all-providers") return texts::no_provider_expansion();
  if (key == "max-failed-times") return texts::no_max_failed_times();
  return texts::no_test_timeout();
}

// A health-check setting passes only when it asks for nothing special: no URL, an empty one or the
// default one, and an interval that is absent or 0.
[[nodiscard]] std::expected<yaml::Value, ConvertError> selector(const ClashGroup& g,
                                                                const std::vector<std::string>& members) {
  if (g.url && !g.url->empty() && *g.url != kDefaultHealthCheckUrl)
    return std::unexpected(refuse_field(g, "url", *g.url, texts::no_health_check()));
  if (g.interval && !is_integer_zero(*g.interval))
    return std::unexpected(refuse_field(g, "interval", compact_json(*g.interval), texts::no_health_check()));

  // front() needs a non-empty list, which convert_clash_group ensures before it calls a builder.
  std::string chosen = members.front();
  if (g.default_selected) {
    const Json& d = *g.default_selected;
    if (!d.is_string()) {
      return std::unexpected(ConvertError::invalid(texts::invalid_default_selected(g.name, compact_json(d))));
    }
    // A name that matches no member is not an error: members B, A with `default-selected: Z` keep
    // B.
    for (const auto& m : members) {
      if (m == d.get_ref<const std::string&>()) {
        chosen = m;
        break;
      }
    }
  }
  yaml::Value out = json_object(4);
  put(out, "type", "selector");
  put(out, "tag", g.name);
  put(out, "outbounds", text_array(members));
  put(out, "default", std::move(chosen));
  return out;
}

[[nodiscard]] std::expected<yaml::Value, ConvertError> urltest(const ClashGroup& g,
                                                               const std::vector<std::string>& members) {
  auto coerced = [&](Message usage) {
    return ConvertError::no_equivalent(texts::zero_tolerance(g.name, std::move(usage), kSingboxVersion));
  };
  if (!g.tolerance) return std::unexpected(coerced(texts::unset_tolerance()));
  // json_int may yield no value, and an empty optional does not equal 0. Text such as '50'
  // therefore passes the zero test and is refused below as invalid, not as lacking an equivalent.
  const auto tolerance = json_int(*g.tolerance);
  if (tolerance == 0) return std::unexpected(coerced(Message::verbatim("tolerance=0")));
  if (!tolerance || *tolerance < 0 || *tolerance > 65535)
    return std::unexpected(ConvertError::invalid(texts::invalid_tolerance(g.name, compact_json(*g.tolerance))));

  // An absent interval and an explicit 0 both end up as 300 seconds.
  std::int64_t interval = 300;
  if (g.interval) {
    const auto n = json_int(*g.interval);
    if (!n || *n < 0 || *n > kMaxIntervalSeconds) {
      return std::unexpected(
          ConvertError::invalid(texts::invalid_interval(g.name, compact_json(*g.interval), kMaxIntervalSeconds)));
    }
    if (*n != 0) interval = *n;
  }

  const std::string interval_text = fmt::format("{}s", interval);
  yaml::Value out = json_object(7);
  put(out, "type", "urltest");
  put(out, "tag", g.name);
  put(out, "outbounds", text_array(members));
  put(out, "url", g.url && !g.url->empty() ? *g.url : std::string(kDefaultHealthCheckUrl));
  put(out, "interval", interval_text);
  put(out, "tolerance", *tolerance);
  // The limit itself stays without the key: 1800 writes no idle_timeout, while 3600 writes `3600s`
  // for both keys.
  if (interval > 1800) put(out, "idle_timeout", interval_text);
  return out;
}

}  // namespace

[[nodiscard]] std::expected<yaml::Value, ConvertError> convert_clash_group(
    const ClashGroup& g, const std::vector<std::string>& node_names_sorted, const NameSet& known) {
  auto refuse = [&](std::string_view field, std::string_view value, Message reason) {
    return std::unexpected(refuse_field(g, field, value, std::move(reason)));
  };

  if (!g.use.empty()) return refuse("use", fmt::format("{}", fmt::join(g.use, ",")), texts::providers_outside_model());
  if (g.include_all) return refuse("include-all", "true", texts::include_all_providers());
  // A filter matters only when all nodes are pulled in; beside an explicit member list it is
  // ignored.
  if (g.include_all_proxies && g.filter && !g.filter->empty())
    return refuse("filter", *g.filter, texts::filter_outside_model());
  if (g.disable_udp == true) return refuse("disable-udp", "true", texts::no_group_udp_toggle());
  if (g.expected_status) {
    const Json& s = *g.expected_status;
    // Blank text and `*` put no condition on the status, so they pass; the number 200 is refused.
    const bool any_status = s.is_string() && (text::trim(s.get_ref<const std::string&>()).empty() ||
                                              text::trim(s.get_ref<const std::string&>()) == "*");
    if (!any_status) return refuse("expected-status", compact_json(s), texts::no_expected_status());
  }
  if (g.lazy == false) return refuse("lazy", "false", texts::no_lazy_toggle());
  for (auto it = g.extra.begin(); it != g.extra.end(); ++it) {
    // Null counts as unset for every undeclared key, so it is tested before the rules of the
    // single keys.
    if (it.value().is_null() || extra_allowed(it.key(), it.value())) continue;
    return refuse(it.key(), compact_json(it.value()), extra_reason(it.key()));
  }

  std::vector<std::string> members = g.proxies;
  // Nodes go after the listed proxies and repeats stay: A plus nodes A, B, C gives A, A, B, C. A
  // listed proxy thus remains the first member, which selector takes as default.
  if (g.include_all_proxies) members.insert(members.end(), node_names_sorted.begin(), node_names_sorted.end());
  if (members.empty()) {
    if (g.include_all_proxies) return refuse("include-all-proxies", "true", texts::empty_group_fallback());
    return std::unexpected(ConvertError::invalid(texts::no_members(g.name)));
  }
  // One unknown name refuses the whole group, so the builders below see only names found in
  // `known`.
  for (const auto& m : members) {
    if (!known.contains(m)) return std::unexpected(ConvertError::invalid(texts::unknown_member(g.name, m)));
  }

  // Type names are compared exactly, so `Select` falls through to the unsupported-type error at
  // the end.
  if (g.type == "select") return selector(g, members);
  if (g.type == "url-test") return urltest(g, members);
  if (g.type == "fallback" || g.type == "load-balance")
    return std::unexpected(ConvertError::no_equivalent(texts::no_equivalent_group_type(g.name, g.type)));
  return std::unexpected(ConvertError::unsupported_proxy_type(texts::group_type(g.type)));
}

}  // namespace velmoran::core::singbox
