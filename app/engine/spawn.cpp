#include "app/engine/spawn.h"

#include "core/random/random.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/data/decision_log.h"
#include "app/engine/descriptor.h"
#include "app/engine/digest.h"
#include "app/engine/http.h"
#include "app/engine/manager_internal.h"
#include "app/engine/processes.h"
#include "app/engine/release_table.h"
#include "app/engine/texts.h"
#include "app/language/message_language.h"
#include "app/platform/log/log.h"
#include "core/base/quote.h"
#include "core/fs/file_ops.h"
#include "core/text/utf8.h"

namespace velmoran::app::engine {

using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kGeoBodyLimit = 64ull * 1024 * 1024;
constexpr auto kGeoRequestLimit = 90s;
constexpr long kGeoRedirectLimit = 5;

std::string errno_text(int err) { return std::strerror(err); }

// The temporary file of a download: the target with its extension replaced by "part".
fs::path part_path(const fs::path& target) {
  fs::path p = target;
  p.replace_extension("part");
  return p;
}

// Renames the download over the target; a permission-denied rename (the file held by a leftover
// engine) is retried after stopping the leftovers, three times.
[[nodiscard]] Result<> rename_over(const fs::path& from, const fs::path& to, const fs::path& binary,
                                   const fs::path& runtime_dir, std::optional<pid_t> child, platform::Clock& clock) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  int err = errno;
  if (err != EACCES && err != EPERM) return fail(core::Message::verbatim(errno_text(err)));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::size_t killed = kill_leftover_cores(binary, runtime_dir, to, child, clock);
    append_core_log_line(
        runtime_dir, fmt::format("geo file occupied (attempt {}/{}): killed {} leftover core(s)", attempt, 3, killed));
    if (attempt == 3) break;
    clock.sleep_for(700ms);
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    err = errno;
    if (err != EACCES && err != EPERM) return fail(core::Message::verbatim(errno_text(err)));
  }
  return fail(texts::file_in_use(errno_text(err)));
}

// Downloads one geo file from its sources; the error when every source failed. The files are a
// rolling release: HTTPS only (redirects included, as the release downloads answer), a bound on the
// body and the sanity check; a digest is checked only where the table pins one.
[[nodiscard]] Result<> download_geo_file(const GeoFile& geo, const fs::path& target, const ReleaseTable& table,
                                         const fs::path& binary, const fs::path& runtime_dir,
                                         std::optional<pid_t> child, platform::Clock& clock) {
  const fs::path dir = target.parent_path();
  const fs::path part = part_path(target);
  core::Message last_error = texts::no_source_attempted();
  for (const auto& url : geo.sources) {
    append_core_log_line(dir, fmt::format("Downloading {} from {}", geo.name, url));
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(core::Message::verbatim(errno_text(errno)));
    std::uint64_t received = 0;
    bool too_large = false;
    std::string write_error;
    Sha256 digest;
    HttpOptions o;
    o.clock = &clock;
    o.overall = kGeoRequestLimit;
    o.max_redirects = kGeoRedirectLimit;
    o.https_only = true;
    o.allow_file = table.geo_sources_are_files;
    o.ca_file = table.ca_file;
    auto r = http_request(url, o, [&](std::string_view chunk) {
      received += chunk.size();
      if (received > kGeoBodyLimit) {
        too_large = true;
        return BodyNext::Stop;
      }
      digest.update(chunk);
      if (auto w = core::fs::write_all_fd(fd, chunk); !w) {
        write_error = w.error().to_string();
        return BodyNext::Stop;
      }
      return BodyNext::More;
    });
    int sync_rc = 0;
    while ((sync_rc = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    const int sync_err = sync_rc != 0 ? errno : 0;
    ::close(fd);
    auto discard = [&] {
      std::error_code ec;
      fs::remove(part, ec);
    };
    if (too_large) {
      last_error = texts::geo_too_large(url);
      discard();
      continue;
    }
    if (!write_error.empty()) {
      last_error = texts::source_failed(url, write_error);
      discard();
      continue;
    }
    if (!r) {
      last_error = texts::source_failed(url, r.error().text);
      discard();
      continue;
    }
    if (r->status >= 400) {
      last_error = texts::source_status(url, r->status);
      discard();
      continue;
    }
    if (sync_err != 0) {
      last_error = texts::source_failed(url, errno_text(sync_err));
      discard();
      continue;
    }
    if (!geo_file_is_valid(geo.name, part, geo.min_size)) {
      last_error = texts::geo_failed_sanity_check(url);
      discard();
      continue;
    }
    if (const std::string got = digest.hex(); geo.sha256 && got != *geo.sha256) {
      last_error = texts::geo_digest_mismatch(url, got);
      discard();
      continue;
    }
    if (auto moved = rename_over(part, target, binary, runtime_dir, child, clock); !moved) return moved;
    std::error_code ec;
    const auto size = fs::file_size(target, ec);
    append_core_log_line(dir, fmt::format("Downloaded {} ({} bytes)", geo.name, ec ? 0 : size));
    return {};
  }
  return fail(texts::all_sources_failed(last_error));
}

void spawn_failed(CoreManager& manager, HeldCell& cell, std::string message) {
  cell.unlock();
  set_core_status(manager, CoreStatus::crashed(std::move(message)));
}

}  // namespace

std::vector<std::string> engine_args(const fs::path& binary, const fs::path& runtime_dir) {
  const std::string config = (runtime_dir / "config.yaml").string();
  if (binary_name_is(binary, "sing-box")) return {"run", "-D", runtime_dir.string(), "-c", config};
  return {"-d", runtime_dir.string(), "-f", config};
}

bool geo_file_is_valid(std::string_view name, const fs::path& path, std::uint64_t min_size) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < min_size) return false;
  if (name.size() < 6 || !name.ends_with("metadb")) return true;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const off_t tail = std::min<off_t>(st.st_size, 65536);
  std::string buf(static_cast<std::size_t>(tail), '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, st.st_size - tail + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != buf.size()) return false;
  static const std::string marker =
      "\xAB\xCD\xEF"
      "MaxMind.com";
  return buf.find(marker) != std::string::npos;
}

void append_core_log_line(const fs::path& dir, std::string_view line) {
  auto fd = core::fs::open_private_file(dir / "core-stdio.log", O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return;
  (void)core::fs::write_all_fd(*fd, fmt::format("[velmoran] {}\n", line));
  ::close(*fd);
}

std::size_t kill_leftover_cores(const fs::path& binary, const fs::path& runtime_dir, const fs::path& in_use,
                                std::optional<pid_t> current_child, platform::Clock& clock) {
  // Only this data directory's engines: the one its descriptor names, and one of our engine
  // executables that holds the file. Another engine of the same executable elsewhere on the machine,
  // another user's or another data directory's, is none of this spawn's business.
  const auto spared = [&](pid_t pid) {
    return pid < 1 || pid == ::getpid() || (current_child && pid == *current_child);
  };
  std::vector<std::pair<pid_t, std::optional<fs::path>>> leftovers;
  if (const auto d = read_core_descriptor(runtime_dir); d && !spared(static_cast<pid_t>(d->pid)))
    leftovers.emplace_back(static_cast<pid_t>(d->pid), d->binary_path);
  for (auto& [pid, path] : processes_with_paths(known_core_paths(binary, runtime_dir))) {
    if (spared(pid) || std::any_of(leftovers.begin(), leftovers.end(), [&](const auto& l) { return l.first == pid; }))
      continue;
    if (process_maps_file(pid, in_use, clock)) leftovers.emplace_back(pid, std::move(path));
  }
  // Each is stopped only once its identity is proven (a descriptor without an executable: never).
  std::size_t verified_stops = 0;
  for (const auto& [pid, path] : leftovers)
    if (external_core_kill(pid, path, runtime_dir, clock)) ++verified_stops;
  return verified_stops;
}

[[nodiscard]] Result<> prepare_geo_files(const fs::path& binary, const fs::path& runtime_dir,
                                         std::optional<pid_t> current_child, platform::Clock& clock) {
  const ReleaseTable& table = release_table();
  for (const GeoFile& geo : table.geo) {
    const fs::path target = runtime_dir / geo.name;
    if (geo_file_is_valid(geo.name, target, geo.min_size)) continue;
    auto r = download_geo_file(geo, target, table, binary, runtime_dir, current_child, clock);
    if (r) continue;
    if (!geo.required) {
      append_core_log_line(runtime_dir,
                           fmt::format("{} download failed (non-fatal): {}", geo.name, localized(r.error())));
      continue;
    }
    return fail(texts::geo_required_hint(geo.name, r.error()));
  }
  return {};
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < n) {
    const auto b = static_cast<unsigned char>(text[pos]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    pos = std::min(text.size(), pos + len);
    ++count;
  }
  return std::string(text.substr(0, pos));
}

namespace {

// The geo data, before anything is locked (a download can take minutes); false when the start
// failed for want of it.
bool prepare_geo_data(CoreManager& m) {
  if (!m.settings.prepare_geo) return true;
  std::optional<pid_t> snapshot;
  {
    const auto cell = hold_cell(m);
    if (cell->child) snapshot = cell->child->pid();
  }
  if (auto geo = prepare_geo_files(m.binary_path, m.runtime_dir, snapshot, m.clock()); !geo) {
    fail_core_start(m, snapshot, localized(texts::geo_prepare_failed(geo.error())));
    return false;
  }
  return true;
}

// No stop, adoption or configuration hold, and the child this spawn replaces (if any) is still the
// cell's: a first start has none, a restart names the one it replaces.
bool spawn_still_wanted(const StatusCell& c, std::optional<pid_t> expected_child) {
  if (c.stop_requested || c.adopted || c.config_error_hold) return false;
  if (!expected_child && c.child) return false;
  if (expected_child && (!c.child || c.child->pid() != *expected_child)) return false;
  return true;
}

// A restart runs with a secret of its own: whatever listened on the port while the engine was down
// and learned the old one learns nothing of the new engine's. The old secret is 32 random hex
// digits, found in the configuration only where it was written.
void rotate_controller_secret(StatusCell& c, std::string& config) {
  const std::string fresh = core::random::uuid_v4_hex();
  for (auto at = config.find(*c.controller_secret); at != std::string::npos;
       at = config.find(*c.controller_secret, at + fresh.size()))
    config.replace(at, c.controller_secret->size(), fresh);
  c.controller_secret = fresh;
}

// The configuration of this start chain as the engine is to read it: on a restart with a fresh
// secret in place of the old. The caller holds the status lock.
[[nodiscard]] Result<RunningSnapshotPtr> config_to_write(StatusCell& c, bool rotate) {
  if (!c.running || !c.running->text) return fail(texts::no_cached_config());
  if (rotate && !c.controller_secret->empty()) {
    RunningSnapshot rotated = *c.running;
    rotate_controller_secret(c, *rotated.text);
    c.running = std::make_shared<const RunningSnapshot>(std::move(rotated));
  }
  return c.running;
}

// Standard output and error share one emptied log file: two descriptors of it. Appending: the log
// can be cut to its tail while the engine writes (an engine kept across runs).
[[nodiscard]] Result<std::pair<int, int>> open_stdio_log(const CoreManager& m) {
  auto log_fd = core::fs::open_private_file(m.runtime_dir / "core-stdio.log", O_WRONLY | O_APPEND | O_CREAT);
  if (!log_fd) return fail(texts::open_core_log(log_fd.error().to_string()));
  if (::ftruncate(*log_fd, 0) != 0) {
    const int err = errno;
    ::close(*log_fd);
    return fail(texts::open_core_log(errno_text(err)));
  }
  const int err_fd = ::fcntl(*log_fd, F_DUPFD_CLOEXEC, 0);
  if (err_fd < 0) {
    const int err = errno;
    ::close(*log_fd);
    return fail(texts::clone_core_log(errno_text(err)));
  }
  return std::pair{*log_fd, err_fd};
}

[[nodiscard]] Result<platform::Child> spawn(const CoreManager& m) {
  auto fds = open_stdio_log(m);
  if (!fds) return fail(fds.error());
  platform::ProcessSpec spec;
  spec.program = m.binary_path;
  spec.args = engine_args(m.binary_path, m.runtime_dir);
  spec.stdout_fd = fds->first;
  spec.stderr_fd = fds->second;
  auto child = platform::Child::spawn(spec, false);
  ::close(fds->first);
  ::close(fds->second);
  if (!child) return fail(texts::spawn_core_failed(child.error()));
  return std::move(*child);
}

// The cell takes the child in place of anything adopted.
void record_child(CoreManager& m, StatusCell& c, platform::Child child) {
  const pid_t pid = child.pid();
  c.external_pid.reset();
  c.external_path.reset();
  c.adopted = false;
  c.child = std::move(child);
  c.identity = spawned_engine_identity(pid, m.binary_path);
}

// The descriptor lets a later run find the child, while it is still the cell's (a stop that came
// meanwhile removes the descriptor instead). Written after the status lock.
void persist_child_descriptor(CoreManager& m, pid_t pid) {
  auto d = persist_descriptor_if(m, [pid](const StatusCell& c) { return c.child && c.child->pid() == pid; });
  if (!d) platform::log::error("could not persist core descriptor: {}", localized(d.error()));
}

// The configuration may hold credentials: its length and digest identify it, its text stays out.
void log_spawn_decision(const CoreManager& m, pid_t pid) {
  std::string written;
  if (auto text = core::fs::read_file(m.runtime_dir / "config.yaml")) written = std::move(*text);
  append_core_decision_log(m.runtime_dir, fmt::format("spawned: pid={} bin={} cfg_len={} cfg_sha256={}", pid,
                                                      m.binary_path.string(), written.size(), sha256_hex(written)));
}

// The readiness watch moves the status on from Starting.
void start_readiness_watch(const std::shared_ptr<CoreManager>& manager, pid_t pid, std::uint16_t port,
                           const std::string& secret) {
  try {
    manager->env.threads->spawn(
        [manager, pid, port, secret](std::stop_token stop) { readiness_watch(manager, pid, port, secret, stop); });
  } catch (const std::system_error& e) {
    platform::log::error("core spawn: could not start the readiness watch: {}", e.what());
  }
}

}  // namespace

void spawn_core(const std::shared_ptr<CoreManager>& manager, std::optional<pid_t> expected_child) {
  CoreManager& m = *manager;
  if (m.env.spawn_begins) m.env.spawn_begins();
  if (!prepare_geo_data(m)) return;
  // The configuration the engine reads carries the mode recorded now: a mode change waits for the
  // write instead of landing between the reading and the spawn. A start that reads the mode itself
  // holds the lock already (it is recursive); the automatic restart takes it only here, never across
  // the geo data's download. Lock order: the mode's lock, then the status lock.
  std::uint16_t port = 0;
  std::string secret;
  pid_t pid = 0;
  auto mode = m.env.routing->hold();
  // The configuration (large, and flushed to the device) is written after the status lock, so no
  // reader of the status waits for it; the child is spawned under the lock only while the cell still
  // holds what was written, else it is written again.
  bool rotate = expected_child.has_value();
  for (;;) {
    RunningSnapshotPtr written;
    {
      auto cell = hold_cell(m);
      if (!spawn_still_wanted(*cell, expected_child)) return;
      if (!cell->controller_secret || !cell->controller_port) return spawn_failed(m, cell, "controller state missing");
      auto config = config_to_write(*cell, std::exchange(rotate, false));
      if (!config) return spawn_failed(m, cell, localized(config.error()));
      written = std::move(*config);
    }
    if (m.env.file_write_begins) m.env.file_write_begins(m.runtime_dir / "config.yaml");
    const auto w = core::fs::write_file_atomic(m.runtime_dir / "config.yaml", *written->text);
    auto cell = hold_cell(m);
    if (!spawn_still_wanted(*cell, expected_child)) return;
    if (cell->running != written || !cell->controller_secret || !cell->controller_port) continue;
    if (!w) return spawn_failed(m, cell, localized(texts::spawn_write_config(w.error().to_string())));
    port = *cell->controller_port;
    secret = *cell->controller_secret;
    auto child = spawn(m);
    if (!child) return spawn_failed(m, cell, localized(child.error()));
    pid = child->pid();
    record_child(m, *cell, std::move(*child));
    break;
  }
  persist_child_descriptor(m, pid);
  mode.unlock();

  log_spawn_decision(m, pid);
  if (expected_child) set_core_status(m, CoreStatus::starting());
  start_readiness_watch(manager, pid, port, secret);
}

}  // namespace velmoran::app::engine
