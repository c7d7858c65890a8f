/*
 * Keeps the process-wide update state and runs the three stages that work on it. A check asks the
 * configured endpoints, stores the record it found as pending and publishes a state for the page
 * and the status menu. A download takes the pending record, reports its progress into that state
 * and leaves the archive in its own slot. An install needs both the archive and the record: it
 * backs up the installed tree, lets updater_install replace it, falls back to the backup when that
 * fails, and then asks the host to exit and restart. The stages share nothing but the slots, so
 * they can run on different threads, and events reach the application through the installed host.
 */
#include "app/settings/update.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <fcntl.h>
#include <linux/fs.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/ipc/events.h"
#include "app/language/message_language.h"
#include "app/platform/log/log.h"
#include "app/platform/tasks/thread_group.h"
#include "app/settings/texts.h"
#include "core/fs/fault.h"
#include "core/notices/publish.h"
#include "core/random/random.h"

namespace velmoran::app::settings {

namespace fs = std::filesystem;
using core::notices::new_notice;
using core::notices::NoticeAction;
using core::notices::NoticeKind;

namespace {

// The state, pending and downloaded mutexes are held just long enough to read or write their slot
// and are released before the host is called. install_mu differs: one install holds it from start
// to end.
struct Slots {
  std::mutex host_mu;
  // Not owned here. host() hands the raw pointer out after its lock is released, so the host has
  // to outlive every check, download and install that may still use it.
  UpdateHost* host = nullptr;
  UpdaterSetup setup;

  std::mutex state_mu;
  std::optional<UpdateState> state;
  std::mutex pending_mu;
  std::optional<UpdateRecord> pending;
  std::mutex downloaded_mu;
  std::shared_ptr<const UpdateArchive> downloaded;
  // True while a download runs; claimed with an exchange, so two callers cannot both see it free.
  std::atomic<bool> downloading{false};
  std::mutex install_mu;
};

Slots& slots() {
  // Built on first use, and the language makes that initialisation thread-safe.
  static Slots s;
  return s;
}

UpdateHost* host() {
  std::lock_guard lock(slots().host_mu);
  return slots().host;
}

// A copy, so that a check can spend its whole time limit on the network without holding host_mu.
UpdaterSetup setup_copy() {
  std::lock_guard lock(slots().host_mu);
  return slots().setup;
}

// Takes the state as an argument instead of reading the slot, so callers can pass the copy they
// made under the lock and emit after releasing it. Without a host the event is dropped.
void emit_update_state(const std::optional<UpdateState>& state) {
  if (auto* h = host()) h->events().emit(ipc::events::kUpdateState, update_state_json(state));
}

void publish(core::notices::Notice n) {
  if (auto* h = host()) h->events().publish(std::move(n));
}

core::notices::Notice download_notice(NoticeKind kind, std::string code) {
  // Every notice of a download carries the same last argument, which ties the stages from
  // downloading to ready or failed together as one notice.
  return new_notice(kind, std::move(code), "update-download");
}

// "1 KB", "999 KB", "1.5 MB": decimal units.
std::string size_text(std::uint64_t n) {
  // 400 bytes shows as "0 KB"; 1'000'000 is the first count shown in megabytes, as "1.0 MB".
  if (n < 1'000'000) return fmt::format("{:.0f} KB", static_cast<double>(n) / 1000.0);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / 1'000'000.0);
}

}  // namespace

std::string update_state_json(const std::optional<UpdateState>& state) {
  if (!state) return "null";
  // The ordered variant keeps the keys in the order they are assigned below; the plain json type
  // would sort them by name.
  nlohmann::ordered_json j;
  j["version"] = state->version;
  // Both branches are spelled as ordered_json because the conditional operator needs one common
  // type for a string and a null.
  j["notes"] = state->notes ? nlohmann::ordered_json(*state->notes) : nlohmann::ordered_json(nullptr);
  j["downloaded"] = state->downloaded;
  j["progress"] = state->progress ? nlohmann::ordered_json::array({state->progress->first, state->progress->second})
                                  : nlohmann::ordered_json(nullptr);
  return j.dump();
}

void install_update_host(UpdateHost* h, UpdaterSetup setup) {
  // Host and setup change under one lock. A null host is allowed and turns events and notices into
  // no-ops.
  std::lock_guard lock(slots().host_mu);
  slots().host = h;
  slots().setup = std::move(setup);
}

std::optional<UpdateState> read_update_state() {
  std::lock_guard lock(slots().state_mu);
  return slots().state;
}

void publish_update_state(std::optional<UpdateState> state) {
  {
    // The inner block ends the lock before the host is called, so a host that reads the state back
    // from its event handler does not block on state_mu.
    std::lock_guard lock(slots().state_mu);
    slots().state = state;
  }
  emit_update_state(state);
  if (auto* h = host()) h->events().refresh_status_menu();
}

// ---- check ----

[[nodiscard]] Result<std::optional<std::string>> check_for_update(bool download, bool notify) {
  // The outer Result tells whether the check worked, the inner optional whether it found a
  // version. A failed check returns before any slot is written, so an earlier offer stays as it
  // was.
  UpdateHost* h = host();
  if (!h) return fail(texts::not_set_up());
  const UpdaterSetup s = setup_copy();
  UpdaterConfig config{s.endpoints,  s.pubkey,      s.current_version, s.platform,
                       std::nullopt, s.check_limit, s.trust_roots};
  if (auto port = h->engine_proxy_port()) config.proxy = fmt::format("http://127.0.0.1:{}", *port);
  auto found = updater_check(config);
  if (!found) return fail(found.error());
  if (!*found) {
    // Nothing newer: an offer published earlier is withdrawn from the page and the menu.
    publish_update_state(std::nullopt);
    return std::nullopt;
  }
  UpdateRecord record = std::move(**found);
  // Version and notes are copied out first because the record itself is moved into the pending
  // slot below.
  const std::string version = record.version;
  const auto notes = record.notes;
  {
    std::lock_guard lock(slots().pending_mu);
    // Stored before the state is published, so whoever reacts to the new state by starting a
    // download already finds the record.
    slots().pending = std::move(record);
  }
  publish_update_state(UpdateState{version, notes, false, std::nullopt});
  if (notify) {
    auto n = new_notice(NoticeKind::Info, "update.available", "update-available");
    n.description = "v" + version;
    n.actions = {NoticeAction::Settings};
    publish(std::move(n));
  }
  if (download) {
    // The caller gets its answer without waiting for the download; a failure there can therefore
    // only be logged and shown by the download's own notice.
    platform::background_threads().spawn([](std::stop_token) {
      if (auto r = download_pending_update(); !r)
        platform::log::error("update auto-download: {}", localized(r.error()));
    });
  }
  return version;
}

void update_check_loop(platform::Clock& clock, std::stop_token stop) {
  // Both sleeps get the stop token, and the loop condition is tested again after each of them, so
  // no check starts once a stop was requested.
  clock.sleep_for(std::chrono::seconds(30), stop);
  while (!stop.stop_requested()) {
    UpdateHost* h = host();
    const auto switches = h ? h->update_switches() : std::nullopt;
    // Without a host or stored switches the check still runs, but it downloads nothing. With
    // switches, the first decides whether to check and the second whether to download. Results are
    // dropped: a failed check is simply tried again in the next round.
    if (!switches)
      (void)check_for_update(false, true);
    else if (switches->first)
      (void)check_for_update(switches->second, true);
    clock.sleep_for(std::chrono::hours(6), stop);
  }
}

// ---- download ----

[[nodiscard]] Result<> download_pending_update() {
  Slots& s = slots();
  // exchange returns the previous value, so true means another download is running. The second
  // caller then gets success at once, without a notice and without waiting for the first.
  if (s.downloading.exchange(true)) return {};
  // Frees the flag on every way out, failures included; a flag left set would turn all later
  // downloads into empty successes.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{s.downloading};

  publish(download_notice(NoticeKind::Progress, "update.download"));
  std::optional<UpdateRecord> record;
  {
    std::lock_guard lock(s.pending_mu);
    // Works on a copy, so a check that replaces the pending record meanwhile does not change what
    // this download fetches and verifies.
    record = s.pending;
  }
  // Starts as the failure for a missing record, so that case runs through the same failure
  // handling as a broken download.
  Result<UpdateArchive> bytes = fail(texts::no_pending_download());
  if (record) {
    std::uint64_t received = 0;
    // One second in the past, so the first chunk already passes the 250 ms limit below and shows
    // its size at once.
    auto last_notice = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const std::string version = record->version;
    // n is the size of this chunk, not the running sum; received adds the chunks up. A total that
    // was not announced goes into the state as 0.
    auto chunk = [&](std::uint64_t n, std::optional<std::uint64_t> total) {
      received += n;
      std::optional<UpdateState> copy;
      {
        // In place and only on the state of the version being downloaded: a check that replaced
        // the state meanwhile keeps what it stored.
        std::lock_guard lock(s.state_mu);
        if (!s.state || s.state->version != version) return;
        s.state->progress = std::pair{received, total.value_or(0)};
        copy = s.state;
      }
      emit_update_state(copy);
      const auto now = std::chrono::steady_clock::now();
      // The state event above goes out for each chunk, while notices are held to one per 250 ms.
      if (now - last_notice < std::chrono::milliseconds(250)) return;
      last_notice = now;
      auto notice = download_notice(NoticeKind::Progress, "update.download");
      if (total && *total > 0) {
        notice.description = size_text(received) + " / " + size_text(*total);
        // For example 1'500'000 of 6'000'000 bytes reads "1.5 MB / 6.0 MB" at 25.0 percent. The
        // branch asks for a total above 0 so that it never divides by zero.
        notice.progress = static_cast<double>(received) / static_cast<double>(*total) * 100.0;
      } else {
        notice.description = size_text(received);
      }
      publish(std::move(notice));
    };
    auto finished = [] { publish(download_notice(NoticeKind::Progress, "update.verifying")); };
    UpdateHost* h = host();
    bytes = updater_download(*record, h ? h->data_dir() : fs::path(), chunk, finished);
  }

  if (bytes) {
    {
      std::lock_guard lock(s.downloaded_mu);
      // Shared and const: an install keeps its own reference, so a later download can replace the
      // slot without taking the archive away from it.
      s.downloaded = std::make_shared<const UpdateArchive>(std::move(*bytes));
    }
    std::optional<UpdateState> copy;
    {
      std::lock_guard lock(s.state_mu);
      // record holds a value here, since bytes can only have succeeded inside the branch that had
      // one. The version is compared again because a check may have replaced the state during the
      // download.
      if (s.state && s.state->version == record->version) {
        s.state->downloaded = true;
        s.state->progress.reset();
      }
      copy = s.state;
    }
    emit_update_state(copy);
    auto n = download_notice(NoticeKind::Success, "update.ready");
    n.actions = {NoticeAction::Settings};
    publish(std::move(n));
    return {};
  }

  // Remembers whether there was a state at all: without one, a failure sends its notice but no
  // state event.
  bool had_state = false;
  std::optional<UpdateState> copy;
  {
    std::lock_guard lock(s.state_mu);
    if (s.state) {
      had_state = true;
      s.state->progress.reset();
      copy = s.state;
    }
  }
  if (had_state) {
    emit_update_state(copy);
    if (auto* h = host()) h->events().refresh_status_menu();
  }
  auto n = download_notice(NoticeKind::Error, "update.failed");
  n.details = localized(bytes.error());
  n.actions = {NoticeAction::RetryDownload, NoticeAction::Settings};
  publish(std::move(n));
  return fail(bytes.error());
}

void update_download_task() {
  // The logger masks URLs and secrets the text may carry.
  if (auto r = download_pending_update(); !r) platform::log::error("update download: {}", localized(r.error()));
}

// ---- install ----

namespace {

// The system's words for an error number.
core::Message os_error_text(int err) { return core::Message::verbatim(core::os_error_text(err)); }

// Device and inode together name one file. A copied or newly unpacked executable at the same path
// has another inode, which lets a failed install tell whether the original is still there.
struct Identity {
  dev_t dev;
  ino_t ino;
};

// stat follows links, so a link to a regular file passes. One execute bit, whether for owner,
// group or others, is enough.
[[nodiscard]] Result<Identity> check_executable(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(texts::executable_unreadable(os_error_text(errno)));
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return fail(texts::executable_missing());
  return Identity{st.st_dev, st.st_ino};
}

// A copy of the installed tree, symbolic links kept as links.
[[nodiscard]] Result<> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return fail(core::Message::verbatim(core::os_error_text(ec.value())));
  return {};
}

// A new directory "<prefix>XXXXXX" in `parent`, removed with its contents when dropped.
struct ScopedTempDir {
  // Clearing the path gives the directory up: the destructor then leaves everything in place.
  fs::path path;
  ~ScopedTempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

[[nodiscard]] Result<fs::path> make_temp_dir(const fs::path& parent, const std::string& prefix) {
  // mkdtemp writes the chosen name over the six X characters, so it needs this writable string.
  // The directory it makes is open to its owner alone.
  std::string tmpl = (parent / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return fail(os_error_text(errno));
  return fs::path(tmpl);
}

// The build folder of the tree the executable was built in, when it runs from one: the directory
// itself holds the build system's own files, or a directory above it holds the build's cache. An
// update would back up and swap the whole folder with everything the build made in it.
std::optional<fs::path> build_folder_of(const fs::path& install_dir) {
  // symlink_status looks at the entry itself, so a link with a missing target counts as a marker
  // too.
  std::error_code ec;
  for (const char* name : {"CMakeFiles", "cmake_install.cmake", "CMakeCache.txt", "build.ninja"})
    if (fs::exists(fs::symlink_status(install_dir / name, ec))) return install_dir;
  // Walks up to and including the root. For /src/build/app/bin with the cache in /src/build it
  // answers /src/build. The root is its own parent, hence the break.
  for (fs::path dir = install_dir.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(fs::symlink_status(dir / "CMakeCache.txt", ec))) return dir;
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

// Returns like the system call, -1 with errno set. An armed test fault for the target path is
// taken first, and then nothing is renamed.
int rename2(const fs::path& from, const fs::path& to, unsigned flags) {
  if (int err = core::fs::take_fs_fault(core::fs::FsOp::Rename, to)) {
    errno = err;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags));
}

}  // namespace

[[nodiscard]] Result<> restore_previous_app(const fs::path& backup_copy, const fs::path& install_dir,
                                            const fs::path& relative_executable) {
  const fs::path parent = install_dir.parent_path();
  // The root's parent is the root itself; no sibling directory could be made for it.
  if (parent.empty() || install_dir == parent) return fail(texts::install_dir_not_found());
  // Beside the install directory rather than in the temporary directory, because a rename cannot
  // cross file systems. Working on a second copy also leaves the backup untouched if a later step
  // fails.
  auto dir = make_temp_dir(parent, ".velmoran-restore-");
  if (!dir) return fail(dir.error());
  ScopedTempDir guard{*dir};
  const fs::path name = install_dir.filename();
  if (name.empty() || name == "." || name == "..") return fail(texts::bundle_name_not_found());
  const fs::path restore_copy = *dir / name;
  if (auto r = copy_tree(backup_copy, restore_copy); !r) return fail(r.error());
  // The copy is checked before the swap, so an unusable backup does not displace what is
  // installed.
  if (auto r = check_executable(restore_copy / relative_executable); !r) return fail(r.error());
  struct stat st{};
  unsigned flags;
  if (::lstat(install_dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(os_error_text(errno));
    // With nothing there, the rename must not replace a file that appears after the lstat; it
    // fails instead.
    flags = RENAME_NOREPLACE;
  } else if (S_ISDIR(st.st_mode)) {
    // Both trees change places in one step, so the path is not missing in between. The displaced
    // tree ends up in the temporary directory and is removed with it by the guard.
    flags = RENAME_EXCHANGE;
  } else {
    return fail(texts::install_path_occupied());
  }
  if (rename2(restore_copy, install_dir, flags) != 0) return fail(os_error_text(errno));
  if (auto r = check_executable(install_dir / relative_executable); !r) return fail(r.error());
  return {};
}

// Installs with a private backup; on success answers the backup directory, which the caller removes
// once the exit is under way.
[[nodiscard]] Result<fs::path> install_with_backup(const fs::path& executable, const fs::path& install_dir,
                                                   const fs::path& backups, std::string_view archive,
                                                   const UpdateRecord& record) {
  // For /opt/app/bin in /opt/app this is "bin": the place to look for the executable in the copies
  // of the tree.
  const fs::path relative = executable.lexically_relative(install_dir);
  const fs::path name = install_dir.filename();
  if (name.empty() || name == "." || name == "..") return fail(texts::bundle_name_unknown());
  auto identity = check_executable(executable);
  if (!identity) return fail(identity.error());
  // EEXIST is the normal case from the second install on; the checks below then decide whether the
  // directory found is acceptable.
  if (::mkdir(backups.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(texts::backup_dir_failed(os_error_text(errno)));
  struct stat st{};
  // lstat, so a symbolic link in place of the directory is refused rather than followed. Mode 0700
  // passes; 0750 has a group bit within 077 and does not.
  if (::lstat(backups.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) return fail(texts::backup_dir_not_private());
  // The copy is made under a staging name and renamed once complete and checked, so a backup with
  // a final name is a whole one. Both names lie in the same directory, which keeps the rename on
  // one file system.
  auto staging = make_temp_dir(backups, ".staging-");
  if (!staging) return fail(texts::backup_failed(staging.error()));
  ScopedTempDir staging_guard{*staging};
  if (auto r = copy_tree(install_dir, *staging / name); !r) return fail(texts::backup_copy_failed(r.error()));
  if (auto r = check_executable(*staging / name / relative); !r) return fail(r.error());
  const fs::path backup_dir = backups / core::random::uuid_v4();
  if (::rename(staging->c_str(), backup_dir.c_str()) != 0)
    return fail(texts::previous_save_failed(os_error_text(errno)));
  // The directory now lives under its final name, so the guard has nothing left to remove.
  staging_guard.path.clear();
  const fs::path backup_copy = backup_dir / name;

  // An install that reports success still counts as failed when the executable is not usable
  // afterwards.
  std::optional<core::Message> error;
  if (auto r = updater_install(record, archive, install_dir, relative); !r)
    error = r.error();
  else if (auto c = check_executable(executable); !c)
    error = c.error();
  if (!error) return backup_dir;

  std::error_code ec;
  // The same device and inode as before mean the original tree was not replaced, so the backup can
  // go and nothing needs restoring.
  if (auto now = check_executable(executable); now && now->dev == identity->dev && now->ino == identity->ino) {
    fs::remove_all(backup_dir, ec);
    return fail(texts::incomplete_original_kept(std::move(*error)));
  }
  // Another file, or none, is at the path: the old tree is put back from the backup. The backup is
  // deleted only if that works; otherwise it stays and the error names its path, so the user can
  // recover by hand.
  if (auto r = restore_previous_app(backup_copy, install_dir, relative); r) {
    fs::remove_all(backup_dir, ec);
    return fail(texts::incomplete_previous_restored(std::move(*error), install_dir.string()));
  } else {
    return fail(
        texts::incomplete_restore_failed(std::move(*error), r.error(), backup_copy.string(), install_dir.string()));
  }
}

[[nodiscard]] Result<> update_install() {
  Slots& s = slots();
  // Does not wait: a second request gets an error at once instead of installing again after the
  // first.
  std::unique_lock install(s.install_mu, std::try_to_lock);
  if (!install.owns_lock()) return fail(texts::install_running());
  // The archive is shared, not copied: the slot keeps it for other readers meanwhile.
  std::shared_ptr<const UpdateArchive> archive;
  {
    std::lock_guard lock(s.downloaded_mu);
    archive = s.downloaded;
  }
  if (!archive) return fail(texts::not_downloaded());
  std::optional<UpdateRecord> record;
  {
    std::lock_guard lock(s.pending_mu);
    record = s.pending;
  }
  if (!record) return fail(texts::no_pending_install());
  UpdateHost* h = host();
  if (!h) return fail(texts::not_set_up());
  auto exe = h->executable_path();
  if (!exe) return fail(exe.error());
  // The installed tree is the executable's directory; it must be an ordinary directory below the root.
  const fs::path install_dir = exe->parent_path();
  struct stat st{};
  // The order matters: st is read only after lstat has filled it. As lstat does not follow links,
  // an install directory that is itself a link is refused.
  if (!exe->is_absolute() || install_dir == install_dir.root_path() || install_dir.filename().empty() ||
      ::lstat(install_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(texts::bundle_not_found());
  if (auto build = build_folder_of(install_dir)) return fail(texts::runs_from_build_folder(build->string()));
  const fs::path backups = h->data_dir() / "update-backups";
  // Whether the exit can hand the engine over is known before anything is replaced.
  if (auto r = h->check_handoff(); !r) return fail(r.error());
  // install_with_backup gets a view of the archive's bytes; the local shared pointer keeps them
  // alive until it returns.
  auto backup = install_with_backup(*exe, install_dir, backups, archive->bytes(), *record);
  if (!backup) return fail(backup.error());
  // The backup stays until the exit is under way: a failed exit leaves the user a way back.
  if (auto r = h->request_exit_for_update(); !r) return fail(r.error());
  std::error_code ec;
  // A failed removal is only logged, because the new version is in place and the exit can no
  // longer be undone.
  fs::remove_all(*backup, ec);
  if (ec) platform::log::warn("could not remove completed update backup: {}", ec.message());
  h->request_restart();
  return {};
}

void reset_update_slots_for_test() {
  Slots& s = slots();
  install_update_host(nullptr, {});
  // Takes the three locks together without risk of deadlock. The host is cleared before, under its
  // own lock.
  std::scoped_lock lock(s.state_mu, s.pending_mu, s.downloaded_mu);
  s.state.reset();
  s.pending.reset();
  s.downloaded.reset();
}

bool downloaded_update_present() {
  std::lock_guard lock(slots().downloaded_mu);
  return slots().downloaded != nullptr;
}

}  // namespace velmoran::app::settings
