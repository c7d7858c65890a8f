#pragma once
// The store's texts for the user, each once in Chinese and English: the recovery at opening, the
// entry moved out of the snapshot folder's place and the failed save with rollback.
#include "core/base/message.h"

namespace velmoran::core::texts {

inline constexpr Text<0> store_restored_from_snapshot{"主文件不可用，已从快照恢复",
                                                      "Primary file unavailable; restored from a snapshot"};
inline constexpr Text<0> store_started_with_defaults{
    "主文件不可用，无可用快照，已从默认配置启动",
    "Primary file unavailable and no snapshot could be used; started with defaults"};

// An entry that stood where the snapshot folder belongs, moved aside (its new name as argument).
inline constexpr Text<0> snapshot_entry_moved_title{"快照文件夹已修复", "Snapshot folder repaired"};
inline constexpr Text<1> snapshot_entry_moved{
    "数据目录中名为 snapshots 的条目不是文件夹，已改名为 {} 保留，以便正常保存配置",
    "An entry named snapshots in the data folder was not a folder; it was kept as {} so that the "
    "configuration can be saved"};

// A failed save: the head with the save's error, then at most two of the suffixes.
inline constexpr Text<1> save_failed{"保存失败：{}", "Save failed: {}"};
inline constexpr Text<1> rollback_unverified{"；恢复写入未能确认完成：{}",
                                             "; rollback write could not be verified: {}"};
inline constexpr Text<0> disk_unverifiable{"；无法核实磁盘状态，请重新加载后确认",
                                           "; could not verify on-disk state, reload to confirm"};
inline constexpr Text<0> disk_unparseable{"；磁盘配置无法解析，请重新加载后确认状态",
                                          "; on-disk configuration is unreadable, reload to confirm state"};

}  // namespace velmoran::core::texts
