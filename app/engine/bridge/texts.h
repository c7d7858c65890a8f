#pragma once
// The texts of the controller link, each once in Chinese and English.
#include "core/base/message.h"

namespace velmoran::app::bridge::texts {

using core::Text;

inline constexpr Text<0> core_not_running{"内核未运行", "Core is not running"};

// A controller exchange that failed, in the words of the controller's API: the same in both
// languages (the request's method and path, what the reply lacked). The failure itself, the
// client's or the parser's words, is the last argument.
inline constexpr Text<2> get_failed{"GET {}: {}", "GET {}: {}"};
inline constexpr Text<2> read_failed{"read {}: {}", "read {}: {}"};
inline constexpr Text<2> decode_failed{"decode {}: {}", "decode {}: {}"};
inline constexpr Text<0> close_without_id{"close connection: no connection id", "close connection: no connection id"};
inline constexpr Text<1> close_status{"close connection: HTTP {}", "close connection: HTTP {}"};
inline constexpr Text<1> close_failed{"close connection: {}", "close connection: {}"};
inline constexpr Text<0> malformed_proxies{"malformed /proxies", "malformed /proxies"};
inline constexpr Text<1> malformed_group{"malformed /proxies/{}", "malformed /proxies/{}"};
inline constexpr Text<1> too_many_proxies{"内核列出的代理超过 {} 个，过多无法读取",
                                          "The engine lists more than {} proxies, too many to read"};
inline constexpr Text<1> too_many_group_members{
    "内核的代理组成员合计超过 {} 个，过多无法读取",
    "The engine's groups list more than {} members in all, too many to read"};
inline constexpr Text<2> group_delay_failed{"group delay {}: {}", "group delay {}: {}"};
inline constexpr Text<0> not_a_group_member{"node is not a member of this group", "node is not a member of this group"};
inline constexpr Text<2> select_failed{"select {}: {}", "select {}: {}"};
inline constexpr Text<2> select_status{"select {}: HTTP {}", "select {}: HTTP {}"};
inline constexpr Text<0> no_automatic_selection{"this group does not support restoring automatic selection",
                                                "this group does not support restoring automatic selection"};
inline constexpr Text<1> restore_selection_failed{"restore automatic selection: {}", "restore automatic selection: {}"};

// A delay test's context argument that does not parse, in the words of the argument's decoder.
inline constexpr Text<0> context_missing_revision{"missing field `revision`", "missing field `revision`"};
inline constexpr Text<0> context_missing_pid{"missing field `pid`", "missing field `pid`"};
inline constexpr Text<0> context_not_a_struct{"expected struct NodeDelayContext", "expected struct NodeDelayContext"};
inline constexpr Text<0> context_bad_revision{"invalid value for `revision`, expected u64",
                                              "invalid value for `revision`, expected u64"};
inline constexpr Text<0> context_bad_pid{"invalid value for `pid`, expected u32",
                                         "invalid value for `pid`, expected u32"};

// A selection that failed while the engine restarted: the page matches the "core:restarting:"
// token in front of the failure.
inline constexpr Text<1> core_restarting{"core:restarting: {}", "core:restarting: {}"};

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
