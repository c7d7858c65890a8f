#include "standins/engine/engine.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/socket.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmoran::standin {

namespace {

// The simulated Mac's network (the netstat, route, scutil and ifconfig stand-ins) learns of this
// engine's TUN adapter from a file in the stand-ins' state directory; the file names the process,
// so that an engine that dies without taking its routes back loses them as a real one does.
std::filesystem::path tun_route_file() {
  // An environment variable that is set but empty counts as unset, so the choice falls through to
  // HOME and then to /tmp.
  std::filesystem::path dir;
  if (const char* d = std::getenv("VELMORAN_STANDIN_STATE_DIR"); d && *d)
    dir = d;
  else if (const char* home = std::getenv("HOME"); home && *home)
    dir = std::filesystem::path(home) / ".velmoran-standins";
  else
    dir = "/tmp/.velmoran-standins";
  return dir / fmt::format("engine-tun.{}.json", ::getpid());
}

// Writes a temporary file and renames it over the real one, so that a reader finds either the old
// JSON or the new, not half of it. The inner block closes the stream, and so flushes it, before
// the rename.
void publish_tun_routes(const std::string& device) {
  const auto path = tun_route_file();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << nlohmann::json{{"pid", ::getpid()}, {"device", device}}.dump();
  }
  std::filesystem::rename(tmp, path, ec);
}

// Removing a file that does not exist is no error here, so set_tun can call this without knowing
// whether routes were published.
void withdraw_tun_routes() {
  std::error_code ec;
  std::filesystem::remove(tun_route_file(), ec);
}

// There is no word for trace, which is written as debug; whatever lies outside the listed levels,
// such as panic, becomes fatal.
const char* mihomo_level_word(Level l) {
  switch (l) {
    case Level::trace:
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warning: return "warning";
    case Level::error: return "error";
    default: return "fatal";
  }
}

const char* singbox_level_word(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARN";
    case Level::error: return "ERROR";
    case Level::fatal: return "FATAL";
    default: return "PANIC";
  }
}

const char* singbox_color(Level l) {
  switch (l) {
    case Level::trace:
    case Level::debug: return "\x1b[37m";
    case Level::info: return "\x1b[36m";
    case Level::warning: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// Go's %q: double quotes, backslash escapes, printable UTF-8 kept.
std::string go_quote(const std::string& s) {
  std::string out = "\"";
  // The unsigned type matters: bytes of 0x80 and above must not turn negative and pass for control
  // characters. They are copied as they are, which keeps UTF-8 whole, while a byte such as 0x1b
  // becomes the four characters \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Tells whether a logfmt value must be quoted: "utun5" stays bare, while an empty message or one
// with a space or colon gets quotes.
bool needs_quoting(const std::string& s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+'))
      return true;
  }
  return false;
}

// Local time in RFC 3339 form with all nine digits of the fraction, padded with zeros.
std::string logrus_time() {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ns % 1000000000);
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken off first so that the remainder stays positive. An offset of -12600 seconds
  // gives 3 hours and 1800 / 60 = 30 minutes, written "-03:30".
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// write may take just part of the text, so the loop goes on from where it stopped. On an error the
// rest is dropped and the caller is not told.
void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// A word not listed here gives panic, which hides the ordinary levels; write_line still prints
// fatal lines.
Level singbox_level(const std::string& word) {
  if (word == "trace") return Level::trace;
  if (word == "debug") return Level::debug;
  if (word == "info") return Level::info;
  if (word == "warn" || word == "warning") return Level::warning;
  if (word == "error") return Level::error;
  if (word == "fatal") return Level::fatal;
  return Level::panic;
}

// "silent" and unknown words alike end up as silent.
Level mihomo_level(const std::string& word) {
  if (word == "debug") return Level::debug;
  if (word == "info") return Level::info;
  if (word == "warning") return Level::warning;
  if (word == "error") return Level::error;
  return Level::silent;
}

}  // namespace

void Connection::set_fds(int client, int remote) {
  std::lock_guard lock(fd_mu_);
  client_fd_ = client;
  remote_fd_ = remote;
  // close() may have come before the descriptors were known, for instance while the remote side
  // was still being dialled. They are then shut down here, so that a closed connection does not
  // come to life. A negative value stands for no descriptor.
  if (closed_ && (client >= 0 || remote >= 0)) {
    if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
    if (remote_fd_ >= 0) ::shutdown(remote_fd_, SHUT_RDWR);
  }
}

// Uses shutdown, not ::close: a thread blocked on the socket wakes up, and the descriptor number
// still belongs to its owner and cannot be reused in the meantime.
void Connection::close() {
  std::lock_guard lock(fd_mu_);
  closed_ = true;
  if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
  if (remote_fd_ >= 0) ::shutdown(remote_fd_, SHUT_RDWR);
}

// faults_ is built from the member home_, since the parameter has been moved from. Members are
// initialised in declaration order, so home_ must be declared before faults_.
Engine::Engine(Role role, std::filesystem::path home, std::string config_path)
    : role_(role),
      home_(std::move(home)),
      config_path_(std::move(config_path)),
      faults_(home_),
      started_(std::chrono::steady_clock::now()) {}

// ---- logging ---------------------------------------------------------------------------------------

void Engine::write_line(Level level, const std::string& message) {
  // The caller holds log_mu_, which guards the print settings and keeps lines from mixing. Levels
  // from fatal up pass every filter below.
  if (role_ == Role::mihomo) {
    if (level < print_level_ && level < Level::fatal) return;
    std::string line = fmt::format("time=\"{}\" level={} msg={}\n", logrus_time(), mihomo_level_word(level),
                                   needs_quoting(message) ? go_quote(message) : message);
    write_all(1, line);
    return;
  }
  if (log_disabled_ && level < Level::fatal) return;
  if (level < print_level_ && level < Level::fatal) return;
  // An empty output name means stderr; a name other than stdout and stderr is a file path.
  const bool to_file = !log_output_.empty() && log_output_ != "stdout" && log_output_ != "stderr";
  const bool color = !disable_color && !to_file && level < Level::fatal;
  const std::string word = color ? fmt::format("{}{}\x1b[0m", singbox_color(level), singbox_level_word(level))
                                 : std::string(singbox_level_word(level));
  std::string line;
  if (log_timestamp_) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%z %Y-%m-%d %H:%M:%S", &tm);
    line = fmt::format("{} {} {}\n", buf, word, message);
  } else {
    // Without timestamps a line carries the seconds since the engine was built, padded to four
    // digits: seven seconds in, an uncoloured line starts with "INFO[0007]".
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
    line = fmt::format("{}[{:04}] {}\n", word, secs, message);
  }
  if (to_file) {
    // The file is opened anew for each line, so one that was moved or deleted is created again at
    // the next. If it can't be opened, the line is dropped.
    const int fd = ::open(log_output_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all(fd, line);
      ::close(fd);
    }
  } else {
    write_all(log_output_ == "stdout" ? 1 : 2, line);
  }
}

void Engine::log(Level level, const std::string& message) {
  // The subscriber list is copied under log_mu_ and served after its release, so the two kinds of
  // mutex are not held together. The shared pointers keep a subscriber alive if it unsubscribes in
  // between.
  std::vector<std::shared_ptr<LogSubscriber>> subs;
  {
    std::lock_guard lock(log_mu_);
    write_line(level, message);
    // mihomo publishes every record; sing-box only what passes its configured level.
    const bool publish = role_ == Role::mihomo || (!log_disabled_ && level >= print_level_);
    if (publish) subs = subscribers_;
  }
  for (const auto& sub : subs) {
    std::lock_guard lock(sub->mu);
    // A full queue loses the new record. This bounds the memory a slow client can take and spares
    // the logging thread any wait.
    if (sub->queue.size() >= 1024) continue;
    sub->queue.push_back({level, message});
    sub->cv.notify_all();
  }
}

void Engine::fatal(const std::string& message) {
  {
    std::lock_guard lock(log_mu_);
    write_line(Level::fatal, message);
  }
  // Ends the process without destructors or exit handlers, which could otherwise run while other
  // threads still use the engine.
  std::_Exit(1);
}

// The engine keeps a second reference in its list, so dropping the returned pointer is not enough:
// the caller must pass it to unsubscribe_logs.
std::shared_ptr<LogSubscriber> Engine::subscribe_logs() {
  auto sub = std::make_shared<LogSubscriber>();
  std::lock_guard lock(log_mu_);
  subscribers_.push_back(sub);
  return sub;
}

void Engine::unsubscribe_logs(const std::shared_ptr<LogSubscriber>& sub) {
  std::lock_guard lock(log_mu_);
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), sub), subscribers_.end());
}

// ---- configuration ---------------------------------------------------------------------------------

std::expected<Config, std::string> Engine::parse(const std::string& text, const std::string& path) {
  // Tested before the parser runs, so with the switch on even a valid text is refused.
  if (auto refused = faults_.text("refuse_config", "configuration refused by the test switch")) {
    return std::unexpected(*refused);
  }
  auto cfg = role_ == Role::mihomo ? parse_mihomo(text, path) : parse_singbox(text, path);
  if (cfg) {
    if (const long n = faults_.number("generated_nodes", 0); n > 0) add_generated_nodes(*cfg, n);
  }
  return cfg;
}

// Adds count proxies and a "Generated" selector that holds them all. The caller passes a positive
// count.
void add_generated_nodes(Config& cfg, long count) {
  // Names as subscriptions write them: a flag, a region and a number.
  static const char* kRegions[] = {"🇭🇰 Hong Kong", "🇯🇵 Japan", "🇺🇸 United States", "🇸🇬 Singapore",
                                   "🇹🇼 Taiwan",    "🇰🇷 Korea", "🇬🇧 London",        "Relay"};
  const bool mihomo = cfg.role == Role::mihomo;
  Outbound group;
  group.name = "Generated";
  group.type = "Selector";
  group.kind = mihomo ? "select" : "selector";
  group.group = true;
  group.udp = true;
  for (long i = 1; i <= count; ++i) {
    Outbound o;
    // The region goes round in steps of eight while the number keeps counting, so names stay
    // distinct: i = 1 gives Hong Kong 00001, i = 9 gives Hong Kong 00009.
    o.name = fmt::format("{} {:05}", kRegions[(i - 1) % std::size(kRegions)], i);
    o.type = "Shadowsocks";
    o.kind = mihomo ? "ss" : "shadowsocks";
    o.udp = true;
    group.members.push_back(o.name);
    cfg.outbounds.push_back(std::move(o));
  }
  // GLOBAL, if the configuration has it, gets both the new proxies and their group, so they can be
  // picked there as well.
  for (auto& o : cfg.outbounds) {
    if (o.name != "GLOBAL") continue;
    o.members.insert(o.members.end(), group.members.begin(), group.members.end());
    o.members.push_back(group.name);
  }
  cfg.outbounds.push_back(std::move(group));
  // The list of outbounds has grown, so the index is rebuilt before the configuration is used.
  cfg.reindex();
}

// An empty path means that nothing is to be saved, and both users of this function return early on
// it. A relative sing-box path is taken from the home directory.
std::filesystem::path Engine::cache_path() const {
  if (role_ == Role::mihomo) return cfg_.store_selected ? home_ / "cache.db" : std::filesystem::path();
  if (cfg_.cache_file.empty()) return {};
  const std::filesystem::path p(cfg_.cache_file);
  return p.is_absolute() ? p : home_ / p;
}

// Reads cfg_ and fills selected_ and mode_, so it has to run after the new configuration is in
// place and the old choices are cleared, with mu_ held. A missing or unreadable cache leaves the
// defaults.
void Engine::restore_selection() {
  const auto path = cache_path();
  if (path.empty()) return;
  std::ifstream in(path);
  if (!in) return;
  Json saved;
  try {
    saved = Json::parse(in);
  } catch (...) {
    return;
  }
  if (saved.contains("selected") && saved["selected"].is_object()) {
    for (auto it = saved["selected"].begin(); it != saved["selected"].end(); ++it) {
      // The cache may be older than the configuration: entries are skipped if their group is gone
      // or no longer has the saved member.
      const Outbound* g = cfg_.find(it.key());
      if (g == nullptr || !it.value().is_string()) continue;
      const std::string member = it.value().get<std::string>();
      if (std::find(g->members.begin(), g->members.end(), member) == g->members.end()) continue;
      if (g->type == "Selector") selected_[g->name] = member;
    }
  }
  if (role_ == Role::singbox && saved.contains("mode") && saved["mode"].is_string()) {
    // Matches without regard to case but takes the spelling of the configuration: a saved "rule"
    // sets "Rule" if that is how the list has it.
    for (const auto& m : cfg_.mode_list)
      if (ascii_iequals(m, saved["mode"].get<std::string>())) mode_ = m;
  }
}

// Takes no lock itself, though it reads selected_, mode_ and cfg_, which mu_ guards. The file is
// written whole and renamed into place; if the rename fails, the previous cache remains.
void Engine::store_selection() {
  const auto path = cache_path();
  if (path.empty()) return;
  Json saved = Json::object();
  saved["selected"] = Json::object();
  for (const auto& [group, member] : selected_) saved["selected"][group] = member;
  if (role_ == Role::singbox) saved["mode"] = mode_;
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << saved.dump();
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
}

// Drops the state kept for the old outbounds and gives every new one a fresh id. It must follow
// the change of cfg_.
void Engine::reset_states() {
  states_.clear();
  for (const auto& o : cfg_.outbounds) states_[o.name].id = uuid4();
}

void Engine::install(Config cfg) {
  {
    // The log settings have their own mutex, which is released before mu_ is taken, so the two are
    // not nested here.
    std::lock_guard lock(log_mu_);
    if (cfg.role == Role::mihomo) {
      print_level_ = mihomo_level(cfg.log_level);
    } else {
      print_level_ = singbox_level(cfg.log_level);
      log_disabled_ = cfg.log_disabled;
      log_output_ = cfg.log_output;
      log_timestamp_ = cfg.log_timestamp;
    }
  }
  std::lock_guard lock(mu_);
  cfg_ = std::move(cfg);
  // Readers get an immutable snapshot. One who still holds the old pointer can go on using it
  // after a reload puts another in its place.
  outbounds_ = std::make_shared<const std::vector<Outbound>>(cfg_.outbounds);
  mode_ = cfg_.mode;
  selected_.clear();
  fixed_.clear();
  reset_states();
  restore_selection();
  // Just records the settings; no adapter or listener is started by install.
  tun_settings_ = cfg_.tun;
}

// Hands out a copy, so the caller can read it without holding mu_ and does not see later reloads.
Config Engine::config() {
  std::lock_guard lock(mu_);
  return cfg_;
}

void Engine::hot_apply(Config cfg, bool force) {
  reloading_ = true;
  {
    std::lock_guard lock(log_mu_);
    print_level_ = mihomo_level(cfg.log_level);
  }
  Tun new_tun;
  bool tun_changed = false;
  bool restart_mixed = false;
  {
    std::lock_guard lock(mu_);
    // These values are saved before cfg_ is overwritten. Without force the mixed listener's port
    // and addresses are put back too, so that the stored configuration goes on describing the
    // listener that is running.
    const std::string controller = cfg_.controller;
    const std::string secret = cfg_.secret;
    const long mixed_port = cfg_.mixed_port;
    const bool allow_lan = cfg_.allow_lan;
    const std::string bind = cfg_.bind_address;
    cfg_ = std::move(cfg);
    cfg_.controller = controller;  // the controller keeps its start-time address and secret
    cfg_.secret = secret;
    if (!force) {
      cfg_.mixed_port = mixed_port;
      cfg_.allow_lan = allow_lan;
      cfg_.bind_address = bind;
    }
    outbounds_ = std::make_shared<const std::vector<Outbound>>(cfg_.outbounds);
    restart_mixed = force;
    mode_ = cfg_.mode;
    selected_.clear();
    fixed_.clear();
    reset_states();
    restore_selection();
    // Compares the settings that call for a new adapter; a field added to Tun has to be added here
    // too, or a change in it goes unnoticed.
    const auto same = [](const Tun& a, const Tun& b) {
      return a.enable == b.enable && a.stack == b.stack && a.device == b.device && a.auto_route == b.auto_route &&
             a.dns_hijack == b.dns_hijack && a.inet4 == b.inet4 && a.inet6 == b.inet6 &&
             a.route_exclude == b.route_exclude && a.mtu == b.mtu && a.strict_route == b.strict_route &&
             a.auto_redirect == b.auto_redirect && a.auto_detect_interface == b.auto_detect_interface;
    };
    // The second half retries an adapter that is enabled but not running: after a start that
    // failed, a reload with the same settings tries again.
    tun_changed = !same(cfg_.tun, tun_settings_) || (cfg_.tun.enable && !tun_running_);
    new_tun = cfg_.tun;
  }
  // Both calls take mu_ themselves, so they come after the block that held it. An unchanged
  // address leaves the listener as it is, even with force.
  if (restart_mixed) start_inbounds(false);
  if (tun_changed) set_tun(new_tun.enable, new_tun);
  reloading_ = false;
}

void Engine::set_tun(bool enable, const Tun& settings) {
  std::unique_lock lock(mu_);
  tun_settings_ = settings;
  tun_settings_.enable = enable;
  if (!enable) {
    if (tun_running_ && role_ == Role::mihomo) {
      // mu_ is released around logging, here and further down, so that writing a line does not
      // block users of the configuration. State may have changed by the time it is taken again.
      lock.unlock();
      log(Level::info, "[TUN] Tun adapter closed");
      lock.lock();
    }
    tun_running_ = false;
    tun_device_.clear();
    withdraw_tun_routes();
    return;
  }
  lock.unlock();
  // A simulated failure leaves the adapter marked as not running and its routes withdrawn, while
  // the requested settings stay recorded.
  if (auto failure = faults_.text("tun_fail", "configure tun interface: operation not permitted")) {
    lock.lock();
    tun_running_ = false;
    tun_device_.clear();
    lock.unlock();
    withdraw_tun_routes();
    if (role_ == Role::mihomo) log(Level::error, fmt::format("Start TUN listening error: {}", *failure));
    return;
  }
  lock.lock();
  // Only utunN names are valid device names on the engine's platform; others are replaced.
  std::string device = settings.device;
  // Needs "utun" and at least one digit after it: "utun12" passes, while "tun0" and "utun" become
  // utun5. The size test is what catches the bare "utun", where there is no character left to
  // search.
  const bool valid =
      device.starts_with("utun") && device.size() > 4 && device.find_first_not_of("0123456789", 4) == std::string::npos;
  if (!valid) device = "utun5";
  tun_running_ = true;
  tun_device_ = device;
  std::string v4, v6;
  for (const auto& a : settings.inet4) v4 += (v4.empty() ? "" : " ") + a;
  for (const auto& a : settings.inet6) v6 += (v6.empty() ? "" : " ") + a;
  // An MTU of 0 means it was not set.
  const long mtu = settings.mtu != 0 ? settings.mtu : 9000;
  const std::string stack = settings.stack;
  const bool auto_route = settings.auto_route;
  lock.unlock();
  // Under the tun_no_route switch the adapter still reports itself as running, but without routes.
  // Withdrawing also clears a file left from an earlier start that had them.
  if (auto_route && !faults_.flag("tun_no_route"))
    publish_tun_routes(device);
  else
    withdraw_tun_routes();
  if (role_ == Role::mihomo) {
    // An empty name is replaced without a word; the warning is for a name that was given and could
    // not be used.
    if (!valid && !settings.device.empty())
      log(Level::warning, fmt::format("[TUN] darwin tun name must be utun[0-9]+, use {} instead", device));
    log(Level::info, fmt::format("[TUN] Tun adapter listening at: {}([{}],[{}]), mtu: {}, auto route: {}, auto "
                                 "redir: false, ip stack: {}",
                                 device, v4, v6, mtu, auto_route ? "true" : "false", stack));
  }
}

// Returns an error text for a sing-box listener that can't be opened. For mihomo the same failure
// is logged and nullopt returned, so the caller carries on without the listener.
std::optional<std::string> Engine::start_inbounds(bool first_start) {
  std::lock_guard listen_lock(listen_mu_);
  std::string address;
  long port;
  {
    std::lock_guard lock(mu_);
    port = cfg_.mixed_port;
    if (role_ == Role::mihomo) {
      // Without allow_lan the listener stays on loopback. A bind address of "*" becomes an empty
      // host, giving ":7890" for port 7890, and an IPv6 host is put in brackets, as in
      // "[::1]:7890".
      const std::string host = !cfg_.allow_lan ? "127.0.0.1" : (cfg_.bind_address == "*" ? "" : cfg_.bind_address);
      address =
          host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
    } else if (!cfg_.mixed_tag.empty()) {
      const std::string host = cfg_.mixed_listen;
      address =
          host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
    }
  }
  if (mixed_ && mixed_address_running_ == address) return std::nullopt;  // unchanged listeners stay
  if (mixed_) {
    mixed_->close();
    mixed_.reset();
    mixed_address_running_.clear();
  }
  // Tested after the old listener is closed, so that a reload to port 0 turns the proxy off.
  if (role_ == Role::mihomo && port == 0) return std::nullopt;
  if (address.empty()) return std::nullopt;
  auto opened = open_mixed(*this, address);
  if (!opened) {
    if (role_ == Role::mihomo) {
      log(Level::error, fmt::format("Start Mixed(http+socks) server error: {}", opened.error()));
      return std::nullopt;
    }
    std::string tag;
    {
      std::lock_guard lock(mu_);
      tag = cfg_.mixed_tag;
    }
    return fmt::format("start service: start inbound/mixed[{}]: {}", tag, opened.error());
  }
  mixed_ = std::move(*opened);
  // Keeps the configured text, not the address the listener reports, because the next call
  // compares it with text built in the same way.
  mixed_address_running_ = address;
  if (role_ == Role::mihomo) {
    log(Level::info, fmt::format("Mixed(http+socks) proxy listening at: {}", mixed_->address()));
  } else {
    std::string tag;
    {
      std::lock_guard lock(mu_);
      tag = cfg_.mixed_tag;
    }
    log(Level::info, fmt::format("inbound/mixed[{}]: tcp server started at {}", tag, mixed_->address()));
  }
  (void)first_start;
  return std::nullopt;
}

std::unique_ptr<AddressHold> Engine::hold_controller_address() {
  std::lock_guard lock(mu_);
  // Gives null in the cases where start_controller would open nothing; the two conditions must
  // stay in step.
  if (cfg_.controller.empty() || (role_ != Role::mihomo && !cfg_.has_clash_api)) return nullptr;
  return AddressHold::take(cfg_.controller);
}

std::optional<std::string> Engine::start_controller() {
  std::lock_guard listen_lock(listen_mu_);
  std::string address, secret;
  bool wanted;
  {
    std::lock_guard lock(mu_);
    address = cfg_.controller;
    secret = cfg_.secret;
    wanted = !address.empty() && (role_ == Role::mihomo || cfg_.has_clash_api);
  }
  // Closed before the new one is opened, since both may use the same address, and before the test
  // of wanted, so that a controller no longer configured is shut.
  if (controller_) {
    controller_->close();
    controller_.reset();
  }
  if (!wanted) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    // Set before the listener opens, so that the first request already meets the right secret.
    controller_secret_ = secret;
  }
  auto opened = open_controller(*this, address);
  if (!opened) {
    // As with the mixed listener, mihomo runs on without its controller, while sing-box reports
    // the start as failed.
    if (role_ == Role::mihomo) {
      log(Level::error, fmt::format("External controller listen error: {}", opened.error()));
      return std::nullopt;
    }
    return fmt::format("start service: finish-start clash server: external controller listen error: {}",
                       opened.error());
  }
  controller_ = std::move(*opened);
  if (role_ == Role::mihomo)
    log(Level::info, fmt::format("RESTful API listening at: {}", controller_->address()));
  else
    log(Level::info, fmt::format("clash-api: restful api listening at {}", controller_->address()));
  return std::nullopt;
}

void Engine::stop_all() {
  std::lock_guard listen_lock(listen_mu_);
  // The listeners are closed before the list of connections is copied, so that new arrivals are
  // cut off first.
  if (controller_) {
    controller_->close();
    controller_.reset();
  }
  if (mixed_) {
    mixed_->close();
    mixed_.reset();
    mixed_address_running_.clear();
  }
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(conn_mu_);
    // Works on a copy, so that conn_mu_ is free while connections are being closed and their
    // threads can call untrack.
    all = connections_;
  }
  for (const auto& c : all) c->close();
}

void Engine::start_ticker() {
  // The exchange lets just the first caller through, so there is one ticker however many traffic
  // streams open.
  if (ticker_started_.exchange(true)) return;
  std::thread([this] {
    // Starts from the current totals, so that earlier traffic does not show up as a burst. If a
    // total goes from 1000 to 1500 in one pass, the rate is 500. The detached thread has no way to
    // stop, so the engine must live as long as the process.
    std::uint64_t last_up = total_up_.load(), last_down = total_down_.load();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::uint64_t up = total_up_.load(), down = total_down_.load();
      rate_up_ = up - last_up;
      rate_down_ = down - last_down;
      last_up = up;
      last_down = down;
    }
  }).detach();
}

// ---- proxy side ------------------------------------------------------------------------------------

std::shared_ptr<Connection> Engine::track(std::shared_ptr<Connection> c) {
  std::lock_guard lock(conn_mu_);
  // From here on stop_all can reach the connection, and the list shares its ownership until
  // untrack is called.
  connections_.push_back(c);
  return c;
}

void Engine::untrack(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(conn_mu_);
  connections_.erase(std::remove(connections_.begin(), connections_.end(), c), connections_.end());
}

void Engine::count(std::uint64_t up, std::uint64_t down) {
  total_up_ += up;
  total_down_ += down;
}

Route Engine::route(const std::string& host, std::uint16_t port, const std::string& source) {
  // Held throughout, so that mode, rules and selections come from one and the same configuration.
  std::lock_guard lock(mu_);
  Route r;
  const std::string dst = fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
  if (role_ == Role::mihomo) {
    std::string target;
    std::string how;
    // The global and direct modes skip the rules, which leaves the rule fields of the result
    // empty.
    if (mode_ == "global") {
      target = "GLOBAL";
    } else if (mode_ == "direct") {
      target = "DIRECT";
    } else if (auto m = match_rules(cfg_, host, port, mode_)) {
      target = m->target;
      r.rule = m->rule->type;
      r.rule_payload = m->rule->payload;
      how = fmt::format("match {}({}) ", r.rule, r.rule_payload);
    } else {
      target = "DIRECT";
      how = "doesn't match any rule ";
    }
    r.chains = chain_of(target);
    // The front of the chain is the outbound finally used, after nested groups are resolved; it
    // decides on rejection.
    const std::string leaf = r.chains.empty() ? target : r.chains.front();
    const Outbound* t = cfg_.find(target);
    // A group is logged with its final member, as in "Proxy[node]"; GLOBAL and plain outbounds are
    // logged by name alone.
    const std::string using_text =
        t != nullptr && t->group && target != "GLOBAL" ? fmt::format("{}[{}]", target, leaf) : target;
    r.reject = leaf == "REJECT" || leaf == "REJECT-DROP";
    r.log_line = fmt::format("[TCP] {} --> {} {}using {}", source, dst, how, using_text);
    return r;
  }
  std::string target;
  if (auto m = match_rules(cfg_, host, port, mode_)) {
    r.rule = fmt::format("{} => {}", m->rule->payload, m->rule->action);
    r.reject = m->reject;
    target = m->target;
  } else {
    r.rule = "final";
    target = cfg_.default_outbound;
  }
  // The target can be empty, for instance when a rule rejects outright. The chain then stays
  // empty, and the log line below reports a rejection.
  if (!target.empty()) {
    r.chains = chain_of(target);
    const Outbound* leaf = cfg_.find(r.chains.front());
    // An outbound of kind "block" rejects too, even if the matching rule did not say so.
    if (leaf != nullptr && leaf->kind == "block") r.reject = true;
  }
  const Outbound* leaf = r.chains.empty() ? nullptr : cfg_.find(r.chains.front());
  r.log_line = leaf == nullptr ? fmt::format("outbound connection to {} rejected", dst)
                               : fmt::format("outbound/{}[{}]: outbound connection to {}", leaf->kind, leaf->name, dst);
  return r;
}

}  // namespace velmoran::standin
