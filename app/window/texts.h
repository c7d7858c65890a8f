#pragma once
// The window's menu words, each once in Chinese and English, chosen in the UI's language with
// `localized_text`.
#include "core/base/message.h"

namespace velmoran::app::window::texts {

using core::Text;

inline constexpr Text<0> settings{"设置…", "Settings…"};
inline constexpr Text<0> edit{"编辑", "Edit"};
inline constexpr Text<0> window{"窗口", "Window"};

}  // namespace velmoran::app::window::texts
