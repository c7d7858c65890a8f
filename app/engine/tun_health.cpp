/*
 * Decides whether an engine's TUN capture has stopped working and, if so, sends it SIGTERM.
 * tun_health_watch runs the cycle: it takes the interface name from the engine's log, hands it
 * with the probes to tun_capture_failed, and counts consecutive failures. State shared with other
 * threads sits in the manager's cell, held only for short checks and the signal itself, never
 * during probing. The tun_health_stop record left there lets readiness_watch recognise the exit as
 * a requested restart, and it also spaces out the signals.
 */
#include "app/engine/tun_health.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "app/data/decision_log.h"
#include "app/engine/admin.h"
#include "app/engine/http.h"
#include "app/engine/manager.h"
#include "app/engine/manager_internal.h"
#include "app/platform/log/log.h"
#include "app/platform/process/process.h"
#include "app/platform/tools/tool_paths.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace velmoran::app::engine {

using namespace std::chrono_literals;

std::array<std::string, 2> default_tun_probe_urls() { return {"https://1.1.1.1/", "https://8.8.8.8/"}; }

namespace {

// Paired by index with the probe URLs: route checks ask for kTargets[i] while requests go to
// urls[i], so both arrays must keep the same order.
constexpr const char* kTargets[] = {"1.1.1.1", "8.8.8.8"};

std::mutex g_probe_urls_mu;
std::array<std::string, 2> g_probe_urls = default_tun_probe_urls();

// Returns a copy, so the lock is not held during the requests, and a cycle keeps its pair if the
// URLs are replaced meanwhile.
std::array<std::string, 2> tun_probe_urls() {
  std::lock_guard lock(g_probe_urls_mu);
  return g_probe_urls;
}
constexpr std::string_view kTunAddress = "198.18.0.1";

// At least one digit must follow the prefix: "utun4" passes, "utun" and "utun4a" do not.
bool is_utun(std::string_view name) {
  if (!name.starts_with("utun") || name.size() == 4) return false;
  for (char c : name.substr(4))
    if (c < '0' || c > '9') return false;
  return true;
}

// Lines are trimmed first, so indented output matches too. A key with nothing after it is skipped
// and the search goes on.
std::optional<std::string> line_value(std::string_view output, std::string_view key) {
  std::size_t start = 0;
  while (start <= output.size()) {
    const auto nl = output.find('\n', start);
    std::string_view line =
        core::text::trim(output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (line.starts_with(key)) {
      auto rest = core::text::trim(line.substr(key.size()));
      if (!rest.empty()) return std::string(rest);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

// The bytes of the log's first 128 KiB.
std::optional<std::string> read_log_head(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO without a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out(131072, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace

std::optional<RouteInfo> route_get(std::string_view address, platform::Clock& clock) {
  platform::ProcessSpec spec;
  spec.program = platform::tool_paths().path(platform::Tool::Route);
  spec.args = {"-n", "get", std::string(address)};
  auto r = platform::run_process(spec, std::chrono::seconds(10), clock);
  if (!r || !r->success() || !core::text::is_valid_utf8(r->out)) return std::nullopt;
  auto interface = line_value(r->out, "interface:");
  if (!interface) return std::nullopt;
  // A route without a gateway line is still returned, with an empty gateway, which tun_route_check
  // then rejects.
  return RouteInfo{*interface, line_value(r->out, "gateway:").value_or("")};
}

TunProbes default_tun_probes(platform::Clock& clock) {
  TunProbes p;
  // The probes keep a reference to the clock, so it must outlive them.
  p.route_get = [&clock](std::string_view address) { return route_get(address, clock); };
  p.head_direct = [&clock](const std::string& url) {
    HttpOptions o;
    o.clock = &clock;
    o.overall = 4s;
    o.head = true;
    return http_request(url, o).has_value();
  };
  p.head_via_proxy = [&clock](const std::string& url, std::uint16_t port) {
    HttpOptions o;
    o.clock = &clock;
    o.overall = 4s;
    o.head = true;
    o.proxy = fmt::format("http://127.0.0.1:{}", port);
    return http_request(url, o).has_value();
  };
  return p;
}

std::optional<std::string> tun_route_check(std::string_view address, const TunProbes& probes) {
  auto route = probes.route_get(address);
  if (!route || !is_utun(route->interface) || route->gateway != kTunAddress) return std::nullopt;
  return route->interface;
}

std::optional<std::string> tun_interface_from_log(std::string_view log) {
  static constexpr std::string_view marker = "Tun adapter listening at: ";
  std::size_t end = log.size();
  for (;;) {
    // Lines are walked from the end. For "a\nb" the first pass has end 3 and reads "b", the second
    // has end 1 and reads "a". The test for end 0 matters when the log begins with a newline: end
    // - 1 would wrap around, rfind would search the whole log again and the loop would not finish.
    const std::size_t nl = end == 0 ? std::string_view::npos : log.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = log.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto at = line.find(marker); at != std::string_view::npos) {
      std::string_view rest = line.substr(at + marker.size());
      const auto paren = rest.find('(');
      if (paren != std::string_view::npos && is_utun(rest.substr(0, paren)) &&
          rest.substr(paren + 1).starts_with("[198.18.0.1/"))
        return std::string(rest.substr(0, paren));
    }
    if (start == 0) return std::nullopt;
    end = start - 1;
  }
}

void set_tun_probe_urls(std::array<std::string, 2> urls) {
  std::lock_guard lock(g_probe_urls_mu);
  g_probe_urls = std::move(urls);
}

bool tun_capture_failed(const std::string& interface, std::uint16_t mixed_port, const TunProbes& probes) {
  const auto urls = tun_probe_urls();
  for (std::size_t i = 0; i < std::size(kTargets); ++i) {
    const char* target = kTargets[i];
    // No route gives an empty optional, which also differs from the interface, so an unreadable
    // route counts as no failure.
    if (tun_route_check(target, probes) != interface) return false;
    const std::string& url = urls[i];
    if (probes.head_direct(url)) return false;
    if (!probes.head_via_proxy(url, mixed_port)) return false;  // the network itself is down
    // The route is asked again because it may have changed during the requests; their result then
    // says nothing about this interface.
    if (tun_route_check(target, probes) != interface) return false;
  }
  return true;
}

bool signal_core_graceful_restart(CoreManager& manager, platform::Clock& clock) {
  const auto held = hold_cell(manager);
  auto& cell = *held;
  if (!cell.child || cell.stop_requested || cell.adopted || cell.status.state != CoreStatus::State::Running)
    return false;
  if (cell.child->exited() || cell.child->try_wait()) return false;
  const pid_t pid = cell.child->pid();
  // kill with 0 or a negative pid would signal process groups or many processes instead of one.
  if (pid < 1) return false;
  if (::kill(pid, SIGTERM) != 0) {
    platform::log::warn("core graceful restart signal failed: {}", std::strerror(errno));
    return false;
  }
  // Written under the same hold as the signal, so the exit watch, which takes the cell first,
  // cannot see the exit without the record.
  cell.tun_health_stop = TunHealthStop{pid, clock.monotonic()};
  return true;
}

void tun_health_watch(std::weak_ptr<CoreManager> weak, pid_t pid, std::uint16_t mixed_port, platform::Clock& clock,
                      TunProbes probes, std::stop_token stop) {
  AdminPromptOff no_prompts;
  std::uint8_t failures = 0;
  // The watch ends (false) when the engine it watches is no longer the running child.
  auto still_watched = [&](const StatusCell& c, bool& adopted) {
    adopted = c.adopted;
    return !c.stop_requested && c.status.state == CoreStatus::State::Running && c.child && c.child->pid() == pid;
  };
  for (;;) {
    clock.sleep_for(60s, stop);
    if (stop.stop_requested()) return;
    // The strong reference lasts one iteration, so the 60 s sleep does not keep the manager alive.
    auto manager = weak.lock();
    if (!manager) return;
    bool adopted = false;
    if (!still_watched(*hold_cell(*manager), adopted)) return;
    if (adopted) {
      failures = 0;
      continue;
    }
    auto log = read_log_head(manager->runtime_dir / "core-stdio.log");
    if (!log) {
      // Without a log or an interface name nothing was measured, so the run of consecutive
      // failures starts over.
      failures = 0;
      continue;
    }
    auto interface = tun_interface_from_log(core::text::to_well_formed_utf8(*log));
    if (!interface) {
      failures = 0;
      continue;
    }
    if (tun_capture_failed(*interface, mixed_port, probes))
      ++failures;
    else
      failures = 0;
    if (failures < 3) continue;

    // The stop step.
    std::string failed;
    {
      const auto cell = hold_cell(*manager);
      // Checked again because the cell was free while probing; the engine may have been stopped or
      // replaced since.
      if (!still_watched(*cell, adopted)) return;
      if (adopted) {
        failures = 0;
        continue;
      }
      const auto now = clock.monotonic();
      // Whole seconds are compared: 899.9 s counts as 899 and still blocks, 900 s does not. The
      // record's pid is not compared, so a stop recorded for another engine, or by
      // signal_core_graceful_restart, blocks as well.
      if (cell->tun_health_stop &&
          std::chrono::duration_cast<std::chrono::seconds>(now - cell->tun_health_stop->at).count() < 900) {
        failures = 0;  // one SIGTERM per 15 minutes at most
        continue;
      }
      // Reaping and signalling happen under one hold, so the pid still belongs to this child when
      // kill runs.
      if (cell->child->exited() || cell->child->try_wait()) return;
      if (pid < 1)
        failed = std::strerror(EINVAL);
      else if (::kill(pid, SIGTERM) != 0)
        failed = std::strerror(errno);
      else
        cell->tun_health_stop = TunHealthStop{pid, now};
    }
    if (!failed.empty()) {
      append_core_decision_log(manager->runtime_dir, fmt::format("tun health: pid={} SIGTERM failed: {}", pid, failed));
      return;
    }
    append_core_decision_log(manager->runtime_dir,
                             fmt::format("tun health: pid={} capture probes failed; sent SIGTERM", pid));
    const auto runtime = manager->runtime_dir;
    // Released so that the manager can be destroyed during the 5 s wait.
    manager.reset();
    clock.sleep_for(5s, stop);
    manager = weak.lock();
    if (!manager) return;
    const auto cell = hold_cell(*manager);
    if (!cell->adopted && still_watched(*cell, adopted))
      append_core_decision_log(runtime,
                               fmt::format("tun health: pid={} did not exit in time; no automatic SIGKILL", pid));
    return;
  }
}

}  // namespace velmoran::app::engine
