#pragma once
// The exit flow's and the core guard's user-visible texts, each once in Chinese and English. Texts
// that exist in English only are written where they are made.
#include "core/base/message.h"

namespace velmoran::app::lifecycle::texts {

using core::Text;

// The full exit.
inline constexpr Text<0> core_not_stopped{"内核未能停止，已取消退出，请重试",
                                          "Core could not be stopped; exit canceled, please retry"};
inline constexpr Text<0> already_exiting{"应用已经在准备退出", "Application is already preparing to exit"};
inline constexpr Text<1> exit_start_failed{"无法开始退出准备：{}", "Could not start the exit preparation: {}"};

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

}  // namespace velmoran::app::lifecycle::texts
