#pragma once
// The texts of the controller link, each once in Chinese and English.
#include "core/base/message.h"

namespace velmoran::app::bridge::texts {

using core::Text;

inline constexpr Text<0> core_not_running{"内核未运行", "Core is not running"};

// Delay tests. The two cancellation texts differ in English (the task checks say "Latency test",
// the budget check around each request "Delay test").
inline constexpr Text<0> latency_test_cancelled{"测速已取消或配置已变化",
                                                "Latency test canceled or configuration changed"};
inline constexpr Text<0> delay_test_cancelled{"测速已取消或配置已变化", "Delay test canceled or configuration changed"};
inline constexpr Text<0> duplicate_or_limit{"节点重复或批次请求数已达上限",
                                            "Duplicate node or batch request limit reached"};
inline constexpr Text<0> permits_busy{"已有测速请求正在结束", "Another latency test request is finishing"};
inline constexpr Text<0> budget_exhausted{"批次总预算已耗尽", "Batch time budget exhausted"};

// A background save of the traffic statistics failed (the details carry the error).
inline constexpr Text<0> stats_save_failed{"流量统计保存失败，将在下次记录时重试",
                                           "Traffic statistics could not be saved; retrying with the next record"};

}  // namespace velmoran::app::bridge::texts
