#pragma once
// The overrides' and the render service's user-visible texts, each once in Chinese and English.
// Texts that exist in English only carry the same words on both sides.
#include "core/base/message.h"

namespace velmoran::app::render::texts {

using core::Text;

inline constexpr Text<1> validation_failed{"{} 个覆写校验失败", "{} override(s) failed validation"};
inline constexpr Text<0> not_validated{
    "未校验：覆写处理预算已用尽；请精简脚本或停用较慢的覆写后重试",
    "Not validated: override processing budget exhausted; reduce scripts or disable slow ones and retry"};
inline constexpr Text<1> override_failed{"覆写执行失败：{}", "Override failed: {}"};
inline constexpr Text<1> unknown_kind{"unknown kind: {}", "unknown kind: {}"};
inline constexpr Text<0> override_not_found{"override not found", "override not found"};
inline constexpr Text<0> profile_not_found{"profile not found", "profile not found"};

}  // namespace velmoran::app::render::texts
