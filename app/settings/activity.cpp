/*
 * Decides when the daily report is due, sends it and keeps its bookkeeping on disk. The thread's
 * loop runs a pass every ten seconds; a pass picks the route and records the attempt under the
 * state's mutex, posts with the mutex released, then takes it again to record success. The same
 * mutex guards the on/off switch, so a user's change may land between those locked parts. Counting
 * an attempt and flipping the switch both write the file before memory, so a failed write leaves
 * memory as it was.
 */
#include "app/settings/activity.h"

#include <limits>

#include <fmt/format.h>

#include "app/platform/net/http.h"
#include "core/fs/file_ops.h"
#include "core/json/record.h"
#include "core/json/writer.h"
#include "core/random/random.h"

namespace velmoran::app::settings {

namespace {

// One field table serves reading and writing. The two proxy fields may be absent and then read as
// 0; a text without one of the others fails to parse, which switches reporting off at load.
const core::json::Record<DailyState>& daily_state_record() {
  static const auto r = core::json::Record<DailyState>("DailyState")
                            .required("enabled", &DailyState::enabled)
                            .required("day", &DailyState::day)
                            .required("daily_id", &DailyState::daily_id)
                            .required("direct_attempts", &DailyState::direct_attempts)
                            .required("next_direct", &DailyState::next_direct)
                            .defaulted("proxy_attempts", &DailyState::proxy_attempts, 0)
                            .defaulted("next_proxy", &DailyState::next_proxy, 0)
                            .required("succeeded", &DailyState::succeeded);
  return r;
}

// Compares a with the room left before adding, since an unsigned sum would wrap to a small number
// and make a distant time look long past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Seconds to the next attempt, indexed by the attempts made before this one. The sixth attempt has
// no entry because none follows it that day.
constexpr std::uint64_t kWaits[] = {60, 120, 300, 900, 1800};
constexpr std::uint64_t kMaxAttempt = 5;  // attempts counted 0..5: six a day per route

// POST of the report, within 5 s on the caller's clock; true only for status 204.
bool post_report(const std::string& url, const std::string& body, const std::optional<std::string>& proxy,
                 platform::Clock& clock) {
  platform::net::HttpOptions o;
  o.clock = &clock;
  o.overall = std::chrono::seconds(5);
  o.proxy = proxy;
  o.method = "POST";
  o.body = body;
  o.headers = {"Content-Type: application/json"};
  const auto answer = platform::net::http_request(url, o);
  // A transport failure and any other status, 200 included, count alike as not accepted.
  return answer && answer->status == 204;
}

}  // namespace

// The shift of 28,800 s is 8 h: 57,599 gives 86,399 / 86,400 = 0, and 57,600 gives 1.
std::uint64_t activity_day_index(std::uint64_t unix_seconds) { return saturating_add(unix_seconds, 28'800) / 86'400; }

std::string daily_state_json(const DailyState& s) {
  return daily_state_record().to_text(s, core::json::Layout::Compact);
}

std::optional<DailyState> parse_daily_state(std::string_view text) {
  // One object only (the record reader would also take its array form).
  core::json::Reader probe(text);
  if (probe.peek() != '{') return std::nullopt;
  auto s = daily_state_record().parse(text);
  if (!s) return std::nullopt;
  return *s;
}

std::unique_ptr<ActivityState> load_daily_state(const std::filesystem::path& data_dir) {
  auto a = std::make_unique<ActivityState>();
  a->path = data_dir / "activity-reporting.json";
  auto bytes = core::fs::read_file(a->path);
  if (!bytes) {
    // Any other read error may hide a stored "off", so only an absent file counts as on.
    a->state.enabled = bytes.error().os_error == ENOENT;
    return a;
  }
  if (auto s = parse_daily_state(*bytes))
    a->state = *s;
  else
    a->state.enabled = false;
  return a;
}

[[nodiscard]] std::expected<void, core::IoError> save_daily_state(const std::filesystem::path& path,
                                                                  const DailyState& s) {
  return core::fs::write_file_atomic(path, daily_state_json(s));
}

std::string activity_report_json(const DailyState& s, const ActivityConfig& config) {
  core::json::Writer w(core::json::Layout::Compact);
  w.begin_object();
  w.key("daily_id");
  w.string(s.daily_id);
  w.key("day");
  w.unsigned_integer(s.day);
  w.key("platform");
  w.string(config.platform);
  w.key("version");
  w.string(config.version);
  w.end_object();
  return w.take();
}

bool activity_pass(ActivityState& a, ActivityHost& host, const ActivityConfig& config, std::uint64_t now) {
  if (host.preparing_to_exit()) return false;
  DailyState copy;
  std::optional<std::string> proxy;
  {
    std::lock_guard lock(a.mu);
    if (!a.state.enabled) return true;
    const std::uint64_t today = activity_day_index(now);
    if (today == a.state.day && a.state.succeeded) return true;
    // Any other day than the stored one is a new day: a clock that once ran far ahead must not
    // silence the reports until the wall clock catches up with it.
    if (today != a.state.day || a.state.daily_id.empty()) {
      // An empty identifier also leads here, as on the first pass after a start without a file.
      copy = DailyState{true, today, core::random::uuid_v4_hex(), 0, 0, 0, 0, false};
    } else {
      copy = a.state;
      // The proxy route opens only after a direct attempt today and goes first whenever it is due;
      // otherwise the direct route is tried, with its own count and due time.
      if (copy.direct_attempts >= 1 && copy.proxy_attempts <= kMaxAttempt && now >= copy.next_proxy) {
        if (auto port = host.engine_route_port()) proxy = fmt::format("http://127.0.0.1:{}", *port);
      }
    }
    std::uint64_t& count = proxy ? copy.proxy_attempts : copy.direct_attempts;
    std::uint64_t& next = proxy ? copy.next_proxy : copy.next_direct;
    if (!proxy && (copy.direct_attempts > kMaxAttempt || now < copy.next_direct)) return true;
    // With one attempt made and now = 1000, kWaits[1] sets next to 1120 and count becomes 2. At
    // count 5 the table has ended: next stays, and the new count of 6 closes the route for the
    // day.
    if (count < 5) next = saturating_add(now, kWaits[count]);
    count += 1;
    // Written before the request goes out, so a restart midway cannot repeat an uncounted attempt.
    if (!save_daily_state(a.path, copy)) return true;
    a.state = copy;
  }
  {
    std::lock_guard lock(a.mu);
    // Reporting may have been switched off since the mutex was released.
    if (!a.state.enabled) return true;
  }
  if (host.preparing_to_exit()) return true;
  if (!post_report(config.endpoint + "/api/v1/active", activity_report_json(copy, config), proxy, *config.clock))
    return true;
  std::lock_guard lock(a.mu);
  // Marks only the day and identifier that were sent. Changing a.state instead of storing copy
  // keeps a switch flipped during the post.
  if (a.state.day == copy.day && a.state.daily_id == copy.daily_id) {
    a.state.succeeded = true;
    (void)save_daily_state(a.path, a.state);
  }
  return true;
}

void send_activity_report(ActivityState& a, ActivityHost& host, ActivityConfig config, platform::Clock& clock,
                          std::stop_token stop) {
  config.clock = &clock;
  while (!stop.stop_requested()) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
    // A wall clock before 1970 counts as 0; the cast would turn a negative value into a huge time.
    if (!activity_pass(a, host, config, since < 0 ? 0 : static_cast<std::uint64_t>(since))) return;
    clock.sleep_for(std::chrono::seconds(10), stop);
  }
}

bool get_activity_reporting(ActivityState& a) {
  std::lock_guard lock(a.mu);
  return a.state.enabled;
}

[[nodiscard]] Result<> set_activity_reporting(ActivityState& a, bool enabled) {
  std::lock_guard lock(a.mu);
  if (a.state.enabled == enabled) return {};
  DailyState copy = a.state;
  // Day and counters are carried over, so switching off and on again does not start the attempts
  // over.
  copy.enabled = enabled;
  // The file system's words.
  if (auto r = save_daily_state(a.path, copy); !r) return fail(core::Message::verbatim(r.error().to_string()));
  a.state = copy;
  return {};
}

}  // namespace velmoran::app::settings
