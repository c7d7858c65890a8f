#include "core/traffic_stats/traffic_stats_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <unordered_set>

#include "core/fs/file_ops.h"
#include "core/traffic_stats/texts.h"

namespace velmoran::core::traffic_stats {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

enum class ReadOutcome { Content, Oversized };

// Reads the file without following a link or blocking on a non-regular file; a missing or
// unreadable file reads as empty. Never reads more than one byte beyond the load limit.
ReadOutcome read_stats_file(const std::filesystem::path& path, std::string& out) {
  out.clear();
  auto fd = fs::open_private_file(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return ReadOutcome::Content;
  struct stat st{};
  if (::fstat(*fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxLoadBytes) {
    ::close(*fd);
    return ReadOutcome::Oversized;
  }
  char buf[65536];
  while (out.size() <= kMaxLoadBytes) {
    const std::size_t want = std::min<std::size_t>(sizeof buf, kMaxLoadBytes + 1 - out.size());
    ssize_t n = ::read(*fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  return out.size() > kMaxLoadBytes ? ReadOutcome::Oversized : ReadOutcome::Content;
}

BucketMap rebuild_bucket(const BucketMap& loaded) {
  BucketMap out;
  for (const auto& [key, bytes] : loaded) add_to_day_bucket(out, key, bytes.up, bytes.down);
  return out;
}

}  // namespace

TrafficStatsEnv default_traffic_stats_env() {
  return {
      [] { return std::chrono::system_clock::now(); },
      [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
      },
      [](const std::filesystem::path& path, std::string_view bytes) -> std::expected<void, std::string> {
        if (auto written = fs::write_file_atomic(path, bytes); !written) {
          return std::unexpected(written.error().to_string());
        }
        return {};
      },
      kMaxFileBytes,
  };
}

void add_to_day_bucket(BucketMap& map, std::string_view key, std::uint64_t up, std::uint64_t down) {
  if (key.size() > kMaxBucketKeyBytes) key = kOtherKey;
  auto it = map.find(std::string(key));
  if (it == map.end()) {
    if (map.size() >= kMaxBucketKeys) {
      key = kOtherKey;
      it = map.find(std::string(key));
    }
    if (it == map.end()) it = map.emplace(std::string(key), ByteCount{}).first;
  }
  it->second.up = saturating_add(it->second.up, up);
  it->second.down = saturating_add(it->second.down, down);
}

bool apply_day_window(DayMap& days, std::string_view today) {
  // Days older than the window go. Dates after today stay while they lie within a window's length
  // of it: the clock may have stepped back (a time-zone change westward), and that day is history
  // recorded a moment ago. Keys that are no dates go too. Without a readable today nothing goes.
  const auto today_number = parse_date_key(today);
  if (!today_number) return false;
  const std::string cutoff = day_window_cutoff(today);
  const auto latest = format_date_key(*today_number + kDayWindowDates - 1);
  return std::erase_if(days, [&](const auto& day) {
           if (!parse_date_key(day.first)) return true;
           return day.first < cutoff || (latest && day.first > *latest);
         }) > 0;
}

TrafficStatsStore::TrafficStatsStore(std::filesystem::path file_path, TrafficStatsEnv env)
    : file_path_(std::move(file_path)), env_(std::move(env)) {}

void TrafficStatsStore::record_connection_snapshot(std::span<const ConnectionSample> samples) {
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(data_mu_);
    if (data_.paused) return;
    epoch = epoch_;
  }
  const std::string today_key = today();

  std::lock_guard lock(data_mu_);
  if (data_.paused || epoch_ != epoch) return;  // a clear or pause change came in between
  if (apply_day_window(data_.days, today_key)) {
    dirty_ = true;
    ++revision_;
  }
  const auto used = samples.first(std::min(samples.size(), kMaxBasisIds));

  if (data_.rebaseline) {
    BasisMap basis;
    for (const ConnectionSample& s : used) {
      if (s.id.size() <= kMaxBasisIdBytes) basis.insert_or_assign(s.id, ByteCount{s.upload, s.download});
    }
    data_.basis = std::move(basis);
    data_.rebaseline = false;
    dirty_ = true;
    ++revision_;
    return;
  }

  DayBuckets& day = data_.days[today_key];
  bool changed = false;
  std::unordered_set<std::string_view> seen;
  seen.reserve(used.size());
  for (const ConnectionSample& s : used) {
    seen.insert(s.id);
    if (s.id.size() > kMaxBasisIdBytes) continue;
    ByteCount& basis = data_.basis[s.id];  // a new connection starts from (0, 0)
    const ByteCount previous = basis;
    basis = ByteCount{s.upload, s.download};
    if (basis != previous) changed = true;
    if (s.upload > previous.up || s.download > previous.down) {
      const std::uint64_t up = s.upload > previous.up ? s.upload - previous.up : 0;
      const std::uint64_t down = s.download > previous.down ? s.download - previous.down : 0;
      add_to_day_bucket(day.domains, s.domain, up, down);
      add_to_day_bucket(day.nodes, s.node, up, down);
      changed = true;
    }
  }
  // Connections past the window are not counted in this frame, but they are still open: their
  // basis stays, so that one that comes back into the window is not counted from zero again.
  for (const ConnectionSample& s : samples.subspan(used.size())) seen.insert(s.id);
  const std::size_t removed =
      std::erase_if(data_.basis, [&](const auto& entry) { return !seen.contains(std::string_view(entry.first)); });
  if (changed || removed > 0) {
    dirty_ = true;
    ++revision_;
  }
}

Result<bool> TrafficStatsStore::save(bool force, std::string_view today_key) {
  StatsDocument copy;
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(data_mu_);
    if (!dirty_) return false;
    if (!force && last_saved_at_) {
      const auto now = env_.monotonic();
      if (now < *last_saved_at_ || now - *last_saved_at_ < kBackgroundSaveSpacing) return false;
    }
    apply_day_window(data_.days, today_key);
    copy = data_;
    revision = revision_;
  }

  // Too large: first the basis goes (it is only the baseline of the connections open now; the
  // file then tells the next start to rebuild it), then the oldest days while more than one is
  // left. Only the copy changes: recording goes on with the full basis.
  RenderedStats parts = render_stats_parts(copy);
  std::size_t dropped = 0;
  std::string text = assemble_stats_file(parts);
  if (text.size() > env_.max_file_bytes && !copy.basis.empty()) {
    parts.basis = empty_basis_text();
    parts.rebaseline = true;
    text = assemble_stats_file(parts);
  }
  while (text.size() > env_.max_file_bytes && parts.days.size() - dropped > 1) {
    ++dropped;
    text = assemble_stats_file(parts, dropped);
  }
  if (text.size() > env_.max_file_bytes) return std::unexpected(texts::capacity_exceeded());

  if (auto written = env_.write_file(file_path_, text); !written)
    return std::unexpected(Message::verbatim(std::move(written.error())));

  std::lock_guard lock(data_mu_);
  if (revision_ == revision) {
    for (std::size_t i = 0; i < dropped; ++i) data_.days.erase(parts.days[i].first);
    dirty_ = false;
  }
  last_saved_at_ = env_.monotonic();
  return true;
}

std::optional<Result<>> TrafficStatsStore::record_now(bool force) {
  const std::string today_key = today();
  std::lock_guard save_lock(save_mu_);
  if (warning()) return std::nullopt;  // the oversized file stays for the user to back up
  auto saved = save(force, today_key);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!*saved) return std::nullopt;
  return Result<>{};
}

Result<> TrafficStatsStore::clear() {
  std::lock_guard save_lock(save_mu_);
  {
    std::lock_guard lock(data_mu_);
    data_.days.clear();
    data_.basis.clear();
    data_.rebaseline = true;
    dirty_ = true;
    ++epoch_;
    ++revision_;
  }
  auto saved = save(true, today());
  if (!saved) return std::unexpected(std::move(saved.error()));
  std::lock_guard lock(warning_mu_);
  warning_.reset();
  return {};
}

Result<> TrafficStatsStore::set_paused(bool paused) {
  if (auto w = warning()) return std::unexpected(std::move(*w));
  std::lock_guard save_lock(save_mu_);
  {
    std::lock_guard lock(data_mu_);
    if (data_.paused != paused) {
      data_.paused = paused;
      data_.rebaseline = true;
      ++epoch_;
      ++revision_;
    }
    dirty_ = true;
  }
  auto saved = save(true, today());
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

bool TrafficStatsStore::paused() const {
  std::lock_guard lock(data_mu_);
  return data_.paused;
}

std::optional<Message> TrafficStatsStore::warning() const {
  std::lock_guard lock(warning_mu_);
  return warning_;
}

std::unique_ptr<TrafficStatsStore> load_traffic_stats(const std::filesystem::path& data_dir, TrafficStatsEnv env) {
  auto path = data_dir / kStatsFileName;
  (void)fs::tighten_file_mode(path);
  std::unique_ptr<TrafficStatsStore> store(new TrafficStatsStore(path, std::move(env)));

  std::string content;
  if (read_stats_file(path, content) == ReadOutcome::Oversized) {
    // The file is left as it is for the user to back up; nothing is recorded until a clear and a
    // resume.
    store->data_.paused = true;
    store->data_.rebaseline = true;
    store->warning_ = texts::history_oversized();
  } else if (auto doc = parse_stats_file(content)) {
    std::erase_if(doc->basis, [](const auto& entry) { return entry.first.size() > kMaxBasisIdBytes; });
    // A basis over the cap is dropped, and the first frame then takes the connections open now as
    // the new one: counted from zero, they would be counted a second time.
    if (doc->basis.size() > kMaxBasisIds) {
      doc->basis.clear();
      doc->rebaseline = true;
    }
    const bool had_days = !doc->days.empty();
    for (auto& [key, day] : doc->days) {
      day.domains = rebuild_bucket(day.domains);
      day.nodes = rebuild_bucket(day.nodes);
    }
    apply_day_window(doc->days, store->today());
    doc->rebaseline = doc->rebaseline || doc->paused;
    store->data_ = std::move(*doc);
    store->dirty_ = had_days;
  }
  store->record_now(true);
  return store;
}

}  // namespace velmoran::core::traffic_stats
