#pragma once
// The data directory's user-visible texts, each once in Chinese and English. Texts that exist in
// English only are written where they are made.
#include "core/base/message.h"

namespace velmoran::app::data::texts {

using core::Text;

// The instance lock.
inline constexpr Text<0> instance_running_or_starting{"另一个 Velmoran 实例正在运行或启动",
                                                      "Another Velmoran instance is already running or starting"};
inline constexpr Text<1> instance_running{"另一个 Velmoran 实例正在运行 (pid {})，退出它后再启动",
                                          "Another Velmoran instance is running (pid {}); exit it before launching"};

}  // namespace velmoran::app::data::texts
