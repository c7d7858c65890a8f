/*
 * Holds constants and no logic: each entry is a core::Text with the Chinese form first and the
 * English second, and its template number is the count of {} slots in either form. Both forms take
 * their values in the same order, so a slot added, dropped or moved in one language must change in
 * the other and at the callers. Some entries are whole messages, while others are pieces made to
 * fill another entry's slot, as the notes about a leftover core do in the mixed port message.
 * Being inline constexpr, each is one object shared by all the sources that include it.
 */
#pragma once
// The engine supervisor's user-visible texts, each once in Chinese and English. Words that are the
// same in both languages (a protocol's, an outside program's vocabulary, a step's name in front of
// an outside failure) are entries with the same form twice.
#include "core/base/message.h"

namespace velmoran::app::engine::texts {

using core::Text;

// The handoff check before a light quit or an update restart.
inline constexpr Text<0> handoff_no_process{"运行中的内核缺少进程信息，无法安全交接",
                                            "Running core is missing process info for safe handoff"};
// An adoption records the controller's port and secret beside the pid, so knowing the process
// alone is not enough to hand an engine over.
inline constexpr Text<0> handoff_no_controller{"内核缺少控制器信息，无法安全交接",
                                               "Core is missing controller info for safe handoff"};
inline constexpr Text<1> handoff_save_failed{"保存内核交接信息失败：{}", "Failed to save core handoff info: {}"};
// Unlike the two missing-information refusals, this one describes a passing state, so it asks for
// a retry.
inline constexpr Text<0> handoff_not_ready{"内核尚未就绪，无法安全交接；请稍后重试更新",
                                           "Core is not ready for safe handoff; retry the update shortly"};

// Stop.
inline constexpr Text<0> stop_unverified{"无法确认内核进程已退出；已保留描述文件以便重试",
                                         "Could not verify core process exit; descriptor preserved for retry"};

// Readiness and exit watch.
inline constexpr Text<1> readiness_timed_out{
    "就绪探针 {}s 未通过，内核无错误输出（详见监测→日志）",
    "Readiness probe timed out after {}s with no core error output (see Activity → Logs)"};
// Covers both a failed start and a timeout, so the slot has to carry the actual cause; the text
// before it does not tell the two apart.
inline constexpr Text<1> start_failed_or_timed_out{"内核启动失败/超时：{}", "Core failed to start or timed out: {}"};
// Has no slot and ends without a full stop, so it can stand in where a core's own error output
// would go: "Core exited unexpectedly (code 1): No core error output (see Activity → Logs)".
inline constexpr Text<0> no_core_error{"内核无错误输出（详见监测→日志）", "No core error output (see Activity → Logs)"};
// The code comes first, then the detail. With 2 and "bad config" it reads "Core exited
// unexpectedly (code 2): bad config".
inline constexpr Text<2> exited_with_code{"内核异常退出（code {}）：{}", "Core exited unexpectedly (code {}): {}"};
// A process ended by a signal has no exit code of its own, hence a separate entry with a single
// slot instead of a made-up code.
inline constexpr Text<1> terminated_by_signal{"内核被信号终止：{}", "Core terminated by signal: {}"};

// Spawn and the geo data.
inline constexpr Text<1> geo_prepare_failed{"GeoIP 数据库准备失败：{}", "Failed to prepare GeoIP database: {}"};
// The Chinese form equals that of all_mirrors_failed, but the English differs, so merging the two
// entries would change what English users read.
inline constexpr Text<1> all_sources_failed{"所有源均失败：{}", "All sources failed: {}"};
// The text puts a full stop right after the second slot, so a reason that ends in its own
// punctuation would show it twice. The English literal is split across lines, and the space at the
// end of each piece keeps the words apart.
inline constexpr Text<2> geo_required_hint{
    "{}: {}。若多次失败：可临时用手机热点完成首次下载，或从其他可用设备复制该文件到 runtime 目录",
    "{}: {}. If downloads keep failing, temporarily use a mobile hotspot for the initial download or copy this file "
    "from another device into the runtime directory"};
inline constexpr Text<1> file_in_use{
    "文件被其他程序占用（可能有残留的内核进程或杀毒软件正在扫描）：{}",
    "File is in use by another program (a leftover core process or antivirus scanner may hold it): {}"};
// The name goes first and the digest detail into the brackets. The download arrived but has the
// wrong content, which sets it apart from an HTTP failure.
inline constexpr Text<2> geo_digest_mismatch{"{}：下载的文件与固定的 SHA-256 不符（{}）",
                                             "{}: downloaded file does not match its pinned SHA-256 ({})"};

// One geo source's failure, after its URL.
inline constexpr Text<1> geo_too_large{"{}: downloaded file is too large", "{}: downloaded file is too large"};
// Used when a server did answer: the second slot is the bare status number, since "HTTP" is
// already in the text, as in "HTTP 404".
inline constexpr Text<2> source_status{"{}: HTTP {}", "{}: HTTP {}"};
inline constexpr Text<1> geo_failed_sanity_check{"{}: downloaded file failed sanity check",
                                                 "{}: downloaded file failed sanity check"};
// The spawn's own steps.
inline constexpr Text<0> no_cached_config{"no config cached for this start chain",
                                          "no config cached for this start chain"};
// Its English form is the same as that of write_config below, which belongs to the hot reload;
// only the Chinese forms differ, so an English message alone does not tell which step failed.
inline constexpr Text<1> spawn_write_config{"write config: {}", "write config: {}"};
inline constexpr Text<1> open_core_log{"open core log: {}", "open core log: {}"};
inline constexpr Text<1> clone_core_log{"clone core log: {}", "clone core log: {}"};
inline constexpr Text<1> spawn_core_failed{"spawn core: {}", "spawn core: {}"};

// The adopted engine's own GET /configs, in the controller's words.
inline constexpr Text<1> configs_body_too_large{"read {}: body too large", "read {}: body too large"};
inline constexpr Text<2> configs_status{"GET {}: HTTP {}", "GET {}: HTTP {}"};
inline constexpr Text<1> configs_invalid_json{"decode {}: invalid JSON", "decode {}: invalid JSON"};

// Start.
inline constexpr Text<0> previous_unverified_abort{"无法确认旧内核已退出，已中止新的启动",
                                                   "Could not verify that the previous core exited; aborted new start"};
inline constexpr Text<0> previous_unconfirmed{"无法确认旧内核已退出，已中止本次启动",
                                              "Could not confirm previous core exited; new start aborted"};
// Promises that the descriptor is still on disk, so it suits only a path that leaves the file in
// place; the process named in the slot is what the user is asked to close.
inline constexpr Text<1> descriptor_preserved{
    "无法确认旧内核进程 {} 已退出；已保留描述文件，请关闭它后重试",
    "Could not verify that previous core process {} exited; descriptor preserved, close it and retry"};
// The slots are the port, the bind error and a note on what was found or done about the holder.
// The note is followed directly by the closing advice, so it must bring its own separator, and an
// empty note still reads well. With 7890, "address in use" and occupied_by filled with 412 and
// "proxy", the English is "Mixed port 7890 cannot bind (address in use). Occupied by pid=412
// (proxy); If this persists, ...".
inline constexpr Text<3> mixed_port_unavailable{
    "混合端口 {} 无法绑定（{}）。{}若问题持续，请更换混合端口或退出占用它的应用",
    "Mixed port {} cannot bind ({}). {}If this persists, change the mixed port or quit the app using it"};
// A piece for the third slot of mixed_port_unavailable. The English ends in a semicolon and a
// space, the Chinese in a full-width semicolon that needs no space; trimming either would run it
// into the advice.
inline constexpr Text<2> cleaned_leftover{"已清理残留内核 pid={}（{}）；", "Cleaned up leftover core pid={} ({}); "};
inline constexpr Text<2> leftover_cleanup_failed{
    "未能清理残留内核 pid={}（{}）（可能取消了管理员授权）；",
    "Failed to clean up leftover core pid={} ({}) (admin authorization may have been canceled); "};
// Names no pid, unlike its neighbours, so it takes no values; it keeps the same closing separator
// because it fills the same slot.
inline constexpr Text<0> cleaned_with_admin{"已用管理员权限清理占用端口的残留内核；",
                                            "Cleaned up leftover core holding the port with admin privileges; "};
// Says who holds the port without claiming that anything was done about it, in contrast to the
// cleanup notes before it.
inline constexpr Text<2> occupied_by{"被 pid={}（{}）占用；", "Occupied by pid={} ({}); "};
inline constexpr Text<1> override_failed{"覆写执行失败：{}", "Override failed: {}"};

// A start that failed, with the kind of its failure ("startFailed", "portConflict", ...).
inline constexpr Text<2> start_failed_with_kind{"{} ({})", "{} ({})"};

// The start's own refusals, in the words of the supervisor's log.
inline constexpr Text<1> stop_it_first{"core is {}, stop it first", "core is {}, stop it first"};
inline constexpr Text<1> binary_not_found{"core binary not found: {}", "core binary not found: {}"};
inline constexpr Text<0> no_controller_port{"no free port for controller", "no free port for controller"};

// Ensure and wait.
inline constexpr Text<1> not_installed_download_first{"内核 {} 未安装，请先在设置页下载",
                                                      "Core {} is not installed; download it in Settings first"};
inline constexpr Text<1> not_installed{"内核「{}」未安装 — 到设置页下载对应内核后再启动",
                                       "Core \"{}\" is not installed; download it in Settings before starting"};
inline constexpr Text<0> switch_aborted{"旧内核未退出，已中止内核切换",
                                        "Previous core did not exit; core switch aborted"};
// Here the core that stays is the TUN one and a regular start is given up; tun_switch_aborted is
// the opposite direction.
inline constexpr Text<0> tun_core_did_not_exit{"TUN 内核未退出，已中止普通内核启动",
                                               "TUN core did not exit; regular core startup aborted"};
inline constexpr Text<0> tun_switch_aborted{"旧内核未退出，已中止 TUN 内核切换",
                                            "Previous core did not exit; TUN core switch aborted"};
// A wait can end in two ways: the core is found stopped, or time runs out while it is still not
// running. The second has its own text, wait_timed_out.
inline constexpr Text<0> core_is_stopped{"内核已停止", "Core is stopped"};
inline constexpr Text<0> wait_timed_out{"等待内核启动超时", "Timed out waiting for core to start"};

// Core commands.
inline constexpr Text<0> core_did_not_exit{"内核未退出，请重试停止", "Core did not exit; retry stopping"};
inline constexpr Text<0> restart_in_progress{"内核正在重启", "Core restart is already in progress"};
inline constexpr Text<0> restart_aborted{"旧内核未退出，已中止重启", "Previous core did not exit; restart aborted"};

// An engine name or a routing mode that is none of the known ones.
inline constexpr Text<1> unknown_engine{"unknown engine: {}", "unknown engine: {}"};
inline constexpr Text<1> unknown_mode{"unknown mode: {}", "unknown mode: {}"};
// The routing mode's change on the running engine, in the controller's words.
inline constexpr Text<1> patch_mode_status{"patch mode: HTTP {}", "patch mode: HTTP {}"};
// Takes a reason in words, while patch_mode_status takes the number of an HTTP answer.
inline constexpr Text<1> patch_mode_failed{"patch mode: {}", "patch mode: {}"};

// The TUN copy.
inline constexpr Text<0> tun_unsupported_name{"不支持的 TUN 内核文件名", "Unsupported TUN core binary filename"};
inline constexpr Text<1> tun_canonicalize_data{"无法解析应用数据目录：{}",
                                               "Failed to canonicalize app data directory: {}"};
inline constexpr Text<0> tun_path_utf8{"TUN 路径包含无效的 UTF-8", "TUN path contains invalid UTF-8"};
inline constexpr Text<0> tun_path_form{"TUN 路径必须是不含控制字符的绝对路径",
                                       "TUN path must be an absolute path without control characters"};
inline constexpr Text<1> tun_inspect_source{"无法检查 TUN 内核源文件：{}",
                                            "Failed to inspect source TUN core binary: {}"};
// A symbolic link is refused even when it points to a regular file, because what it leads to can
// change while the path stays the same.
inline constexpr Text<0> tun_source_not_regular{"TUN 内核源文件必须是普通文件，不能是符号链接",
                                                "Source TUN core must be a regular file, not a symlink"};
inline constexpr Text<1> tun_canonicalize_source{"无法解析 TUN 内核源文件路径：{}",
                                                 "Failed to canonicalize source TUN core binary: {}"};
inline constexpr Text<1> tun_open_for_digest{"无法打开 TUN 内核以校验 SHA-256：{}",
                                             "Failed to open TUN core binary for SHA-256 verification: {}"};
inline constexpr Text<0> tun_not_regular{"TUN 内核必须是非空普通文件",
                                         "TUN core binary must be a non-empty regular file"};
inline constexpr Text<1> tun_digest_failed{"无法计算 TUN 内核 SHA-256：{}", "Failed to compute TUN core SHA-256: {}"};
// An executable the TUN copy does not know: neither a published release nor one the application
// downloaded and verified.
inline constexpr Text<2> tun_not_trusted{
    "TUN 只能使用 Velmoran 下载并校验过的内核；{}（{}）不是，因此不会以管理员权限安装它。请在设置页下载内核后再开启 "
    "TUN",
    "TUN runs only a core that Velmoran downloaded and verified; {} at {} is not one, so it is not installed with "
    "administrator rights. Download the core in Settings, then turn TUN on again"};
// For a failure that has a cause to quote; version_failed is the same message without one, and
// no_version_info means the core was asked but gave nothing back.
inline constexpr Text<1> version_failed_with{"无法读取内核版本：{}", "Failed to read core version: {}"};
inline constexpr Text<0> version_failed{"无法读取内核版本", "Failed to read core version"};
inline constexpr Text<0> no_version_info{"内核未返回版本信息", "Core did not return version info"};
inline constexpr Text<0> missing_file_name{"内核路径缺少文件名", "Core path is missing a filename"};
inline constexpr Text<1> tun_dir_invalid{"TUN 目录的所有者或权限无效：{}",
                                         "TUN directory ownership or permissions are invalid: {}"};
inline constexpr Text<0> tun_target_kind{"授权的 TUN 内核目标不能是符号链接或目录",
                                         "Authorized TUN core target cannot be a symlink or directory"};
// Turning the switch by hand makes the operation a foreground one, where somebody is present to
// answer the administrator prompt.
inline constexpr Text<0> admin_prompt_refused{"后台操作需要管理员授权，请手动操作系统代理或 TUN 开关",
                                              "Background operation requires administrator authorization; toggle "
                                              "system proxy or TUN manually"};
inline constexpr Text<0> invalid_digest{"SHA-256 摘要无效", "Invalid SHA-256 digest"};
inline constexpr Text<1> admin_failed{"管理员授权失败：{}", "Administrator authorization failed: {}"};
// Mode 0750 gives the owner full access, lets the group read and execute, and gives others
// nothing. Of the two capabilities, cap_net_admin allows network configuration and
// cap_net_bind_service allows binding ports below 1024. If the required owner, mode or
// capabilities change, this wording has to change in both languages.
inline constexpr Text<0> tun_copy_verification{
    "授权后校验失败：TUN 内核副本须为 root 所有、权限 0750 且仅有 cap_net_admin,cap_net_bind_service 能力",
    "verification failed after authorization: the TUN copy must be root-owned, mode 0750, with exactly the "
    "capabilities cap_net_admin,cap_net_bind_service"};
inline constexpr Text<1> prepare_tun_root{"prepare tun-binaries directory: {}", "prepare tun-binaries directory: {}"};
inline constexpr Text<1> prepare_tun_version_dir{"prepare tun version directory: {}",
                                                 "prepare tun version directory: {}"};
inline constexpr Text<1> run_osascript_failed{"run osascript: {}", "run osascript: {}"};
inline constexpr Text<0> tun_copy_digest_mismatch{"授权的 TUN 内核 SHA-256 不匹配",
                                                  "Authorized TUN core SHA-256 mismatch"};

// Download and install.
inline constexpr Text<0> download_in_progress{"内核正在下载", "Core download is already in progress"};
inline constexpr Text<1> missing_asset_name{"内核下载路径缺少资产名：{}",
                                            "Core download path is missing asset name: {}"};
// Without a pinned digest there is nothing to compare the finished file with, so the refusal comes
// instead of a download, not after it.
inline constexpr Text<1> asset_not_pinned{"资产 {} 缺少固定 SHA-256，拒绝下载",
                                          "Refusing download: asset {} has no pinned SHA-256"};
inline constexpr Text<1> all_mirrors_failed{"所有源均失败：{}", "All download mirrors failed: {}"};
inline constexpr Text<0> missing_parent{"内核缓存路径缺少父目录", "Core cache path is missing a parent directory"};
inline constexpr Text<1> create_temp_dir{"创建下载临时目录：{}", "Create temporary download directory: {}"};
inline constexpr Text<1> create_download_file{"创建下载文件：{}", "Create download file: {}"};
inline constexpr Text<1> write_download_file{"写入下载文件：{}", "Write download file: {}"};
// The slot is the limit and not the size received, and the unit is part of the text, so the value
// is a plain number of bytes.
inline constexpr Text<1> download_too_large{"下载内容超过 {} 字节上限",
                                            "Download is larger than the limit of {} bytes"};
inline constexpr Text<1> read_for_digest{"读取下载文件以校验 SHA-256：{}", "Read download file for SHA-256: {}"};
inline constexpr Text<1> read_unpacked{"读取解包后的二进制：{}", "Read unpacked binary: {}"};
inline constexpr Text<1> set_permissions{"设置内核执行权限：{}", "Set core executable permissions: {}"};
inline constexpr Text<1> replace_binary{"替换内核缓存：{}", "Replace cached core binary: {}"};
inline constexpr Text<1> record_digest{"记录内核摘要：{}", "Record core digest: {}"};
inline constexpr Text<0> singbox_not_in_tar{"tar 包内未找到 sing-box 二进制",
                                            "sing-box binary not found inside tar archive"};
inline constexpr Text<2> download_status{"{}: status code {}", "{}: status code {}"};
// The first slot is the address that gave the status and the last is the one it was redirected
// from; both are plain text, so swapping them would go unnoticed by the compiler.
inline constexpr Text<3> download_status_redirected{"{}: status code {} (redirected from {})",
                                                    "{}: status code {} (redirected from {})"};
// The computed digest goes first and the expected one second. Two SHA-256 values look alike, so a
// swapped pair would mislead without any visible sign.
inline constexpr Text<2> download_digest_mismatch{"SHA-256 mismatch (got {}, want {})",
                                                  "SHA-256 mismatch (got {}, want {})"};
// Shows the actual size, whereas download_too_large shows the limit.
inline constexpr Text<1> unpacked_too_small{"unpacked binary too small ({} bytes)",
                                            "unpacked binary too small ({} bytes)"};
inline constexpr Text<1> archive_tar{"tar: {}", "tar: {}"};
inline constexpr Text<1> archive_gunzip{"gunzip: {}", "gunzip: {}"};
inline constexpr Text<1> archive_extract{"extract: {}", "extract: {}"};
// Keeps the prefix of archive_gunzip but has no slot, as an empty result brings no outside error
// to quote.
inline constexpr Text<0> gunzip_empty{"gunzip: empty stream", "gunzip: empty stream"};
// One source's failure, after its URL; and what the list says when no source was tried.
inline constexpr Text<2> source_failed{"{}: {}", "{}: {}"};
// Fills the slot of all_mirrors_failed so that the message does not end at a bare colon: "All
// download mirrors failed: no source attempted".
inline constexpr Text<0> no_source_attempted{"no source attempted", "no source attempted"};
inline constexpr Text<0> unsupported_platform{"没有适用于本平台的内核发布包",
                                              "No engine release exists for this platform"};

// Engine switch and hot reload.
inline constexpr Text<0> previous_did_not_exit{"之前的内核未退出，已中止切换",
                                               "Previous core did not exit; switch aborted"};
// A hot reload goes through the running engine's controller, so without one there is nothing to
// send the request to.
inline constexpr Text<0> controller_unavailable{"控制器不可用，无法热重载",
                                                "Controller unavailable; cannot hot-reload"};
// The new text replaces config.yaml before the engine is asked to load it, so this failure belongs
// to the step before the request, and the two reload entries to the request itself.
inline constexpr Text<1> write_config{"写入配置：{}", "write config: {}"};
// For an answer with an unwelcome status; reload_failed takes a reason in words instead of a
// number.
inline constexpr Text<1> reload_http{"重新加载配置：HTTP {}", "reload config: HTTP {}"};
inline constexpr Text<1> reload_failed{"重新加载配置：{}", "reload config: {}"};

}  // namespace velmoran::app::engine::texts
