/*
 * Pairs the Chinese form of each message, given first, with its English form. The number in
 * Text<N> is the count of {} places in each form, so a change to one form has to keep the other in
 * step. Callers fill the places with plain strings or with further messages, as the suspension
 * does when it puts the switch-off's failure and a rollback suffix into suspend_failed. The tests
 * compare several English texts word for word, punctuation and spaces included. A helper at the
 * end joins a list of failures with a fixed separator.
 */
#pragma once
// The system proxy's user-visible texts, each once in Chinese and English. A text that exists in
// English only (the words of a tool's or a file step's failure) has the same form in both.
#include <vector>

#include "core/base/message.h"

namespace velmoran::app::sysproxy::texts {

using core::Text;

// What joins several failures into one text.
inline constexpr Text<0> failure_separator{"；", "; "};
// Brings its own leading semicolon, because it is made to follow another failure directly: "X;
// rollback incomplete: Y".
inline constexpr Text<1> rollback_incomplete{"；回滚未完成：{}", "; rollback incomplete: {}"};
// The failure of one network service, and what joins the failures of several.
inline constexpr Text<2> service_failure{"{}: {}", "{}: {}"};
// Stays ASCII in both languages, unlike failure_separator. With service_failure it gives "A: x; B:
// y".
inline constexpr Text<0> service_separator{"; ", "; "};

// Refusals before anything changes.
inline constexpr Text<0> exiting_not_enabled{"应用正在退出，未开启系统代理",
                                             "Application is exiting; system proxy not enabled"};
inline constexpr Text<0> takeover_changed{"接管状态已变化，请重新诊断",
                                          "Takeover state has changed; re-run diagnostics"};
// Unlike settings_changed below, this also sends the user to check who owns the proxy settings.
inline constexpr Text<0> settings_changed_check_owner{
    "代理设置已变化，请检查系统代理归属后重新诊断",
    "Proxy settings changed; check system proxy ownership and diagnose again"};
inline constexpr Text<0> settings_changed{"代理设置已变化，请重新诊断",
                                          "Proxy settings changed; please diagnose again"};
inline constexpr Text<0> auto_discovery_unreadable{"无法读取自动代理发现状态",
                                                   "Failed to read auto proxy discovery state"};
inline constexpr Text<0> endpoints_unreadable{"已开启的系统代理端点无法读取",
                                              "Enabled system proxy endpoints could not be read"};
// The suspension returns this when the service list is empty. It is the same in both languages, so
// it is not interchangeable with the translated text below.
inline constexpr Text<0> no_network_services{"no network services found", "no network services found"};
inline constexpr Text<0> no_services_to_inspect{"未找到可检查的网络服务", "No network services found to inspect"};

// Turning the proxy on, off and back.
inline constexpr Text<2> enable_failed{"开启系统代理失败：{}{}", "Failed to enable system proxy: {}{}"};
inline constexpr Text<2> disable_failed{"关闭系统代理失败：{}{}", "Failed to disable system proxy: {}{}"};
// The two places touch, so the second argument must bring its own punctuation or be empty. After a
// complete rollback it is empty, and the message ends with the first failure.
inline constexpr Text<2> suspend_failed{"暂停系统代理失败：{}{}", "Failed to suspend system proxy: {}{}"};
inline constexpr Text<1> restore_failed{"还原系统代理失败：{}", "Failed to restore system proxy: {}"};
inline constexpr Text<1> list_services_failed{"列举网络服务失败：{}", "Failed to list network services: {}"};
inline constexpr Text<2> bypass_update_failed{"更新系统代理绕过列表失败：{}{}",
                                              "Failed to update system proxy bypass list: {}{}"};
// Here the first place takes the whole earlier failure and the rollback's failure follows it, so
// the text supplies the semicolon itself.
inline constexpr Text<2> bypass_rollback_failed{"{}；回滚系统代理绕过列表失败：{}",
                                                "{}; failed to roll back system proxy bypass list: {}"};
// Keeps the "name: words" shape of service_failure, with an ASCII colon in the Chinese form too.
inline constexpr Text<1> restore_mismatch{"{}: 系统代理恢复结果与快照不一致",
                                          "{}: system proxy restore did not match saved snapshot"};

// The engine under the proxy.
inline constexpr Text<0> core_not_running{"内核未运行，无法开启系统代理",
                                          "Core is not running; cannot enable system proxy"};
inline constexpr Text<0> core_stopped_restored{"内核已停止，系统代理已恢复", "Core stopped; system proxy restored"};
// Counterpart of core_stopped_restored: the core stopped in both cases, but here the restore
// failed and its reason fills the place.
inline constexpr Text<1> core_stopped_restore_failed{"内核已停止，代理恢复失败：{}",
                                                     "Core stopped; failed to restore proxy: {}"};
inline constexpr Text<0> stopped_during_authorization{
    "管理员授权期间内核已停止，系统代理已恢复",
    "Core stopped during administrator authorization; system proxy restored"};
// The same success and failure pair, for a core that stopped while the authorization was pending.
inline constexpr Text<1> stopped_during_authorization_restore_failed{
    "管理员授权期间内核已停止，系统代理恢复失败：{}",
    "Core stopped during administrator authorization; failed to restore system proxy: {}"};

// The recovery journals.
inline constexpr Text<1> journal_cleanup_failed{"清理系统代理恢复日志失败：{}",
                                                "Failed to clean up system proxy recovery journal: {}"};
// Close to journal_cleanup_failed but worded and punctuated differently, so swapping the two
// changes what the user reads.
inline constexpr Text<1> recovery_journal_cleanup_failed{"清理恢复日志失败: {}",
                                                         "Failed to clean up recovery journal: {}"};
inline constexpr Text<1> journal_restore_failed{"恢复代理日志失败: {}", "Failed to restore recovery journal: {}"};
inline constexpr Text<1> journal_dir_failed{"创建代理恢复目录失败: {}",
                                            "Failed to create proxy recovery directory: {}"};
inline constexpr Text<1> journal_serialize_failed{"序列化代理恢复日志失败: {}",
                                                  "Failed to serialize proxy recovery journal: {}"};
inline constexpr Text<1> journal_write_failed{"写入代理恢复日志失败: {}", "Failed to write proxy recovery journal: {}"};
// Says that the settings were left intact, so it fits only a path that returns before changing any
// of them.
inline constexpr Text<0> journal_unreadable{
    "系统代理恢复日志无法读取，未覆盖现有代理设置",
    "System proxy recovery journal could not be read; existing proxy settings left intact"};
inline constexpr Text<0> journal_names_no_port{
    "系统代理恢复日志未记录内核端口，未改动代理设置",
    "The system proxy recovery journal names no core port; proxy settings left as they are"};
inline constexpr Text<0> journal_exists_for_tun{
    "系统代理恢复日志已存在，无法接管 TUN 暂停的代理",
    "System proxy recovery journal already exists; cannot take over proxy suspended by TUN"};
// The suspension uses this when the file itself cannot be read, except when it is simply absent.
// Bytes that were read but do not parse give read_tun_journal_failed instead.
inline constexpr Text<1> tun_journal_unreadable{"读取 TUN 代理恢复日志失败：{}",
                                                "Failed to read TUN proxy recovery journal: {}"};
inline constexpr Text<1> tun_journal_save_failed{"保存 TUN 代理恢复日志失败：{}",
                                                 "Failed to save TUN proxy recovery journal: {}"};
inline constexpr Text<1> tun_journal_cleanup_failed{"清理 TUN 代理恢复日志失败：{}",
                                                    "Failed to clean up TUN proxy recovery journal: {}"};
inline constexpr Text<0> tun_journal_missing_snapshot{
    "TUN 代理恢复日志缺少原始系统代理快照", "TUN proxy recovery journal is missing the original system proxy snapshot"};
inline constexpr Text<0> tun_recovery_journal_missing_snapshot{
    "TUN 恢复日志缺少原系统代理快照", "TUN recovery journal is missing the original system proxy snapshot"};
inline constexpr Text<1> snapshot_parse_failed{"解析原始系统代理快照失败：{}",
                                               "Failed to parse original system proxy snapshot: {}"};
inline constexpr Text<1> read_tun_journal_failed{"read TUN proxy journal: {}", "read TUN proxy journal: {}"};
// The suspension reports a failed write of its record with this one, not with
// tun_journal_save_failed. No proxy has been switched off at that point.
inline constexpr Text<1> save_tun_journal_failed{"save TUN proxy journal: {}", "save TUN proxy journal: {}"};
// Followed by the file step's own words, as in "remove TUN proxy journal: Input/output error (os
// error 5)".
inline constexpr Text<1> remove_tun_journal_failed{"remove TUN proxy journal: {}", "remove TUN proxy journal: {}"};
inline constexpr Text<1> put_back_journal_failed{"restore system proxy journal: {}",
                                                 "restore system proxy journal: {}"};
inline constexpr Text<1> snapshot_read_failed{"读取原系统代理快照失败：{}",
                                              "Failed to read original system proxy snapshot: {}"};

// The retry of a failed recovery from its notice.
inline constexpr Text<0> retry_not_supported{"该通知不支持重试系统代理恢复",
                                             "This notification does not support retrying system proxy recovery"};
inline constexpr Text<0> retry_notice_gone{"系统代理恢复通知已失效",
                                           "System proxy recovery notification is no longer active"};
inline constexpr Text<0> retry_tun_active{"TUN 正在使用，请先关闭 TUN 再恢复系统代理",
                                          "TUN is active; turn off TUN before restoring system proxy"};
// Asks only for patience, while the texts around it name something the user must turn off first.
inline constexpr Text<0> retry_core_starting{"内核正在启动，请稍后重试", "Core is starting; try again shortly"};
inline constexpr Text<0> retry_proxy_in_use{
    "系统代理正在使用，请先关闭系统代理再恢复 TUN 前的设置",
    "System proxy is currently in use; disable it before restoring pre-TUN settings"};

// The networksetup queries and the privileged restore script.
inline constexpr Text<1> run_networksetup_failed{"run networksetup: {}", "run networksetup: {}"};
// The first place takes the option and the service, the second the reason: "networksetup
// -getsocksfirewallproxy B: ...".
inline constexpr Text<2> networksetup_failed{"networksetup {}: {}", "networksetup {}: {}"};
// The English form has no subject, so it needs a lead-in such as the one networksetup_failed
// gives.
inline constexpr Text<1> query_timed_out{"{} 秒内未结束，已被终止", "did not finish within {} s and was stopped"};
// Has no place for the number, which has to be appended after it. The lower-case "exit status: 2"
// in the suspension test is a different wording.
inline constexpr Text<0> exit_status{"退出状态：", "Exit status: "};
inline constexpr Text<0> script_timed_out{
    "后台系统代理恢复超时，请手动重新开启系统代理",
    "Background system proxy recovery timed out; re-enable system proxy manually"};
inline constexpr Text<1> script_start_failed{"后台系统代理恢复失败：{}", "Background system proxy recovery failed: {}"};
// The space between the places remains when the second is empty, so "exit status: 2" with no
// further output ends in a space.
inline constexpr Text<2> script_failed{"请手动重新开启系统代理以授权恢复：{} {}",
                                       "Re-enable system proxy manually to authorize recovery: {} {}"};

// The failures joined by "；" in both languages (the switch-off and the exit's restore have always
// joined theirs so, whatever the language).
inline core::Message joined_by_wide_semicolon(std::vector<core::Message> items) {
  std::vector<core::Message> pieces;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Added only between items: three failures give five pieces, one gives itself and none gives
    // an empty list. The verbatim bytes are the same in every language, whereas failure_separator
    // would turn into "; " in English.
    if (i > 0) pieces.push_back(core::Message::verbatim("\xEF\xBC\x9B"));
    pieces.push_back(std::move(items[i]));
  }
  // The separators are already among the pieces, so the list must add none of its own. The
  // failures stay messages here and are not flattened to strings.
  return core::Message::list(std::move(pieces), core::kNoSeparator);
}

}  // namespace velmoran::app::sysproxy::texts
