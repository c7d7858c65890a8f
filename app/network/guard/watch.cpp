/*
 * Turns routing notices into one callback per batch and asks the route tool for the default
 * interface. start_network_watch opens a source, starts the guard only if that worked, then stays
 * in the source's run() on the calling thread until the stop request, while each batch signals the
 * channel. Both sources share this contract: open() comes before run(), and run() returns only
 * after a stop. The route query stands apart: it starts a process, waits at most two seconds and
 * hands the output to the parser.
 */
#include "app/network/guard/watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/platform/log/log.h"
#include "app/platform/process/process.h"
#include "app/platform/tools/tool_paths.h"
#include "core/text/utf8.h"

namespace velmoran::app::guard {

namespace {

constexpr auto kRouteDeadline = std::chrono::seconds(2);

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n' ||
                        s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

class NetlinkChangeSource final : public ChangeSource {
 public:
  // The socket belongs to the object and is closed only here, also when bind failed after the
  // socket had been made.
  ~NetlinkChangeSource() override {
    if (fd_ >= 0) ::close(fd_);
  }

  std::expected<void, WatchSetupFailure> open() override {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    // A failed socket call is reported as Build and a failed bind as Keys; this source has no step
    // that gives RunLoopSource.
    if (fd_ < 0) return std::unexpected(WatchSetupFailure::Build);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return std::unexpected(WatchSetupFailure::Keys);
    return {};
  }

  void run(const std::function<void()>& changed, std::stop_token stop) override {
    char buf[16384];
    // The stop request wakes the wait through an eventfd: the thread sleeps until the kernel has
    // news or the application ends (without the eventfd it looks at the request every 250 ms).
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (wake >= 0)
      on_stop.emplace(stop, std::function<void()>([wake] {
                        const std::uint64_t one = 1;
                        (void)!::write(wake, &one, sizeof one);
                      }));
    while (!stop.stop_requested()) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
      const int ready = ::poll(p, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 250);
      // A timeout, an interrupted poll or a wake by the eventfd alone leaves nothing to read, so
      // the loop goes back to test the stop request.
      if (ready <= 0 || p[0].revents == 0) continue;
      // Everything queued now is one batch: several keys changing at once give one notice.
      bool any = false;
      while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) any = true;
      if (any) changed();
    }
    // Destroying the callback waits for one that is running on another thread, so it must come
    // before the close: the write could otherwise hit a closed or reused descriptor.
    on_stop.reset();
    if (wake >= 0) ::close(wake);
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<ChangeSource> make_netlink_change_source() { return std::make_unique<NetlinkChangeSource>(); }

std::expected<void, WatchSetupFailure> InjectedChangeSource::open() {
  if (fail_) return std::unexpected(*fail_);
  return {};
}

void InjectedChangeSource::run(const std::function<void()>& changed, std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    changed_ = changed;
  }
  std::mutex wait_mu;
  std::condition_variable_any cv;
  std::unique_lock lock(wait_mu);
  // The predicate never holds, so only the stop request ends this wait; the notices arrive through
  // notify() on the caller's thread.
  cv.wait(lock, stop, [] { return false; });
  std::lock_guard done(mu_);
  changed_ = nullptr;
}

// The callback runs with mu_ held, and run() clears it under the same lock, so run() cannot return
// in the middle of a callback. The callback must therefore not call notify() itself.
bool InjectedChangeSource::notify() {
  std::lock_guard lock(mu_);
  if (!changed_) return false;
  changed_();
  return true;
}

std::string watch_failure_line(WatchSetupFailure failure) {
  switch (failure) {
    case WatchSetupFailure::Build: return "network watch: SCDynamicStore build failed; network-change guard disabled";
    case WatchSetupFailure::Keys: return "network watch: set_notification_keys failed; network-change guard disabled";
    case WatchSetupFailure::RunLoopSource:
      return "network watch: create_run_loop_source failed; network-change guard disabled";
  }
  return {};
}

void start_network_watch(const std::shared_ptr<network::NetworkChangeChannel>& channel, ChangeSource& source,
                         const std::function<void()>& start_guard, std::stop_token stop) {
  if (auto opened = source.open(); !opened) {
    platform::log::warn("{}", watch_failure_line(opened.error()));
    return;
  }
  // An empty start_guard is skipped and the watch still runs.
  if (start_guard) start_guard();
  // The channel counts first, then queues without waiting (a full channel keeps one event).
  source.run([channel] { (void)channel->signal(); }, stop);
}

// Splits each trimmed line at its first colon, so a value may hold colons of its own. "  interface
// :  utun3  \r\n" gives the key "interface" and the value "utun3"; a key without a value gives an
// empty string, not none.
std::optional<std::string> parse_route_interface(std::string_view output) {
  const std::string text = core::text::to_well_formed_utf8(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = trim_ws(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trim_ws(line.substr(0, colon)) == "interface") return std::string(trim_ws(line.substr(colon + 1)));
  }
  return std::nullopt;
}

std::optional<std::string> read_default_route(AddressFamily family) {
  platform::ProcessSpec spec;
  spec.program = platform::tool_paths().path(platform::Tool::Route);
  spec.args = {"-n", "get"};
  if (family == AddressFamily::V6) spec.args.push_back("-inet6");
  spec.args.push_back("default");
  auto outcome = platform::run_process(spec, kRouteDeadline);
  if (!outcome || !outcome->success()) return std::nullopt;
  return parse_route_interface(outcome->out);
}

}  // namespace velmoran::app::guard
