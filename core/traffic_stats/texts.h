#pragma once
// The texts of the traffic statistics, each once in Chinese and English.
#include "core/base/message.h"

namespace velmoran::core::traffic_stats::texts {

inline constexpr Text<0> capacity_exceeded{"统计文件超过容量上限", "Traffic stats file exceeded capacity limit"};
inline constexpr Text<0> history_oversized{
    "统计历史文件超过 64 MiB，已暂停记录并保留原文件；请备份后清除本地统计",
    "Traffic stats history exceeded 64 MiB; recording paused and original file preserved. Back up and clear local "
    "stats"};

}  // namespace velmoran::core::traffic_stats::texts
