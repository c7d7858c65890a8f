#pragma once
// The texts of the routing-rule and custom-group commands, each once in Chinese and English. Texts
// that exist in English only carry the same words on both sides.
#include <string>
#include <string_view>

#include "core/base/message.h"

namespace velmoran::app::routing::texts {

using core::Text;

// Rule sets.
inline constexpr Text<0> rule_set_name{"规则集名称需为 1–80 个字符", "Rule-set name must be 1–80 characters"};
inline constexpr Text<0> rule_set_interval{"更新周期需为 300–604800 秒", "Update interval must be 300–604800 seconds"};
inline constexpr Text<0> rule_set_missing{"规则集不存在", "Rule set does not exist"};
inline constexpr Text<0> rule_set_target{"策略目标已失效，请重新选择", "Policy target is invalid; select another"};
inline constexpr Text<0> rule_set_stale{"规则集已变化，已忽略旧请求；请重试",
                                        "Rule set changed; stale request ignored; please retry"};
inline constexpr Text<0> rule_set_duplicate_url{"该规则集 URL 已添加", "This rule-set URL has already been added"};
inline constexpr Text<0> rule_set_too_many{"最多支持 32 个规则集", "At most 32 rule sets are supported"};
inline constexpr Text<0> rule_set_task_failed{"规则集任务异常结束", "Rule-set task terminated unexpectedly"};
inline constexpr Text<0> rule_set_unknown_action{"未知规则集操作", "Unknown rule-set action"};
// The draft argument's reader, in the words of the JSON reader.
inline constexpr Text<1> draft_duplicate_field{"duplicate field `{}`", "duplicate field `{}`"};
inline constexpr Text<1> draft_missing_field{"missing field `{}`", "missing field `{}`"};

// User rules and process rules.
inline constexpr Text<0> too_many_user_rules{"At most 512 user rules", "At most 512 user rules"};
inline constexpr Text<0> invalid_rule_identity{"Invalid rule identity or target", "Invalid rule identity or target"};
inline constexpr Text<0> duplicate_user_rule{"Duplicate user rule", "Duplicate user rule"};
inline constexpr Text<0> rule_not_found{"rule not found", "rule not found"};
// Shown in these words whatever the language: they hold both languages, or only the Chinese.
inline constexpr std::string_view kRulesChanged = "Rules changed; reload before saving / 规则已变化，请刷新后重试";
inline constexpr std::string_view kPolicyUnavailable = "Policy unavailable / 策略已失效";
inline constexpr std::string_view kProcessLabel = "进程名需为 1–128 个字符，不能包含逗号或控制字符";
inline constexpr std::string_view kTargetEmpty = "策略目标不能为空";
inline constexpr std::string_view kTargetGone = "所选策略目标已失效，请刷新后重新选择";
inline core::Message same_words(std::string_view words) { return core::Message::verbatim(std::string(words)); }

}  // namespace velmoran::app::routing::texts
