/*
 * Supplies the wording for refused, failed and rolled-back configuration changes as compile-time
 * constants, Chinese first and English second. The template number equals the count of {} places
 * in each language, so an edit that adds or drops a place must change both strings and the number
 * together.
 */
#pragma once
// The configuration change's user-visible texts, each once in Chinese and English.
#include "core/base/message.h"

namespace velmoran::app::state::texts {

using core::Text;

inline constexpr Text<0> preparing_to_exit{"应用正在准备退出，请在退出取消后重试",
                                           "Application is preparing to exit; retry after canceling exit"};
inline constexpr Text<0> tun_change_refused{"TUN 开关不走配置切换",
                                            "TUN switch does not use configuration transactions"};
inline constexpr Text<1> switch_restored{"切换失败，已恢复之前的状态：{}",
                                         "Switch failed; restored previous state: {}"};
// Differs from the plain restored text: the old configuration is back, but its connectivity is
// unconfirmed.
inline constexpr Text<1> switch_outbound_unverified{
    "切换失败：{}；旧配置已恢复，但未能确认原代理出口连通性",
    "Switch failed: {}; previous configuration restored, but original proxy outbound could not be verified"};
// The switch error comes first, then the recovery problems: with problems A and B joined by the
// separator below, the English ends "recovery incomplete: A; B".
inline constexpr Text<2> switch_recovery_incomplete{"切换失败：{}；恢复未完成：{}",
                                                    "Switch failed: {}; recovery incomplete: {}"};
// Reload error first, restart error second; swapped arguments would still read well but blame the
// wrong step.
inline constexpr Text<2> hot_reload_and_restart_failed{"热重载失败：{}；重启失败：{}",
                                                       "Hot reload failed: {}; restart failed: {}"};
inline constexpr Text<0> outbound_check_failed{"新配置未通过默认代理出站检测",
                                               "New configuration failed default proxy outbound check"};
inline constexpr Text<1> restore_core_failed{"恢复之前的内核失败：{}", "Failed to restore previous core: {}"};
inline constexpr Text<0> previous_stop_unconfirmed{
    "无法确认旧内核已停止，保留现场供重试", "Could not confirm previous core stopped; preserving state for retry"};
inline constexpr Text<2> reload_previous_failed{"重新加载之前的配置失败：{}；重启失败：{}",
                                                "Reloading previous config failed: {}; restart failed: {}"};
inline constexpr Text<1> restore_sysproxy_failed{"还原系统代理失败：{}", "Failed to restore system proxy: {}"};
// Between the problems of an incomplete recovery.
inline constexpr Text<0> problem_separator{"；", "; "};

}  // namespace velmoran::app::state::texts
