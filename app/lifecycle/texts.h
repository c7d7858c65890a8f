/*
 * Holds constant text pairs, the Chinese form first and the English second, which other code picks
 * by name. The number in an entry's type equals the count of {} marks in each of its two forms, so
 * adding or removing a mark means changing the type and both forms together. The entries are
 * inline constexpr: source files that include this header share one object per text, and nothing
 * is initialised at run time.
 */
#pragma once
// The exit flow's and the core guard's user-visible texts, each once in Chinese and English. Words
// that are the same in both languages (the guard's own checks, an outside tool's failure) are entries
// with the same form twice.
#include "core/base/message.h"

namespace velmoran::app::lifecycle::texts {

using core::Text;

// The full exit.
inline constexpr Text<0> core_not_stopped{"内核未能停止，已取消退出，请重试",
                                          "Core could not be stopped; exit canceled, please retry"};
inline constexpr Text<0> already_exiting{"应用已经在准备退出", "Application is already preparing to exit"};
// The mark stands last, after the colon, so an inserted reason of any length still reads as a
// sentence in both languages.
inline constexpr Text<1> exit_start_failed{"无法开始退出准备：{}", "Could not start the exit preparation: {}"};

// The quit delegate's installation.
inline constexpr Text<0> delegate_off_main_thread{"退出委托必须在主线程安装",
                                                  "The quit delegate must be installed on the main thread"};
inline constexpr Text<0> delegate_not_created{"无法创建 macOS 退出委托", "Could not create the macOS quit delegate"};
inline constexpr Text<0> delegate_already_installed{"macOS 退出委托已安装",
                                                    "The macOS quit delegate is already installed"};
inline constexpr Text<0> application_delegate_missing{"缺少 macOS 应用委托",
                                                      "The macOS application delegate is missing"};

// The light quit's guard preparation.
inline constexpr Text<0> guard_needs_nonempty_snapshot{"guard requires a valid nonempty proxy snapshot",
                                                       "guard requires a valid nonempty proxy snapshot"};
inline constexpr Text<0> invalid_core_descriptor{"invalid core descriptor", "invalid core descriptor"};
inline constexpr Text<0> retained_core_unverified{"cannot verify retained core identity",
                                                  "cannot verify retained core identity"};

// The light quit's system notifications.
inline constexpr Text<0> light_quit_title{"Velmoran 已轻量退出", "Velmoran quit lightly"};
// Promises that core and proxy outlive the application, the opposite of full_quit_body, so it fits
// only when both were left running.
inline constexpr Text<0> light_quit_body{"内核与代理仍在运行，重新打开应用即可恢复管理。",
                                         "Core and proxy keep running. Reopen Velmoran to manage again."};
inline constexpr Text<0> full_quit_title{"Velmoran 已完全退出", "Velmoran quit fully"};
// The reason lands inside parentheses in mid-sentence, so a short phrase without a final stop
// reads best: "invalid core descriptor" gives "Light quit was not possible (invalid core
// descriptor); the core was stopped...". The rest states finished work, so it is true only after
// the stop and the restore.
inline constexpr Text<1> full_quit_body{"无法轻量退出（{}），已停止内核并还原系统代理设置。",
                                        "Light quit was not possible ({}); the core was stopped and the system proxy "
                                        "settings restored."};

// The core guard's session record and launch agent.
inline constexpr Text<0> session_id_not_utf8{"session id is not valid UTF-8", "session id is not valid UTF-8"};
// For a child whose exit was observed: 5 gives "launchctl exited 5". The next entry is for a child
// not seen to exit.
inline constexpr Text<1> launchctl_exited{"launchctl exited {}", "launchctl exited {}"};
inline constexpr Text<0> launchctl_timed_out{"launchctl timed out or could not be observed: the child had not exited",
                                             "launchctl timed out or could not be observed: the child had not exited"};
inline constexpr Text<0> program_path_not_utf8{"non-UTF8 program path", "non-UTF8 program path"};
inline constexpr Text<0> data_path_not_utf8{"non-UTF8 data directory path", "non-UTF8 data directory path"};
inline constexpr Text<0> plist_path_not_utf8{"non-UTF8 plist path", "non-UTF8 plist path"};
// One text for two conditions: an unset HOME and a relative one read alike.
inline constexpr Text<0> home_missing{"HOME is missing or not absolute", "HOME is missing or not absolute"};
inline constexpr Text<1> not_a_regular_file{"{} is not a regular file", "{} is not a regular file"};
inline constexpr Text<1> guard_needs_snapshot{"{}: guard requires a valid snapshot",
                                              "{}: guard requires a valid snapshot"};

// The core guard.
inline constexpr Text<0> guard_title{"Velmoran 内核守护", "Velmoran core guard"};
// Claims a restore only for settings still owned by Velmoran; settings changed by someone else are
// not covered by this wording.
inline constexpr Text<0> guard_restored{
    "保留的内核已停止响应，仍归 Velmoran 的代理设置已按原快照恢复。请重新打开 Velmoran 管理内核。",
    "The retained core stopped responding. Owned proxy settings were restored from the saved snapshot. Reopen "
    "Velmoran to manage the core."};
// Covers both a failed registration and a failed recovery, so it cannot say what state the proxy
// is in and asks the user to check.
inline constexpr Text<0> guard_failed{"内核守护注册或恢复失败，请重新打开 Velmoran 并检查系统代理设置。",
                                      "Core guard setup or recovery failed. Reopen Velmoran and check system proxy "
                                      "settings."};

}  // namespace velmoran::app::lifecycle::texts
