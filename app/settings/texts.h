/*
 * Holds message templates as compile-time constants, which keeps the wording apart from the code
 * that reports it. Each entry pairs the Chinese text, given first, with the English one, and the
 * number in `Text<N>` equals the count of `{}` places in either. The places have no names, so
 * arguments are told apart by position alone and both languages must keep them in the same order.
 * Entries that repeat one wording read the same whichever language is set.
 */
#pragma once
// The settings' and the application update's texts, each once in Chinese and English. The
// updater's own refusals (its manifest, the signature, the download and the unpacked tree) exist in
// English only: they are English in both languages.
#include "core/base/message.h"

namespace velmoran::app::settings::texts {

using core::Text;

// The settings commands' refusals of a value (English in both languages).
inline constexpr Text<1> invalid_theme{"invalid theme: {}", "invalid theme: {}"};
// The placeholder takes the value as it was sent: "en-US" gives "invalid lang: en-US", even while
// messages are in Chinese.
inline constexpr Text<1> invalid_lang{"invalid lang: {}", "invalid lang: {}"};

// The update download and install requests.
inline constexpr Text<0> no_pending_download{"没有待下载的更新", "No pending update to download"};
inline constexpr Text<0> install_running{"更新安装已在进行", "An update installation is already in progress"};
// Differs from `no_pending_install`: here an update is known but its download is missing, there no
// update is waiting at all.
inline constexpr Text<0> not_downloaded{"更新尚未下载", "Update has not been downloaded yet"};
inline constexpr Text<0> no_pending_install{"没有待安装的更新", "No pending update to install"};
// The Chinese wording says that the installation was not started, so this fits only before
// anything of the installed application has been changed. The same holds for
// `runs_from_build_folder`.
inline constexpr Text<0> bundle_not_found{"找不到当前 Velmoran 应用包，未开始安装更新",
                                          "Could not locate the current Velmoran app bundle; update canceled"};

inline constexpr Text<1> runs_from_build_folder{"Velmoran 正从构建目录 {} 运行，而非安装目录，未开始安装更新",
                                                "Velmoran runs from the build folder {}, not from an installed copy; "
                                                "update canceled"};
// The placeholder takes the cause, after a colon that is full-width in Chinese and followed by a
// space in English.
inline constexpr Text<1> download_start_failed{"无法开始下载更新：{}", "Could not start the update download: {}"};

// The installed application and its backup.
inline constexpr Text<1> executable_unreadable{"无法读取应用可执行文件：{}", "Could not read app executable: {}"};
inline constexpr Text<0> executable_missing{"应用包缺少可执行文件", "App bundle is missing executable"};
inline constexpr Text<0> install_dir_not_found{"找不到原安装目录", "Could not find original install directory"};
inline constexpr Text<0> bundle_name_not_found{"找不到应用包名称", "Could not find app bundle name"};
// Speaks of some other file at the application's old path, which is not the same as the folder
// itself being gone (`install_dir_not_found`).
inline constexpr Text<0> install_path_occupied{"原安装路径已被其他文件占用",
                                               "Original install path is occupied by another file"};
// Worded apart from `bundle_name_not_found` in both languages, so a reported message still tells
// which of the two was given.
inline constexpr Text<0> bundle_name_unknown{"无法确定应用包名称", "Could not determine app bundle name"};
inline constexpr Text<1> backup_dir_failed{"无法创建更新备份目录：{}", "Could not create update backup directory: {}"};
// Here the directory exists but its access is not restricted enough; a directory that could not be
// made is `backup_dir_failed`, which carries a cause.
inline constexpr Text<0> backup_dir_not_private{"更新备份目录不是私有目录", "Update backup directory is not private"};
inline constexpr Text<1> backup_failed{"无法创建更新备份：{}", "Could not create update backup: {}"};
// Concerns copying the current application, while `backup_failed` speaks of the backup as a whole.
// Each takes the cause as its argument.
inline constexpr Text<1> backup_copy_failed{"无法备份当前应用：{}", "Could not back up current app: {}"};
inline constexpr Text<1> previous_save_failed{"无法保存旧版应用：{}", "Could not save previous app version: {}"};

// An install that did not complete.
inline constexpr Text<1> incomplete_original_kept{"更新未完成：{}；原应用仍可从原位置打开",
                                                  "Update did not complete: {}; the original app can still be "
                                                  "opened from its original location"};
// The cause comes first and the restored location second. Swapped arguments would still produce a
// sentence, but a false one.
inline constexpr Text<2> incomplete_previous_restored{"更新未完成：{}；旧版已恢复到 {}",
                                                      "Update did not complete: {}; restored previous version to {}"};
// In order: why the update failed, why the restore failed, the folder to open, and the application
// path to replace. The last two are both locations, so a swap would send the user to overwrite the
// wrong place.
inline constexpr Text<4> incomplete_restore_failed{
    "更新未完成：{}；自动恢复失败：{}。请在 Finder 打开 {}，将旧版应用替换回 {}，或直接打开备份中的应用。",
    "Update did not complete: {}; automatic restore failed: {}. Open {} in Finder and replace {} manually, or "
    "launch the backed-up app."};

// An update tree that lacks one of the application's modules.
inline constexpr Text<1> window_module_missing{
    "更新包缺少窗口模块 {}，安装后应用将无法打开窗口",
    "The update does not hold the window module {}; the application could not open its window"};
// The three module texts differ in the consequence they name, so a new module needs its own entry
// and not a borrowed one. The placeholder takes the missing module.
inline constexpr Text<1> status_menu_module_missing{
    "更新包缺少状态菜单模块 {}，安装后状态菜单将无法显示",
    "The update does not hold the status menu module {}; the status menu could not be shown"};
inline constexpr Text<1> script_module_missing{
    "更新包缺少脚本模块 {}，安装后覆写脚本将无法运行",
    "The update does not hold the script module {}; override scripts could not run"};

// The updater as the application sets it up.
inline constexpr Text<0> not_set_up{"the updater is not set up", "the updater is not set up"};

// The check: the running version and the manifest.
inline constexpr Text<0> no_endpoint{"no update endpoint is configured", "no update endpoint is configured"};
// A check that ran out of time: a token the page matches, never shown as it is.
inline constexpr Text<0> check_timeout{"UPDATE_CHECK_TIMEOUT", "UPDATE_CHECK_TIMEOUT"};
inline constexpr Text<1> running_version_not_semver{"the running version {} is not a semantic version",
                                                    "the running version {} is not a semantic version"};
// Gives no detail, as it covers the manifest as a whole. A bad version or platform entry has its
// own text, which points closer to the fault.
inline constexpr Text<0> manifest_invalid{"the update manifest is not valid", "the update manifest is not valid"};
inline constexpr Text<1> manifest_version_not_semver{"the update manifest's version {} is not a semantic version",
                                                     "the update manifest's version {} is not a semantic version"};
inline constexpr Text<0> platform_entry_invalid{"the update manifest's platform entry is not valid",
                                                "the update manifest's platform entry is not valid"};
inline constexpr Text<0> archive_not_https{"the update manifest names an archive that is not served over https",
                                           "the update manifest names an archive that is not served over https"};
// About the encoding only. Text that decodes but is no minisign signature belongs to
// `not_a_minisign_signature`.
inline constexpr Text<0> manifest_signature_not_base64{"the update manifest's signature is not Base64",
                                                       "the update manifest's signature is not Base64"};
// The limit is written into the words, unlike in `larger_than_cap`, so a changed limit means
// editing this text in both places.
inline constexpr Text<0> manifest_too_large{"the update manifest is larger than 1 MiB",
                                            "the update manifest is larger than 1 MiB"};
// The status line's reason ("404 Not Found").
inline constexpr Text<1> manifest_status{"Update manifest request failed with status: {}",
                                         "Update manifest request failed with status: {}"};

// The HTTP client. The address, the client's own words.
inline constexpr Text<0> http_client_unavailable{"the HTTP client could not be initialised",
                                                 "the HTTP client could not be initialised"};
// The address goes inside the parentheses and the client's words after the colon.
inline constexpr Text<2> request_failed{"error sending request for url ({}): {}",
                                        "error sending request for url ({}): {}"};

// The download. The system's words of a failed write or map.
inline constexpr Text<1> store_failed{"Could not store the update: {}", "Could not store the update: {}"};
inline constexpr Text<1> read_failed{"Could not read the update: {}", "Could not read the update: {}"};
// Counts in bytes and names the manifest's figure; `larger_than_cap` is for a limit that does not
// come from the manifest.
inline constexpr Text<1> larger_than_stated{"the update is larger than the {} bytes its manifest states",
                                            "the update is larger than the {} bytes its manifest states"};
// Expects whole MiB, not bytes. A limit of 209715200 bytes has to be passed as 200, or the message
// would claim 209715200 MiB.
inline constexpr Text<1> larger_than_cap{"the update is larger than {} MiB", "the update is larger than {} MiB"};
inline constexpr Text<1> download_status{"Download request failed with status: {}",
                                         "Download request failed with status: {}"};
// The size found comes first, the stated size second: 900 and 1000 read as "holds 900 bytes where
// its manifest states 1000". It also suits a download that ended short, which `larger_than_stated`
// cannot describe.
inline constexpr Text<2> size_mismatch{"the update holds {} bytes where its manifest states {}",
                                       "the update holds {} bytes where its manifest states {}"};

// The signature (minisign) and its key.
inline constexpr Text<0> crypto_unavailable{"the cryptography library could not be initialised",
                                            "the cryptography library could not be initialised"};
// Does not say which input was bad. Where the source is known, `packaged_key_not_base64` and
// `manifest_signature_not_base64` name it.
inline constexpr Text<0> invalid_base64{"invalid Base64", "invalid Base64"};
inline constexpr Text<0> not_a_minisign_key{"the public key is not a minisign public key",
                                            "the public key is not a minisign public key"};
// Narrower than `not_a_minisign_key`: this one turns on the key's algorithm.
inline constexpr Text<0> not_an_ed25519_key{"the public key is not a minisign Ed25519 key",
                                            "the public key is not a minisign Ed25519 key"};
inline constexpr Text<0> packaged_key_not_base64{"the packaged public key is not Base64",
                                                 "the packaged public key is not Base64"};
inline constexpr Text<0> not_a_minisign_signature{"the signature is not a minisign signature",
                                                  "the signature is not a minisign signature"};
// A minisign signature file carries a second signature that covers the trusted comment. This text
// is for a comment without one; `comment_mismatch` is for one that fails to verify.
inline constexpr Text<0> comment_not_signed{"the signature's trusted comment is not signed",
                                            "the signature's trusted comment is not signed"};
// A minisign signature names its key by an identifier, so a wrong key can be told from altered
// content, which is `signature_mismatch`.
inline constexpr Text<0> signed_with_other_key{"the signature was made with another key",
                                               "the signature was made with another key"};
// minisign marks whether the file's bytes or their hash were signed; this answers a mark that is
// not accepted.
inline constexpr Text<0> algorithm_unsupported{"the signature's algorithm is not supported",
                                               "the signature's algorithm is not supported"};
inline constexpr Text<0> signature_mismatch{"the signature does not match the update",
                                            "the signature does not match the update"};
inline constexpr Text<0> comment_mismatch{"the signature's trusted comment does not match",
                                          "the signature's trusted comment does not match"};
// A valid signature proves who signed, not which release it was. If 1.3.0 is offered and the
// signed update is 1.2.0, the placeholder takes 1.3.0, the version expected.
inline constexpr Text<1> signed_for_other_version{"the signed update is not version {}",
                                                  "the signed update is not version {}"};

// The unpacked tree. The archive library's words, or the entry's name.
inline constexpr Text<1> archive_unreadable{"the update archive cannot be read: {}",
                                            "the update archive cannot be read: {}"};
inline constexpr Text<1> archive_entry_unsupported{"the update archive holds an unsupported entry: {}",
                                                   "the update archive holds an unsupported entry: {}"};
// For names that would land elsewhere when unpacked, such as one that climbs out with `..`. The
// entry's name fills the placeholder, as it does for the unsupported entry.
inline constexpr Text<1> archive_entry_outside{"the update archive holds an entry outside its tree: {}",
                                               "the update archive holds an entry outside its tree: {}"};
inline constexpr Text<1> archive_hard_link{"the update archive holds a hard link: {}",
                                           "the update archive holds a hard link: {}"};
// Concerns writing the tree out, whereas `archive_unreadable` concerns reading the archive.
inline constexpr Text<1> archive_unpack_failed{"the update archive cannot be unpacked: {}",
                                               "the update archive cannot be unpacked: {}"};
inline constexpr Text<1> prepare_failed{"Could not prepare the update: {}", "Could not prepare the update: {}"};
inline constexpr Text<0> update_lacks_executable{"The update does not hold the application's executable",
                                                 "The update does not hold the application's executable"};
// Belongs to the step that puts the new version where the application lives; trouble before that
// is `prepare_failed`.
inline constexpr Text<1> put_in_place_failed{"Could not put the update in place: {}",
                                             "Could not put the update in place: {}"};

}  // namespace velmoran::app::settings::texts
