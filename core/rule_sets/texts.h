/*
 * Defines message constants that pair a Chinese wording with an English one, Chinese first. They
 * cover the content of a rule set, its injection into a configuration, and its address and
 * download. The number in Text<N> equals the count of {} placeholders in each wording, 0 for a
 * fixed sentence, so a placeholder added to one language must be added to the other and counted.
 * Being inline constexpr, the constants can be included by several source files without duplicate
 * definitions.
 */
#pragma once
// The texts of rule-set refusals, each once in Chinese and English.
#include "core/base/message.h"

namespace velmoran::core::rules::texts {

// The content of one rule set.
inline constexpr Text<0> invalid_domain_or_wildcard{"域名或通配符无效", "Invalid domain or wildcard"};
inline constexpr Text<0> invalid_rule_value{"规则参数为空或包含不支持的附加参数",
                                            "Rule value is empty or contains unsupported extra parameters"};
inline constexpr Text<0> invalid_port{"端口无效", "Invalid port"};
inline constexpr Text<0> not_convertible{
    "规则类型、通配符或匹配参数不能在两个内核间等价转换",
    "Rule type, wildcard, or parameter cannot be converted equivalently across both cores"};
// The bounds are part of the wording, not arguments, so a changed limit has to be edited here in
// both languages.
inline constexpr Text<0> entry_count{"规则集需包含 1–50000 条规则", "Rule set must contain 1–50,000 entries"};
inline constexpr Text<0> yaml_without_payload{"YAML 规则集需要 payload 包装",
                                              "YAML rule sets must be wrapped in `payload`"};
inline constexpr Text<0> yaml_payload_not_a_list{"规则集 YAML 必须包含 payload 列表",
                                                 "Rule-set YAML must contain a payload list"};
inline constexpr Text<0> payload_entry_not_text{"payload 条目必须是字符串", "Payload entries must be strings"};
inline constexpr Text<0> missing_rule_type{"classical 缺少规则类型", "Missing rule type in classical rule set"};
// Fixed wording again: 2 MiB is 2 * 1024 * 1024 = 2097152 bytes.
inline constexpr Text<0> too_large{"规则集超过 2 MiB", "Rule set exceeds 2 MiB"};
// Both languages take the entry first and the reason second: 3 and "Invalid port" read "Rule-set
// entry 3: Invalid port".
inline constexpr Text<2> rule_set_entry{"规则集第 {} 条：{}", "Rule-set entry {}: {}"};

// The injection into an engine configuration.
inline constexpr Text<0> invalid_config_yaml{"配置 YAML 无效", "Invalid config YAML"};
inline constexpr Text<0> invalid_config_json{"配置 JSON 无效", "Invalid config JSON"};
inline constexpr Text<0> config_not_an_object{"配置必须为对象", "Config must be an object"};
inline constexpr Text<0> invalid_or_duplicate_id{"规则集标识无效或重复", "Invalid or duplicate rule-set ID"};
inline constexpr Text<0> no_cached_entries{"启用的规则集没有缓存", "Enabled rule set has no cached entries"};
inline constexpr Text<0> providers_not_an_object{"rule-providers 必须为对象", "rule-providers must be an object"};
inline constexpr Text<0> provider_name_taken{"规则集名称与订阅 provider 冲突",
                                             "Rule-set name conflicts with a profile provider"};
inline constexpr Text<0> encoding_failed{"规则集配置编码失败", "Failed to encode rule-set config"};
inline constexpr Text<0> route_not_an_object{"route 必须为对象", "route must be an object"};
inline constexpr Text<0> route_rule_set_not_a_list{"route.rule_set 必须为列表", "route.rule_set must be a list"};
inline constexpr Text<0> rule_set_tag_taken{"规则集名称与订阅 rule_set 冲突",
                                            "Rule-set name conflicts with a profile rule_set"};
inline constexpr Text<0> route_rules_not_a_list{"route.rules 必须为列表", "route.rules must be a list"};

// The address of a rule set and its download.
inline constexpr Text<0> invalid_url{"规则集 URL 无效", "Invalid rule-set URL"};
// rule_set_url_test.cpp compares this wording and the one before it literally in both languages,
// so an edit here needs the same edit there.
inline constexpr Text<0> url_not_http{"规则集仅支持不含用户凭据的 HTTP(S) URL",
                                      "Rule sets require an HTTP(S) URL without embedded credentials"};
// The argument follows the word HTTP: 404 reads "Rule-set download failed: HTTP 404". The next
// text has no such prefix and leaves the whole reason to its argument.
inline constexpr Text<1> download_http_status{"规则集下载失败：HTTP {}", "Rule-set download failed: HTTP {}"};
inline constexpr Text<1> download_failed{"规则集下载失败：{}", "Rule-set download failed: {}"};
inline constexpr Text<0> read_failed{"规则集读取失败", "Failed to read rule set"};
inline constexpr Text<0> not_utf8{"规则集不是 UTF-8 文本（不支持 MRS/SRS 二进制）",
                                  "Rule set is not UTF-8 text (binary MRS/SRS formats are not supported)"};

}  // namespace velmoran::core::rules::texts
