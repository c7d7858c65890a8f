#pragma once
// The exit flow's and the core guard's user-visible texts, each once in Chinese and English. Texts
// that exist in English only are written where they are made.
#include "core/base/message.h"

namespace velmoran::app::lifecycle::texts {

using core::Text;

// The full exit.
inline constexpr Text<0> exiting_refusal{"应用正在准备退出，请在退出取消后重试",
                                         "Application is preparing to exit; retry after canceling exit"};
inline constexpr Text<0> core_not_stopped{"内核未能停止，已取消退出，请重试",
                                          "Core could not be stopped; exit canceled, please retry"};
inline constexpr Text<1> exit_start_failed{"无法开始退出准备：{}", "Could not start the exit preparation: {}"};

// The exit-time proxy restore.
inline constexpr Text<1> list_services_failed{"列举网络服务失败：{}", "Failed to list network services: {}"};
inline constexpr Text<1> restore_failed{"还原系统代理失败：{}", "Failed to restore system proxy: {}"};
inline constexpr Text<1> journal_cleanup_failed{"清理系统代理恢复日志失败：{}",
                                                "Failed to clean up system proxy recovery journal: {}"};
inline constexpr Text<1> tun_journal_unreadable{"读取 TUN 代理恢复日志失败：{}",
                                                "Failed to read TUN proxy recovery journal: {}"};
inline constexpr Text<0> port_unknown{
    "系统代理恢复日志未记录内核端口，未改动代理设置",
    "The system proxy recovery journal names no core port; proxy settings left as they are"};

// The light quit's system notifications.
inline constexpr Text<0> light_quit_title{"Velmoran 已轻量退出", "Velmoran quit lightly"};
inline constexpr Text<0> light_quit_body{"内核与代理仍在运行，重新打开应用即可恢复管理。",
                                         "Core and proxy keep running. Reopen Velmoran to manage again."};
inline constexpr Text<0> full_quit_title{"Velmoran 已完全退出", "Velmoran quit fully"};
inline constexpr Text<1> full_quit_body{"无法轻量退出（{}），已停止内核并还原系统代理设置。",
                                        "Light quit was not possible ({}); the core was stopped and the system proxy "
                                        "settings restored."};

// The core guard.
inline constexpr Text<0> guard_title{"Velmoran 内核守护", "Velmoran core guard"};
inline constexpr Text<0> guard_restored{
    "保留的内核已停止响应，仍归 Velmoran 的代理设置已按原快照恢复。请重新打开 Velmoran 管理内核。",
    "The retained core stopped responding. Owned proxy settings were restored from the saved snapshot. Reopen "
    "Velmoran to manage the core."};
inline constexpr Text<0> guard_failed{"内核守护注册或恢复失败，请重新打开 Velmoran 并检查系统代理设置。",
                                      "Core guard setup or recovery failed. Reopen Velmoran and check system proxy "
                                      "settings."};
inline constexpr Text<0> auto_discovery_unreadable{"无法读取自动代理发现状态",
                                                   "Failed to read auto proxy discovery state"};
inline constexpr Text<0> endpoints_unreadable{"已开启的系统代理端点无法读取",
                                              "Enabled system proxy endpoints could not be read"};

}  // namespace velmoran::app::lifecycle::texts
