#pragma once
// The settings' and the application update's user-visible texts, each once in Chinese and
// English. Texts that exist in English only are written where they are made.
#include "core/base/message.h"

namespace velmoran::app::settings::texts {

using core::Text;

// The update download and install requests.
inline constexpr Text<0> no_pending_download{"没有待下载的更新", "No pending update to download"};
inline constexpr Text<0> install_running{"更新安装已在进行", "An update installation is already in progress"};
inline constexpr Text<0> not_downloaded{"更新尚未下载", "Update has not been downloaded yet"};
inline constexpr Text<0> no_pending_install{"没有待安装的更新", "No pending update to install"};
inline constexpr Text<0> bundle_not_found{"找不到当前 Velmoran 应用包，未开始安装更新",
                                          "Could not locate the current Velmoran app bundle; update canceled"};

inline constexpr Text<1> runs_from_build_folder{"Velmoran 正从构建目录 {} 运行，而非安装目录，未开始安装更新",
                                                "Velmoran runs from the build folder {}, not from an installed copy; "
                                                "update canceled"};
inline constexpr Text<1> download_start_failed{"无法开始下载更新：{}", "Could not start the update download: {}"};

// The installed application and its backup.
inline constexpr Text<1> executable_unreadable{"无法读取应用可执行文件：{}", "Could not read app executable: {}"};
inline constexpr Text<0> executable_missing{"应用包缺少可执行文件", "App bundle is missing executable"};
inline constexpr Text<0> install_dir_not_found{"找不到原安装目录", "Could not find original install directory"};
inline constexpr Text<0> bundle_name_not_found{"找不到应用包名称", "Could not find app bundle name"};
inline constexpr Text<0> install_path_occupied{"原安装路径已被其他文件占用",
                                               "Original install path is occupied by another file"};
inline constexpr Text<0> bundle_name_unknown{"无法确定应用包名称", "Could not determine app bundle name"};
inline constexpr Text<1> backup_dir_failed{"无法创建更新备份目录：{}", "Could not create update backup directory: {}"};
inline constexpr Text<0> backup_dir_not_private{"更新备份目录不是私有目录", "Update backup directory is not private"};
inline constexpr Text<1> backup_failed{"无法创建更新备份：{}", "Could not create update backup: {}"};
inline constexpr Text<1> backup_copy_failed{"无法备份当前应用：{}", "Could not back up current app: {}"};
inline constexpr Text<1> previous_save_failed{"无法保存旧版应用：{}", "Could not save previous app version: {}"};

// An install that did not complete.
inline constexpr Text<1> incomplete_original_kept{"更新未完成：{}；原应用仍可从原位置打开",
                                                  "Update did not complete: {}; the original app can still be "
                                                  "opened from its original location"};
inline constexpr Text<2> incomplete_previous_restored{"更新未完成：{}；旧版已恢复到 {}",
                                                      "Update did not complete: {}; restored previous version to {}"};
inline constexpr Text<4> incomplete_restore_failed{
    "更新未完成：{}；自动恢复失败：{}。请在 Finder 打开 {}，将旧版应用替换回 {}，或直接打开备份中的应用。",
    "Update did not complete: {}; automatic restore failed: {}. Open {} in Finder and replace {} manually, or "
    "launch the backed-up app."};

// An update tree that lacks one of the application's modules.
inline constexpr Text<1> window_module_missing{
    "更新包缺少窗口模块 {}，安装后应用将无法打开窗口",
    "The update does not hold the window module {}; the application could not open its window"};
inline constexpr Text<1> status_menu_module_missing{
    "更新包缺少状态菜单模块 {}，安装后状态菜单将无法显示",
    "The update does not hold the status menu module {}; the status menu could not be shown"};
inline constexpr Text<1> script_module_missing{
    "更新包缺少脚本模块 {}，安装后覆写脚本将无法运行",
    "The update does not hold the script module {}; override scripts could not run"};

}  // namespace velmoran::app::settings::texts
