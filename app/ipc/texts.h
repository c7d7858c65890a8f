#pragma once
// The command table's user-visible texts, each once in Chinese and English. Texts that exist in
// English only are written where they are made.
#include "core/base/message.h"

namespace velmoran::app::ipc::texts {

using core::Text;

inline constexpr Text<1> not_available{"命令 {} 暂不可用", "Command {} is not available yet"};

}  // namespace velmoran::app::ipc::texts
