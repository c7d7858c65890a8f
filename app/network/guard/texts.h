/*
 * Keeps the guard's messages as compile-time constants, so a call site picks a text by name and
 * adds only its arguments. The number in Text<N> equals the count of {} in both languages: 0 for
 * the fixed sentences, 1 or 2 where a cause is filled in. The watchdog calls a constant with those
 * arguments and hands the result to localized, which gives the string it logs or reports.
 */
#pragma once
// The network guard's user-visible texts, each once in Chinese and English.
#include "core/base/message.h"

namespace velmoran::app::guard::texts {

using core::Text;

// The takeover checks and the repair of the system-proxy settings.
inline constexpr Text<0> takeover_changed{"系统代理接管意图已变化", "System proxy takeover state changed"};
inline constexpr Text<0> primary_changed{"主网络服务已变化", "Primary network service changed"};
inline constexpr Text<0> snapshot_unavailable{"系统代理恢复快照不可用，请手动重新开启系统代理",
                                              "System proxy recovery snapshot unavailable; please re-enable system "
                                              "proxy manually"};
inline constexpr Text<0> mismatch_after_write{"后台代理写入后状态不一致",
                                              "System proxy state mismatch after background write"};
// The arguments fill the {} in order, and the second stands after "rollback failed", so the
// rollback's own error goes last.
inline constexpr Text<2> rollback_failed{"{}；回滚失败：{}", "{}; rollback failed: {}"};

// The guard's engine restart.
inline constexpr Text<0> previous_core_alive{"旧内核未退出，已中止重启", "Previous core did not exit; restart aborted"};

// The runtime health watchdog's TUN checks and recoveries.
inline constexpr Text<1> tun_core_not_running{"TUN 内核未运行：{}", "TUN core is not running: {}"};
inline constexpr Text<0> restore_needs_admin{
    "恢复原系统代理需要管理员授权，请手动切换 TUN 开关",
    "Administrator authorization is required to restore the previous system proxy; please toggle the TUN switch "
    "manually"};
inline constexpr Text<0> tun_reauthorize{"TUN 内核需要重新授权，请手动切换 TUN",
                                         "TUN core requires re-authorization; toggle TUN manually"};
inline constexpr Text<0> external_proxy{"检测到外部系统代理，请手动切换 TUN 开关以恢复",
                                        "External system proxy detected; please toggle the TUN switch manually to "
                                        "recover"};
// The argument is the error that kept the proxy state from being read, not a proxy that was found.
inline constexpr Text<1> external_proxy_unknown{
    "检查外部系统代理失败，请手动切换 TUN 开关以恢复：{}",
    "Failed to inspect external system proxy; please toggle the TUN switch manually to recover: {}"};

}  // namespace velmoran::app::guard::texts
