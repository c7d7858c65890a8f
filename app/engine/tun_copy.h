#pragma once
// The privileged TUN copy. Capturing traffic through a TUN device needs network administration
// rights, which the application itself never has. Rather than a setuid-root engine (which any
// process of the user could run as root with its own arguments), the copy is given only the two
// network capabilities it needs: a root-owned file of the application's group, mode 0750, with the
// file capabilities cap_net_admin,cap_net_bind_service (effective and permitted), set by one
// administrator script. It is installed only from an executable the application knows: one whose
// SHA-256 is a published release digest, or one the engine install unpacked from an archive whose
// pinned digest matched and recorded beside it. An engine named through a link is the file the link
// leads to; the copy keeps the engine's name. One version directory per engine version under
// <data>/tun-binaries.
//
// macOS has no file capabilities; its safe form is not a setuid copy either, but the same
// root-owned copy started by a privileged launchd helper (registered once through the
// authorization dialog) that runs only an executable of a pinned digest with the supervisor's own
// arguments and the engine's fixed runtime directory.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/language/result.h"
#include "app/platform/clock/clock.h"

namespace velmoran::app::engine {

namespace fs = std::filesystem;

// Prepares (or reuses) the authorized copy of the current executable: its path, or the failure.
[[nodiscard]] Result<fs::path> prepare_tun_copy(const fs::path& data_dir, const fs::path& current_executable,
                                                platform::Clock& clock);
// The path as text when it is UTF-8, non-empty, absolute and free of NUL, line feed and carriage return.
[[nodiscard]] Result<std::string> validate_tun_path(const fs::path& path);
// The digest of a non-empty regular file opened without following a link.
[[nodiscard]] Result<std::string> tun_sha256_file_hex(const fs::path& path);
// A directory of the effective user whose permission bits are exactly 0700.
[[nodiscard]] Result<> tun_dir_is_private(const fs::path& path);
// A root-owned regular file of the effective group, mode exactly 0750, with exactly the capabilities
// cap_net_admin and cap_net_bind_service, permitted and effective.
bool tun_copy_is_authorized(const fs::path& path);
// Success, or the background-operation refusal when the thread may not show a dialog.
[[nodiscard]] Result<> admin_prompt_check();
// Whether the path lies under <data>/tun-binaries (as given, or in canonical form).
bool is_tun_binary_path(const fs::path& data_dir, const fs::path& path);
// The install script, or the first validation error of its paths and digest.
[[nodiscard]] Result<std::string> build_tun_install_script(const fs::path& source, const fs::path& root,
                                                           const fs::path& version_dir, const fs::path& target,
                                                           std::string_view digest, uid_t uid, gid_t gid);
// Removes the version directories other than the target's.
void remove_stale_tun_copies(const fs::path& data_dir, const fs::path& target);
// The version directory's name: at most 128 characters of the version line, every character that
// is not an ASCII letter or digit replaced by "_".
std::string version_directory_name(std::string_view first_line);
// The first line of the executable's version output ("-v", then "version"), under a deadline;
// none when neither answers.
std::optional<std::string> probe_core_version(const fs::path& executable, platform::Clock& clock);

}  // namespace velmoran::app::engine
