/*
 * Holds the fixed wording of rule-set failures as compile-time constants, Chinese first and
 * English second. `Text<0>` has no `{}` to fill, so the limits are spelled out in the words and
 * must be changed together with the checks they describe.
 */
#pragma once
// The texts of the routing-rule commands, each once in Chinese and English.
#include "core/base/message.h"

namespace velmoran::app::commands::texts {

using core::Text;

// Rule sets.
inline constexpr Text<0> rule_set_name{"规则集名称需为 1–80 个字符", "Rule-set name must be 1–80 characters"};
// 300 seconds are 5 minutes and 604800 seconds are 7 days.
inline constexpr Text<0> rule_set_interval{"更新周期需为 300–604800 秒", "Update interval must be 300–604800 seconds"};
inline constexpr Text<0> rule_set_missing{"规则集不存在", "Rule set does not exist"};
inline constexpr Text<0> rule_set_target{"策略目标已失效，请重新选择", "Policy target is invalid; select another"};
inline constexpr Text<0> rule_set_stale{"规则集已变化，已忽略旧请求；请重试",
                                        "Rule set changed; stale request ignored; please retry"};
inline constexpr Text<0> rule_set_duplicate_url{"该规则集 URL 已添加", "This rule-set URL has already been added"};
inline constexpr Text<0> rule_set_too_many{"最多支持 32 个规则集", "At most 32 rule sets are supported"};
inline constexpr Text<0> rule_set_task_failed{"规则集任务异常结束", "Rule-set task terminated unexpectedly"};
inline constexpr Text<0> rule_set_unknown_action{"未知规则集操作", "Unknown rule-set action"};

}  // namespace velmoran::app::commands::texts
