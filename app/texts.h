#pragma once
// The application shell's user-visible texts, each once in Chinese and English. Texts that exist in
// English only are written where they are made.
#include "core/base/message.h"

namespace velmoran::app::texts {

using core::Text;

inline constexpr Text<0> start_failed{"Velmoran 启动失败", "Velmoran failed to start"};

}  // namespace velmoran::app::texts
