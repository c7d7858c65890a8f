/*
 * Constant message pairs, Chinese first and English second, for fetching a subscription, for
 * importing, editing, removing and activating profiles, and for confirming a deep-link import. The
 * number in Text<N> equals the count of {} slots in each string of the pair, so a slot added to
 * one side must be added to the other and to N. The slots carry no index, so both languages have
 * to name their values in the same order.
 */
#pragma once
// The texts of the profiles subsystem, in Chinese and English. Texts that exist in English only
// carry the same words on both sides.
#include "core/base/message.h"

namespace velmoran::app::profiles::texts {

using core::Text;

// Subscription fetch.
inline constexpr Text<1> fetch_failed{"订阅获取失败：{}", "Subscription fetch failed: {}"};
// Shares its prefix with fetch_failed but puts HTTP before the slot: a status of 404 reads
// "Subscription fetch failed: HTTP 404".
inline constexpr Text<1> fetch_http_status{"订阅获取失败：HTTP {}", "Subscription fetch failed: HTTP {}"};
inline constexpr Text<1> read_body{"read body: {}", "read body: {}"};
inline constexpr Text<0> body_too_big{"response too big for into_string", "response too big for into_string"};

// Import.
inline constexpr Text<0> shared_nodes{"分享节点", "Shared nodes"};
inline constexpr Text<0> subscription_name{"订阅", "Subscription"};
inline constexpr Text<0> local_profile_name{"本地配置", "Local profile"};
inline constexpr Text<1> profile_exists{"profile {} already exists", "profile {} already exists"};
inline constexpr Text<0> singbox_incompatible{
    "当前 sing-box 转换能力无法保留此配置；请使用 mihomo 或移除不支持的功能",
    "Current sing-box converter cannot preserve this profile; switch to mihomo or remove unsupported features"};
inline constexpr Text<0> mihomo_incompatible{
    "配置与当前 mihomo 设置不兼容，未导入；请检查配置和 DNS 设置",
    "Profile is incompatible with current mihomo settings and was not imported; check the profile and DNS settings"};
// The path comes first and the reason second: a.yaml and denied give "Failed to read file a.yaml:
// denied".
inline constexpr Text<2> read_file_failed{"读取文件失败 {}: {}", "Failed to read file {}: {}"};
inline constexpr Text<0> not_a_regular_file{"not a regular file", "not a regular file"};
inline constexpr Text<0> not_utf8{"stream did not contain valid UTF-8", "stream did not contain valid UTF-8"};
// A failure of the file import: the path, then what failed.
inline constexpr Text<2> file_failed{"{}: {}", "{}: {}"};
inline constexpr Text<1> task_failed{"task failed: {}", "task failed: {}"};
inline constexpr Text<0> inspection_failed{"导入检查任务失败", "Import inspection task failed"};

// Edits and status.
inline constexpr Text<0> name_empty{"名称不能为空", "Name cannot be empty"};
inline constexpr Text<0> profile_not_found{"profile not found", "profile not found"};
inline constexpr Text<1> profile_id_not_found{"profile {} not found", "profile {} not found"};
inline constexpr Text<0> update_failed{"Update failed", "Update failed"};
// One text for two cases, a missing profile and a profile without a URL, so the reader cannot tell
// which one occurred.
inline constexpr Text<0> no_subscription_url{"profile not found or has no url", "profile not found or has no url"};
inline constexpr Text<0> changed_while_updating{"The configuration changed while the subscription was updating",
                                                "The configuration changed while the subscription was updating"};

// Removal and activation.
inline constexpr Text<0> switch_target_vanished{"原定切换到的配置已不存在，未删除，请重试",
                                                "The profile to switch to no longer exists; nothing was deleted, "
                                                "please retry"};
inline constexpr Text<0> previous_core_running{"旧内核未退出，已中止删除当前配置",
                                               "Previous core did not exit; profile removal aborted"};
// Reports a partial success: the removal stands and the slot takes the reason the restore failed,
// whereas the two texts above say the removal was not done.
inline constexpr Text<1> removed_but_restore_failed{"配置已删除，但网络代理恢复失败：{}",
                                                    "Profile removed, but restoring network proxy failed: {}"};

// The confirmation of a deep-link import, worded in the UI's language.
inline constexpr Text<0> confirm_title{"Velmoran 导入确认", "Velmoran import confirmation"};
// The 60 seconds are plain words on both sides, not a slot, so a changed time limit has to be
// edited here too. Adjacent literals are joined without a separator, hence the space after the
// English 60.
inline constexpr Text<0> confirm_message{
    "是否从上方来源导入订阅？此操作可能改变流量走向。请在 60 秒内确认。\n可在「设置 → 应用与更新」关闭此确认。",
    "Import a subscription from the source above? This may change how your traffic is routed. Confirm within 60 "
    "seconds.\nYou can turn this off in Settings → Application & updates."};
inline constexpr Text<0> confirm_import{"导入", "Import"};
inline constexpr Text<0> confirm_cancel{"取消", "Cancel"};

}  // namespace velmoran::app::profiles::texts
