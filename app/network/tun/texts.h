/*
 * Pairs each message's Chinese string with its English one, in that order, as compile-time
 * constants without logic. The template argument equals the number of {} places in each of the two
 * strings, so adding or removing a place means changing both strings and the argument. The places
 * carry no index, so both languages must name the values in the same order.
 */
#pragma once
// The TUN switch's, the takeover status commands' and the coexistence detection's user-visible
// texts, each once in Chinese and English. A text that exists in English only (a controller
// request's failure) has the same form in both.
#include "core/base/message.h"

namespace velmoran::app::tun::texts {

using core::Text;

// Routes.
inline constexpr Text<1> routes_not_started{"检查 TUN 路由失败：{}", "Failed to check TUN routes: {}"};
inline constexpr Text<0> routes_failed{"检查 TUN 路由失败", "Failed to check TUN routes"};
inline constexpr Text<1> another_tunnel{
    "已有其他隧道占用默认路由（{}）。请关闭其他代理或 VPN 的 TUN 模式后重试",
    "Another tunnel owns the default route ({}). Turn off TUN in the other proxy/VPN and retry"};

// The switch.
inline constexpr Text<1> capture_failed{"TUN 接管失败：{}", "TUN capture failed: {}"};
inline constexpr Text<0> stopped_before_routes{"TUN 内核在路由就绪前已停止",
                                               "TUN core stopped before routes became ready"};
// Unlike stopped_before_routes, this one says the core did start. It names utun, the macOS tunnel
// interface, so the wording fits that platform.
inline constexpr Text<0> no_new_route{"TUN 内核已启动，但未检测到新的 utun 路由；请检查内核日志",
                                      "TUN core started, but no new utun route appeared; check core logs"};
// Takes a bare status, so 500 gives "patch tun: HTTP 500"; patch_failed has the same prefix
// without the HTTP word.
inline constexpr Text<1> patch_http_failed{"patch tun: HTTP {}", "patch tun: HTTP {}"};
inline constexpr Text<1> patch_failed{"patch tun: {}", "patch tun: {}"};
inline constexpr Text<0> previous_not_exited{"旧内核未退出，TUN 状态未改变；请重试切换",
                                             "Previous core did not exit; TUN state unchanged; retry toggling"};
// The text opens with its first value, so that value has to be a complete message already, such as
// a filled capture_failed.
inline constexpr Text<2> undo_failed{"{}；恢复原系统代理失败：{}", "{}; failed to restore previous system proxy: {}"};
inline constexpr Text<1> enable_refused{"TUN 未开启，内核保持原样运行：{}",
                                        "TUN was not turned on; the core runs as before: {}"};
inline constexpr Text<1> enable_rolled_back{"TUN 切换失败，已恢复之前的运行状态：{}",
                                            "TUN switch failed; restored previous running state: {}"};
// The switch's failure comes first, the restore's trouble second; enable_rolled_back needs one
// place because its restore went through.
inline constexpr Text<2> enable_rollback_issues{"TUN 切换失败：{}；恢复旧状态时遇到问题：{}",
                                                "TUN switch failed: {}; issues while restoring previous state: {}"};
inline constexpr Text<1> disable_proxy_restored{
    "TUN 已关闭，但普通内核启动失败；已恢复原系统代理：{}",
    "TUN disabled, but regular core failed to start; previous system proxy restored: {}"};
inline constexpr Text<2> disable_restore_failed{
    "TUN 已关闭，但普通内核启动失败：{}；恢复原系统代理失败：{}",
    "TUN disabled, but regular core failed to start: {}; failed to restore system proxy: {}"};

// The cleanup report.
inline constexpr Text<2> both_restores_failed{"系统代理恢复失败：{}；TUN 代理恢复失败：{}",
                                              "System proxy restore failed: {}; TUN proxy restore failed: {}"};

// Status commands.
inline constexpr Text<0> wireguard_unsupported{"当前平台不支持 Linux WireGuard 共存设置",
                                               "Linux WireGuard coexistence is not supported on this platform"};
// The bound is written into both strings: 1024 itself is allowed, 1023 is not, and a check with
// another bound needs new texts.
inline constexpr Text<0> port_too_low{"端口不能小于 1024", "Port must be at least 1024"};

// Coexistence.
inline constexpr Text<1> foreign_tunnel{"接口 {} 正在接管默认路由（其他代理/VPN 的 TUN 已开启）",
                                        "Interface {} owns the default route (another proxy/VPN TUN is active)"};
inline constexpr Text<1> foreign_core{"检测到其他代理的内核进程：{}", "Other proxy core process detected: {}"};
inline constexpr Text<0> tailscale_exit{
    "检测到 Tailscale 出口节点接管默认路由，与 TUN 互斥；请在 Tailscale 关闭出口节点",
    "Tailscale exit node owns the default route and conflicts with TUN; turn off the exit node in Tailscale"};
// The compiler joins the two English literals, and the space ending the first keeps the sentences
// apart.
inline constexpr Text<1> sysproxy_lost{
    "系统代理设置已被清除（可能被其他工具覆盖），内核与端口 {} 仍正常。请在本页重新打开系统代理以恢复接管",
    "System proxy settings were cleared (possibly by another app), while the core and port {} are still running. "
    "Re-enable System Proxy here to resume"};

}  // namespace velmoran::app::tun::texts
