#include "core/store/store_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "core/fs/file_ops.h"
#include "core/store/texts.h"
#include "core/text/utf8.h"

namespace velmoran::core {
namespace {

namespace stdfs = std::filesystem;

IoError io_from(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

stdfs::path snapshot_dir_of(const stdfs::path& store_path) { return store_path.parent_path() / kSnapshotDirName; }

bool is_regular_no_follow(const stdfs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Names of the entries of a directory.
[[nodiscard]] std::expected<std::vector<std::string>, IoError> entry_names(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_from(ec));
  std::vector<std::string> names;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_from(ec));
    names.push_back(it->path().filename().native());
  }
  if (ec) return std::unexpected(io_from(ec));
  return names;
}

// Keeps the newest `keep` quarantined copies besides `just_made`; each holds the user's secrets,
// so they must not pile up. Only regular files are removed; a failed removal is ignored.
void prune_quarantined(const stdfs::path& data_dir, const std::string& just_made) {
  auto names = entry_names(data_dir);
  if (!names) return;
  std::vector<std::string> older;
  for (auto& name : *names) {
    if (name != just_made && is_quarantine_name(name) && is_regular_no_follow(data_dir / name)) older.push_back(name);
  }
  std::sort(older.begin(), older.end());
  const std::size_t keep_others = kKeptQuarantined - 1;
  for (std::size_t i = 0; i + keep_others < older.size(); ++i) ::unlink((data_dir / older[i]).c_str());
}

// Moves what stands in the place of the snapshot directory aside when it is no directory (a file, a
// symbolic link, which is not followed): renamed to "snapshots.corrupt-<n>" beside it and kept.
// Answers the new name, or none when nothing or a directory stands there.
[[nodiscard]] std::expected<std::optional<std::string>, IoError> move_aside_stray_snapshot_entry(
    const stdfs::path& store_path) {
  const stdfs::path dir = snapshot_dir_of(store_path);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(IoError::from_errno(errno));
  }
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  std::string name = std::string(kMovedSnapshotEntryPrefix) + fs::unix_nanos_text();
  if (::rename(dir.c_str(), (dir.parent_path() / name).c_str()) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return name;
}

// Writes the document to the store file atomically, streaming its text; `recycle` is a pruned
// snapshot whose file the write may reuse.
[[nodiscard]] std::expected<void, CoreError> write_store_file(const stdfs::path& store_path, const StoreSchema& schema,
                                                              const stdfs::path* recycle = nullptr) {
  auto written = fs::write_file_atomic_from(
      store_path, [&](const fs::ByteSink& sink) { stream_store_pretty(schema, sink); }, recycle);
  if (!written) return std::unexpected(CoreError(written.error()));
  return {};
}

}  // namespace

bool is_snapshot_name(std::string_view name) {
  constexpr std::string_view prefix = "store-", suffix = ".json";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_quarantine_name(std::string_view name) {
  return name.starts_with(kQuarantinePrefix) && text::is_valid_utf8(name);
}

Message StoreRecovery::message() const {
  return source == "default" ? texts::store_started_with_defaults() : texts::store_restored_from_snapshot();
}

[[nodiscard]] std::expected<std::vector<stdfs::path>, CoreError> list_snapshots(const stdfs::path& store_path) {
  const stdfs::path dir = snapshot_dir_of(store_path);
  struct stat st;
  // Not followed: a link in its place is no snapshot directory, nor is a file (the next save moves
  // either aside).
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::vector<stdfs::path>{};
  if (auto ok = fs::ensure_private_dir(dir); !ok) return std::unexpected(CoreError(ok.error()));
  auto names = entry_names(dir);
  if (!names) return std::unexpected(CoreError(names.error()));
  std::vector<stdfs::path> out;
  for (const auto& name : *names) {
    stdfs::path p = dir / name;
    // Directories and symbolic links that carry a snapshot name are not snapshots.
    if (is_snapshot_name(name) && is_regular_no_follow(p)) out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end());
  return out;
}

[[nodiscard]] std::expected<StoreSchema, CoreError> load_snapshot(const stdfs::path& store_path,
                                                                  std::string_view name) {
  auto listed = list_snapshots(store_path);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto it =
      std::find_if(listed->begin(), listed->end(), [&](const stdfs::path& p) { return p.filename().native() == name; });
  if (it == listed->end()) {
    return std::unexpected(CoreError(IoError::custom(IoErrorKind::NotFound, "Snapshot not found")));
  }
  auto bytes = fs::read_file(*it);
  if (!bytes) return std::unexpected(CoreError(bytes.error()));
  return parse_store_json(*bytes);
}

[[nodiscard]] std::expected<Store, CoreError> open_store(const stdfs::path& data_dir) {
  if (auto ok = fs::ensure_private_dir(data_dir); !ok) return std::unexpected(CoreError(ok.error()));
  const stdfs::path store_path = data_dir / kStoreFileName;
  // Temporary files of writes that a crash or kill cut short hold copies of the user's data: those
  // of the store's two folders go here (the data directory also serves the journals, statistics,
  // ...), whoever opens the store; the application's start cleans its other folders too.
  fs::remove_orphaned_temp_files(data_dir);

  // A symbolic link or directory named store.json is refused here, never followed.
  bool store_missing = false;
  if (auto ok = fs::ensure_regular_file(store_path); !ok) {
    if (ok.error().kind != IoErrorKind::NotFound) return std::unexpected(CoreError(ok.error()));
    store_missing = true;
  }

  // The snapshot directory itself is checked without following a link; a file or a link in its
  // place is moved aside, or every save would fail to make the directory. Its snapshot files are
  // made private, and snapshot-named entries of other kinds are passed over. None of this stops the
  // opening: the store file is what the user needs, the snapshots only back it up.
  std::vector<SkippedSnapshot> skipped;
  std::optional<std::string> moved_entry;
  if (auto moved = move_aside_stray_snapshot_entry(store_path); !moved)
    skipped.push_back({std::string(kSnapshotDirName), moved.error()});
  else
    moved_entry = std::move(*moved);
  const stdfs::path snapshot_dir = snapshot_dir_of(store_path);
  std::vector<stdfs::path> snapshots;
  struct stat st;
  // Anything but a directory there now was recorded by the move above.
  if (::lstat(snapshot_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto ok = fs::ensure_private_dir(snapshot_dir); !ok) {
      skipped.push_back({std::string(kSnapshotDirName), ok.error()});
    } else {
      fs::remove_orphaned_temp_files(snapshot_dir);
      if (auto listed = list_snapshots(store_path); !listed) {
        const IoError* io = listed.error().io();
        skipped.push_back({std::string(kSnapshotDirName), io ? *io : IoError::custom(IoErrorKind::Other, "")});
      } else {
        for (auto& p : *listed) {
          if (auto ok = fs::ensure_regular_file(p); !ok)
            skipped.push_back({p.filename().native(), ok.error()});
          else
            snapshots.push_back(std::move(p));
        }
      }
    }
  }

  if (!store_missing) {
    auto bytes = fs::read_file(store_path);
    if (!bytes) return std::unexpected(CoreError(bytes.error()));
    auto parsed = parse_store_json(*bytes);
    if (parsed) return Store{store_path, std::move(*parsed), std::nullopt, std::move(skipped), std::move(moved_entry)};
    if (parsed.error().kind() == CoreError::Kind::SchemaTooNew) return std::unexpected(std::move(parsed.error()));
  }

  // Newest readable snapshot first.
  std::optional<StoreSchema> recovered;
  std::string recovered_name;
  for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it) {
    auto bytes = fs::read_file(*it);
    if (!bytes) {
      skipped.push_back({it->filename().native(), bytes.error()});
      continue;
    }
    auto parsed = parse_store_json(*bytes);
    if (parsed) {
      recovered = std::move(*parsed);
      recovered_name = it->filename().native();
      break;
    }
    if (parsed.error().kind() == CoreError::Kind::SchemaTooNew) return std::unexpected(std::move(parsed.error()));
  }

  auto names = entry_names(data_dir);
  if (!names) return std::unexpected(CoreError(names.error()));
  std::optional<std::string> greatest_quarantined;
  for (auto& name : *names) {
    if (is_quarantine_name(name) && (!greatest_quarantined || name > *greatest_quarantined))
      greatest_quarantined = name;
  }

  if (store_missing && !recovered && !greatest_quarantined) {
    return Store{store_path, default_store_schema(), std::nullopt, std::move(skipped), std::move(moved_entry)};
  }

  std::optional<std::string> quarantined;
  if (!store_missing) {
    std::string name = std::string(kQuarantinePrefix) + fs::unix_nanos_text();
    if (::rename(store_path.c_str(), (data_dir / name).c_str()) != 0) {
      return std::unexpected(CoreError(IoError::from_errno(errno)));
    }
    prune_quarantined(data_dir, name);
    quarantined = std::move(name);
  } else {
    quarantined = std::move(greatest_quarantined);
  }

  StoreRecovery recovery;
  StoreSchema schema;
  if (recovered) {
    schema = std::move(*recovered);
    recovery.source = "snapshot:" + recovered_name;
  } else {
    schema = default_store_schema();
    recovery.source = "default";
  }
  recovery.quarantined = std::move(quarantined);

  if (auto ok = write_store_file(store_path, schema); !ok) return std::unexpected(std::move(ok.error()));
  return Store{store_path, std::move(schema), std::move(recovery), std::move(skipped), std::move(moved_entry)};
}

[[nodiscard]] std::expected<void, CoreError> save_store(Store& store) {
  store.schema.schema_version = kStoreSchemaVersion;
  struct stat st;
  if (::stat(store.path.c_str(), &st) == 0) {
    const stdfs::path dir = snapshot_dir_of(store.path);
    auto moved = move_aside_stray_snapshot_entry(store.path);
    if (!moved) return std::unexpected(CoreError(moved.error()));
    if (*moved) store.moved_snapshot_entry = std::move(*moved);
    if (auto ok = fs::ensure_private_dir(dir); !ok) return std::unexpected(CoreError(ok.error()));
    // The snapshot is the current store.json byte for byte: store.json is only ever replaced by
    // rename, never written in place, so a second name for its file is such a copy at no cost.
    const std::string name = "store-" + fs::unix_nanos_text() + ".json";
    if (auto ok = fs::link_file_atomic(dir / name, store.path); !ok) return std::unexpected(CoreError(ok.error()));
    auto listed = list_snapshots(store.path);
    if (!listed) return std::unexpected(std::move(listed.error()));
    // A snapshot that cannot be deleted stays; the save goes on. The last of the pruned ones goes
    // with the write of store.json below, which takes its file for the new bytes: a pruned file
    // freed and a new one allocated would cost as much as the write itself.
    std::optional<stdfs::path> recycle;
    for (std::size_t i = 0; i + kKeptSnapshots < listed->size(); ++i) {
      if (recycle) ::unlink(recycle->c_str());
      recycle = (*listed)[i];
    }
    return write_store_file(store.path, store.schema, recycle ? &*recycle : nullptr);
  }
  return write_store_file(store.path, store.schema);
}

}  // namespace velmoran::core
