#pragma once
// The status menu's user-visible texts, each once in Chinese and English. The menu is worded in
// the UI's language (not the message language), so its texts are chosen with `localized_text`.
#include "core/base/message.h"

namespace velmoran::app::tray::texts {

using core::Text;

// Where the status item lives (log lines; English in both languages).
inline constexpr Text<0> already_installed{"Velmoran status menu already installed",
                                           "Velmoran status menu already installed"};
inline constexpr Text<0> no_status_item{"no status item", "no status item"};

// Takeover rows and the status line.
inline constexpr Text<0> proxy_on{"系统代理：已开启", "System Proxy: On"};
inline constexpr Text<0> proxy_off{"系统代理：已关闭", "System Proxy: Off"};
inline constexpr Text<0> tun_off{"TUN 模式：已关闭", "TUN mode: Off"};
inline constexpr Text<0> tun_running{"TUN 模式：运行中", "TUN mode: Running"};
inline constexpr Text<0> tun_core_stopped{"TUN 已开启 · 内核未运行", "TUN enabled · core stopped"};
inline constexpr Text<0> takeover_both{"系统代理 + TUN", "System proxy + TUN"};
inline constexpr Text<0> takeover_proxy{"系统代理", "System proxy"};
inline constexpr Text<0> takeover_none{"未接管", "Not taking over"};

// Modes.
inline constexpr Text<0> modes{"模式", "Mode"};
inline constexpr Text<0> mode_direct{"直连", "Direct"};
inline constexpr Text<0> mode_global{"全局", "Global"};
inline constexpr Text<0> mode_rule{"规则", "Rule"};

// Nodes.
inline constexpr Text<0> nodes_title{"节点选择", "Nodes"};
inline constexpr Text<0> current_caption{"当前", "Current"};
inline constexpr Text<0> test_latency{"延迟测速", "Test latency"};
inline constexpr Text<0> cancel_latency_test{"取消测速", "Cancel latency test"};
inline constexpr Text<0> badge_reviewed{"复核", "review"};
inline constexpr Text<0> badge_skipped{"跳过", "skip"};
inline constexpr Text<0> badge_cancelled{"取消", "cancel"};

// Profiles and actions.
inline constexpr Text<0> profiles{"配置", "Profiles"};
inline constexpr Text<0> update_available{"发现新版本 · 点击前往更新", "New version · click to update"};
inline constexpr Text<0> copy_terminal_proxy{"复制终端代理命令", "Copy terminal proxy command"};
inline constexpr Text<0> open_window{"打开主窗口", "Open Window"};
inline constexpr Text<0> quit{"退出（还原系统代理）", "Quit (restore proxy)"};
inline constexpr Text<0> quit_light{"轻量退出（保留内核与代理）", "Lightweight quit (keep core & proxy)"};

// A switch clicked before the application state it works on is there.
inline constexpr Text<0> state_not_ready{"应用尚未就绪，请稍后重试",
                                         "The application is not ready yet; try again shortly"};

// The copy of the terminal proxy command.
inline constexpr Text<1> clipboard_failed{"剪贴板命令退出状态异常：{}", "Clipboard command exited abnormally: {}"};

}  // namespace velmoran::app::tray::texts
