#pragma once
// The texts of the route-rule builder, each once in Chinese and English. The other refusals of
// the user and process rules exist in English only.
#include "core/base/message.h"

namespace velmoran::core::rules::texts {

inline constexpr Text<0> invalid_rule_target{"规则目标无效", "Invalid rule target"};
inline constexpr Text<0> missing_outbounds{"缺少 outbounds", "Missing outbounds"};
// A configuration whose `rules` is not a list gets no rules put in front of it.
inline constexpr Text<0> rules_not_a_list{"rules 必须为列表", "rules must be a list"};
inline constexpr Text<0> outbounds_not_a_list{"outbounds 必须为列表", "outbounds must be a list"};

}  // namespace velmoran::core::rules::texts
