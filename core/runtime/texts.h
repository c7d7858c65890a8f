#pragma once
// The texts of the runtime settings, each once in Chinese and English.
#include "core/base/message.h"

namespace velmoran::core::runtime::texts {

inline constexpr Text<1> invalid_singbox_json{"sing-box 配置 JSON 无效：{}", "Invalid sing-box config JSON: {}"};
inline constexpr Text<0> singbox_not_an_object{"sing-box 配置必须是 JSON 对象",
                                               "sing-box config must be a JSON object"};

}  // namespace velmoran::core::runtime::texts
