/*
 * Prepares a root-owned copy of the engine executable that carries the network capabilities TUN
 * needs, and returns its path. prepare_tun_copy drives the work: it resolves the source file,
 * computes its digest, checks that the digest is known, names a folder after the reported version,
 * and then either reuses a matching copy or has an administrator run a generated shell script.
 * That one digest links the steps: the source check, the script and the final verification all
 * compare against it. Folders of other versions are removed once the wanted copy is in place.
 */
#include "app/engine/tun_copy.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/engine/admin.h"
#include "app/engine/digest.h"
#include "app/engine/download.h"
#include "app/engine/manager.h"
#include "app/engine/release_table.h"
#include "app/engine/texts.h"
#include "app/language/message_language.h"
#include "app/platform/log/log.h"
#include "app/platform/process/process.h"
#include "app/platform/tools/tool_paths.h"
#include "core/fs/file_ops.h"
#include "core/sysproxy/networksetup_text.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace velmoran::app::engine {

using namespace std::chrono_literals;

namespace {

// Applies to each run of the executable, so probe_core_version, which may try two arguments, can
// take about twice as long.
constexpr auto kVersionDeadline = 10s;
// Bit mask for the low capability word: CAP_NET_ADMIN is 12 and CAP_NET_BIND_SERVICE is 10, which
// gives 0x1000 | 0x400 = 0x1400.
constexpr std::uint32_t kTunCapabilities = (1u << CAP_NET_ADMIN) | (1u << CAP_NET_BIND_SERVICE);

std::string errno_text(int err) { return std::strerror(err); }

std::string first_line(std::string_view out) {
  const auto nl = out.find('\n');
  // Without a newline, `nl` is npos and the whole text is taken.
  std::string_view line = out.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

[[nodiscard]] std::expected<platform::ProcessOutcome, std::string> run_version(const fs::path& exe, const char* arg,
                                                                               platform::Clock& clock) {
  platform::ProcessSpec spec;
  spec.program = exe;
  spec.args = {arg};
  return platform::run_process(spec, kVersionDeadline, clock);
}

bool paths_equal_components(const fs::path& a, const fs::path& b) {
  return std::vector<fs::path>(a.begin(), a.end()) == std::vector<fs::path>(b.begin(), b.end());
}

// Compares whole path components, not characters: /d/tun-binaries/x lies under /d/tun-binaries,
// while /d/tun-binaries-old does not. Nothing is resolved here, so links and ".." count as
// written.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

}  // namespace

[[nodiscard]] Result<std::string> validate_tun_path(const fs::path& path) {
  const std::string text = path.string();
  if (!core::text::is_valid_utf8(text)) return fail(texts::tun_path_utf8());
  // The explicit length 3 is needed because the literal begins with a NUL, at which a plain
  // conversion would stop and leave an empty set. The emptiness test has to stay ahead of front().
  // NUL, newline and carriage return are refused because the path becomes part of a line in the
  // install script.
  if (text.empty() || text.front() != '/' || text.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
    return fail(texts::tun_path_form());
  return text;
}

[[nodiscard]] Result<std::string> tun_sha256_file_hex(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last component is a link, and O_NONBLOCK keeps it from
  // hanging on a FIFO that has no writer. The type is checked on the open descriptor, so the file
  // examined is the file hashed even if the path is replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(texts::tun_open_for_digest(errno_text(errno)));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(core::Message::verbatim(errno_text(err)));
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    ::close(fd);
    return fail(texts::tun_not_regular());
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto digest = sha256_hex_fd(fd);
  ::close(fd);
  if (!digest) return fail(texts::tun_digest_failed(digest.error().message()));
  return *digest;
}

[[nodiscard]] Result<> tun_dir_is_private(const fs::path& path) {
  struct stat st{};
  // lstat does not follow links, so a link to a directory fails the type test. The mask 07777
  // includes the set-ID and sticky bits: 0700 passes, 01700 does not.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0700)
    return fail(texts::tun_dir_invalid(path.string()));
  return {};
}

bool tun_copy_is_authorized(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // With root as owner and mode 0750, the user's group can read and run the copy but not write to
  // it. The content is not looked at here, so callers compare the digest separately.
  if (st.st_uid != 0 || st.st_gid != ::getegid() || (st.st_mode & 07777) != 0750) return false;
  // The file capabilities: exactly the two, permitted and effective, nothing inheritable.
  unsigned char raw[64];
  const ssize_t n = ::lgetxattr(path.c_str(), "security.capability", raw, sizeof raw);
  // The attribute must have exactly the size of one of the two revisions. This also covers a
  // failed read, which returns -1, and ensures that the offsets used below, up to byte 19, were
  // filled in.
  if (n != XATTR_CAPS_SZ_2 && n != XATTR_CAPS_SZ_3) return false;
  // The attribute is stored little-endian, so the words are assembled byte by byte and the result
  // does not depend on the host's byte order.
  auto le32 = [&](int offset) {
    return static_cast<std::uint32_t>(raw[offset]) | static_cast<std::uint32_t>(raw[offset + 1]) << 8 |
           static_cast<std::uint32_t>(raw[offset + 2]) << 16 | static_cast<std::uint32_t>(raw[offset + 3]) << 24;
  };
  const std::uint32_t magic = le32(0);
  const std::uint32_t revision = magic & VFS_CAP_REVISION_MASK;
  if (revision != VFS_CAP_REVISION_2 && revision != VFS_CAP_REVISION_3) return false;
  if ((magic & VFS_CAP_FLAGS_EFFECTIVE) == 0) return false;
  // After the magic word come permitted and inheritable for capabilities 0 to 31, then the same
  // pair for the higher ones. The first word must equal the mask exactly, so a copy with an extra
  // capability is refused just like one that lacks a capability.
  return le32(4) == kTunCapabilities && le32(8) == 0 && le32(12) == 0 && le32(16) == 0;
}

[[nodiscard]] Result<> admin_prompt_check() {
  if (!admin_prompt_allowed()) return fail(texts::admin_prompt_refused());
  return {};
}

// Tries the path as written, then against the resolved data directory, and last with both sides
// resolved, which catches a link leading into the folder. The first two tests need no existing
// file, so the path of a deleted copy is still recognised.
bool is_tun_binary_path(const fs::path& data_dir, const fs::path& path) {
  if (starts_with_components(path, data_dir / "tun-binaries")) return true;
  std::error_code ec;
  const fs::path data = fs::canonical(data_dir, ec);
  if (ec) return false;
  if (starts_with_components(path, data / "tun-binaries")) return true;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return false;
  return starts_with_components(canonical, data / "tun-binaries");
}

// Returns the script as text and runs nothing. The paths are validated and quoted and the digest
// must be well-formed before they are put in; the two ids are plain numbers.
[[nodiscard]] Result<std::string> build_tun_install_script(const fs::path& source, const fs::path& root,
                                                           const fs::path& version_dir, const fs::path& target,
                                                           std::string_view digest, uid_t uid, gid_t gid) {
  std::vector<std::string> quoted;
  for (const fs::path* p : {&source, &root, &version_dir, &target}) {
    auto text = validate_tun_path(*p);
    if (!text) return fail(text.error());
    quoted.push_back(core::sysproxy::shell_quote(*text));
  }
  if (!is_sha256_hex(digest)) return fail(texts::invalid_digest());
  const std::string sane_path = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  // With `set -eu` the first failing command ends the script, so the order carries the guarantees.
  // The source is copied into the stage before it is hashed, which means the bytes compared with
  // `expected` are the bytes later moved into place, whatever happens to the source in between.
  // The folder test compares text such as "directory:1000:700", so a link or a looser mode fails.
  // The target is tested for being a directory because mv would otherwise put the file inside it.
  const std::vector<std::string> lines = {
      "set -eu",
      "umask 077",
      "export " + sane_path,
      "unset PERL5OPT PERL5LIB PERLLIB ENV BASH_ENV IFS",
      "src=" + quoted[0],
      "root_dir=" + quoted[1],
      "ver_dir=" + quoted[2],
      "target=" + quoted[3],
      "expected=" + core::sysproxy::shell_quote(digest),
      fmt::format("owner_uid={}", uid),
      fmt::format("owner_gid={}", gid),
      // A fresh root-owned staging directory, removed on every exit.
      "stage=$(/usr/bin/mktemp -d /tmp/velmoran-tun-auth.XXXXXX)",
      "trap '/bin/rm -rf -- \"$stage\"' EXIT",
      "trap 'exit 130' INT",
      "trap 'exit 143' TERM",
      "trap 'exit 129' HUP",
      "[ ! -L \"$src\" ] || exit 1",
      "[ -f \"$src\" ] || exit 1",
      "/bin/cp -- \"$src\" \"$stage/core\"",
      "[ ! -L \"$stage/core\" ] || exit 1",
      "[ -f \"$stage/core\" ] || exit 1",
      "actual=$(/usr/bin/env -i " + sane_path + " /usr/bin/sha256sum < \"$stage/core\" | /usr/bin/env -i " + sane_path +
          " /usr/bin/awk '{print $1}')",
      "[ \"$actual\" = \"$expected\" ] || exit 1",
      // chown clears file capabilities, so they come last, on the staged copy only root can reach.
      "/bin/chown -- \"0:$owner_gid\" \"$stage/core\"",
      "/bin/chmod -- 0750 \"$stage/core\"",
      "/sbin/setcap cap_net_admin,cap_net_bind_service=ep \"$stage/core\"",
      "for d in \"$root_dir\" \"$ver_dir\"; do",
      "[ \"$(/usr/bin/stat -c '%F:%u:%a' -- \"$d\")\" = \"directory:$owner_uid:700\" ] || exit 1",
      "done",
      "[ ! -L \"$target\" ] || exit 1",
      "[ ! -d \"$target\" ] || exit 1",
      "/bin/mv -f -- \"$stage/core\" \"$target\"",
      "[ ! -L \"$target\" ] || exit 1",
      "[ -f \"$target\" ] || exit 1",
  };
  std::string script;
  // Newlines go between the lines only; the script has no trailing one.
  for (std::size_t i = 0; i < lines.size(); ++i) script += (i ? "\n" : "") + lines[i];
  return script;
}

// Works through the version folders beside the target's own. Folders are compared by spelling, so
// `data_dir` must be written as it is in `target`; through a differently spelled path the current
// folder would not be recognised and would be deleted too. prepare_tun_copy passes the canonical
// directory from which it built the target.
void remove_stale_tun_copies(const fs::path& data_dir, const fs::path& target) {
  const fs::path root = data_dir / "tun-binaries";
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat e{};
    // Plain files and links directly under the root are left alone.
    if (::lstat(it->path().c_str(), &e) != 0 || !S_ISDIR(e.st_mode)) continue;
    if (paths_equal_components(it->path(), target.parent_path())) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    // A folder that cannot be removed is only logged, so leftovers do not fail the preparation of
    // the new copy.
    if (rm)
      platform::log::warn("tun: failed to remove stale authorized kernel copy {}: {}", it->path().string(),
                          rm.message());
  }
}

// Keeps ASCII letters and digits and turns each other character into one underscore, up to 128
// characters: "Mihomo v1.18" becomes "Mihomo_v1_18". The result holds no slash or dot, so it is
// always a single path component and cannot be "..". Different lines can share a name ("1.2" and
// "1-2" both give "1_2"); the digest comparison in prepare_tun_copy then decides whether the copy
// found there fits.
std::string version_directory_name(std::string_view line) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size() && count < 128; ++count) {
    const auto b = static_cast<unsigned char>(line[i]);
    // The lead byte gives the UTF-8 length, so a two-byte letter yields one underscore, not two. A
    // stray byte counts as length 1, which keeps the loop moving.
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    out.push_back(len == 1 && std::isalnum(b) ? static_cast<char>(b) : '_');
    i += len;
  }
  return out;
}

std::optional<std::string> probe_core_version(const fs::path& executable, platform::Clock& clock) {
  // A run that fails, or succeeds with a blank first line, leads on to the next argument; nullopt
  // means that neither gave a version.
  for (const char* arg : {"-v", "version"}) {
    auto r = run_version(executable, arg, clock);
    if (!r || !r->success()) continue;
    auto line = std::string(core::text::trim(first_line(core::text::to_well_formed_utf8(r->out))));
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

namespace {

// The engine kind, by the executable's name.
[[nodiscard]] Result<std::string> tun_engine_of(const fs::path& current) {
  if (binary_name_is(current, "sing-box")) return std::string("sing-box");
  if (binary_name_is(current, "mihomo")) return std::string("mihomo");
  return fail(texts::tun_unsupported_name());
}

// The executable to copy: a privileged copy is never copied again, its installed original is. A
// link (an engine named through one, as the run script's is) counts as the file it leads to: the
// checks and the copy are of that file, which must be a regular file at a path the privileged
// script accepts. Answers the path as found (the engine runs under that name) and the canonical one.
struct TunSource {
  fs::path found;
  fs::path canonical;
};
[[nodiscard]] Result<TunSource> tun_copy_source(const fs::path& data_dir, const fs::path& data, const fs::path& current,
                                                const std::string& engine) {
  fs::path source = current;
  // Looks up the installed executable by engine name, so starting from a path inside the copies
  // folder still ends at an original.
  if (is_tun_binary_path(data_dir, current)) {
    auto installed = engine_executable_lookup(data, engine);
    if (!installed) return fail(texts::not_installed(engine));
    source = *installed;
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(source, ec);
  if (ec) {
    // Separates the two failures: if lstat fails as well, the source itself cannot be inspected;
    // if it succeeds, the entry is there but does not resolve, as with a dangling link.
    struct stat st{};
    if (::lstat(source.c_str(), &st) != 0) return fail(texts::tun_inspect_source(errno_text(errno)));
    return fail(texts::tun_canonicalize_source(ec.message()));
  }
  struct stat st{};
  if (::lstat(canonical.c_str(), &st) != 0) return fail(texts::tun_inspect_source(errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(texts::tun_source_not_regular());
  if (auto v = validate_tun_path(canonical); !v) return fail(v.error());
  return TunSource{source, canonical};
}

// An executable may become the privileged copy only when it is known: its digest is the published
// digest of a release executable, or the install recorded it when it unpacked the executable from
// an archive whose pinned digest matched (an executable the application installed, in
// <data>/binaries). A user's own executable is neither.
bool tun_source_trusted(const fs::path& data, const fs::path& canonical, const std::string& engine,
                        const std::string& digest) {
  if (pinned_binary_digest(release_table(), engine, digest)) return true;
  // The comparison is by spelling, which works because the caller passes canonical paths on both
  // sides. An executable in a subfolder of binaries does not qualify.
  if (canonical.parent_path() != data / "binaries") return false;
  // The file's present digest must equal the recorded one, so an executable altered since its
  // installation is turned down.
  return read_installed_digest(canonical) == digest;
}

// The copy's folder is named after the version the executable reports.
[[nodiscard]] Result<std::string> tun_version_folder(const fs::path& executable, const std::string& engine,
                                                     platform::Clock& clock) {
  auto version = run_version(executable, engine == "sing-box" ? "version" : "-v", clock);
  if (!version) return fail(texts::version_failed_with(version.error()));
  if (!version->success()) return fail(texts::version_failed());
  // The line is not trimmed here, unlike in probe_core_version: surrounding blanks become
  // underscores, and only an empty first line is an error.
  std::string name = version_directory_name(first_line(core::text::to_well_formed_utf8(version->out)));
  if (name.empty()) return fail(texts::no_version_info());
  return name;
}

// Both folders exist and belong to this user alone; a folder or a link in the copy's place is
// refused.
[[nodiscard]] Result<> prepare_tun_folders(const fs::path& root, const fs::path& version_dir, const fs::path& target) {
  // The root has to come first because the version folder lies inside it. The tests that follow
  // look at both again with lstat, using the same conditions the script checks.
  if (auto r = core::fs::ensure_private_dir(root); !r) return fail(texts::prepare_tun_root(r.error().to_string()));
  if (auto r = core::fs::ensure_private_dir(version_dir); !r)
    return fail(texts::prepare_tun_version_dir(r.error().to_string()));
  if (auto r = tun_dir_is_private(root); !r) return fail(r.error());
  if (auto r = tun_dir_is_private(version_dir); !r) return fail(r.error());
  struct stat t{};
  // A missing target is fine, and so is a regular file, which the script replaces.
  if (::lstat(target.c_str(), &t) == 0 && (S_ISDIR(t.st_mode) || S_ISLNK(t.st_mode)))
    return fail(texts::tun_target_kind());
  return {};
}

// The administrator installs the copy with its owner and set-user-ID bit; the installed copy is then
// checked as if it had been found there.
[[nodiscard]] Result<> install_tun_copy(const fs::path& source, const fs::path& root, const fs::path& version_dir,
                                        const fs::path& target, const std::string& digest, platform::Clock& clock) {
  // Asked before the script is built, so a refused prompt ends the installation with no dialog
  // shown.
  if (auto r = admin_prompt_check(); !r) return fail(r.error());
  auto script = build_tun_install_script(source, root, version_dir, target, digest, ::geteuid(), ::getegid());
  if (!script) return fail(script.error());
  platform::ProcessSpec spec;
  spec.program = platform::tool_paths().path(platform::Tool::Osascript);
  spec.args = {"-e", admin_applescript(*script)};
  auto r = platform::run_process(spec, kAdminScriptDeadline, clock);
  if (!r) return fail(texts::run_osascript_failed(r.error()));
  if (!r->success())
    return fail(texts::admin_failed(std::string(core::text::trim(core::text::to_well_formed_utf8(r->err)))));
  // A successful exit of the script is not taken as proof. The folders, the owner, mode and
  // capabilities of the copy, and finally its digest are read back from disk, and one mismatch
  // fails the installation.
  if (auto d = tun_dir_is_private(root); !d) return fail(d.error());
  if (auto d = tun_dir_is_private(version_dir); !d) return fail(d.error());
  if (!tun_copy_is_authorized(target)) return fail(texts::tun_copy_verification());
  auto installed = tun_sha256_file_hex(target);
  if (!installed) return fail(installed.error());
  if (*installed != digest) return fail(texts::tun_copy_digest_mismatch());
  return {};
}

}  // namespace

[[nodiscard]] Result<fs::path> prepare_tun_copy(const fs::path& data_dir, const fs::path& current,
                                                platform::Clock& clock) {
  auto engine = tun_engine_of(current);
  if (!engine) return fail(engine.error());
  // The copies live in the data directory, which must be a path the privileged script accepts.
  std::error_code ec;
  // The paths below are built from the canonical directory, which the spelling-based comparisons
  // in tun_source_trusted and remove_stale_tun_copies depend on.
  const fs::path data = fs::canonical(data_dir, ec);
  if (ec) return fail(texts::tun_canonicalize_data(ec.message()));
  if (auto v = validate_tun_path(data); !v) return fail(v.error());
  const fs::path root = data / "tun-binaries";
  auto source = tun_copy_source(data_dir, data, current, *engine);
  if (!source) return fail(source.error());
  auto expected = tun_sha256_file_hex(source->canonical);
  if (!expected) return fail(expected.error());
  // Has to precede tun_version_folder, which runs the executable: a file with an unknown digest is
  // refused before it is started.
  if (!tun_source_trusted(data, source->canonical, *engine, *expected))
    return fail(texts::tun_not_trusted(*engine, source->found.string()));
  // The version is asked under the engine's own name (the name chooses what a multi-call
  // executable answers as); the file is the same one.
  auto folder = tun_version_folder(source->found, *engine, clock);
  if (!folder) return fail(folder.error());
  if (!source->canonical.has_filename()) return fail(texts::missing_file_name());
  const fs::path version_dir = root / *folder;
  // The copy keeps the engine's name, whatever the file behind a link is called.
  const fs::path target = version_dir / *engine;
  if (auto r = prepare_tun_folders(root, version_dir, target); !r) return fail(r.error());
  // An intact copy is reused without a dialog.
  const bool reusable = tun_copy_is_authorized(target) && tun_sha256_file_hex(target) == *expected;
  if (!reusable) {
    if (auto r = install_tun_copy(source->canonical, root, version_dir, target, *expected, clock); !r)
      return fail(r.error());
  }
  // Reached only with a usable copy in place, so a failed or cancelled installation leaves the
  // other versions' folders untouched.
  remove_stale_tun_copies(data, target);
  return target;
}

}  // namespace velmoran::app::engine
