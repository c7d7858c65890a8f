/*
 * Finds the process at the source end of each requested connection by running lsof once and
 * matching its socket list. The resolver turns the keys into address pairs, spawns the child,
 * collects its output, repairs the UTF-8 and hands the text to the field parser, which keeps only
 * wanted pairs. One deadline, taken before the spawn, bounds both the reading and the wait for the
 * exit. A failed spawn, a read that does not reach the end, a timeout or a bad exit gives an empty
 * map, so partial output never yields names.
 */
#include "app/monitor/connection_processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "app/platform/clock/clock.h"
#include "app/platform/process/process.h"
#include "app/platform/tools/tool_paths.h"

namespace velmoran::app::monitor {

namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 500ms;

std::optional<std::uint16_t> parse_port(std::string_view t) {
  // Five digits at most keeps the sum at 99999 or below, so it cannot overflow before the range
  // check; "65536" passes here and fails there.
  if (t.empty() || t.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Replaces invalid UTF-8 with U+FFFD; the fields that matter are ASCII, so only the command names
// of other processes can be touched.
std::string valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const auto c = static_cast<unsigned char>(in[i]);
    // The lead byte's high bits give the sequence length: 0xE4 >> 4 is 14, so three bytes. A stray
    // continuation byte gets 0 and is rejected.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values beyond U+10FFFF are invalid too.
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && cp < 0x10000) && cp <= 0x10FFFF &&
           !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Skips only the bad byte, so a good character after it survives: C3 41 becomes U+FFFD
      // followed by "A".
      ++i;
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

// Reads the child's output until its end, the deadline or one byte past the cap.
enum class ReadEnd { Eof, Deadline, TooLarge, Failed };
ReadEnd read_output(int fd, std::string& out, platform::Clock& clock, platform::Clock::Duration deadline) {
  char buf[65536];
  for (;;) {
    const auto now = clock.monotonic();
    if (now >= deadline) return ReadEnd::Deadline;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, POLLIN, 0};
    // Less than a millisecond left is cut to 0, which would make poll return at once and the loop
    // spin; waiting at least 1 ms avoids that.
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(1, left)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ReadEnd::Failed;
    // A poll timeout goes back to the top, where the deadline check decides.
    if (r == 0) continue;
    // Asking for one byte beyond the limit tells output that exactly fills it from output that
    // exceeds it. It also keeps the request above zero, so a read of 0 can only mean the end.
    const std::size_t want = std::min(sizeof buf, kLsofOutputLimit + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return ReadEnd::Failed;
    if (n == 0) return ReadEnd::Eof;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kLsofOutputLimit) return ReadEnd::TooLarge;
  }
}

}  // namespace

// Accepts "[v6]:port" and "v4:port" with numeric hosts; a wildcard such as "*:80" fails inet_pton
// and gives nullopt. Address bytes stay in network order, the port in host order.
std::optional<bridge::SocketAddress> parse_socket_address(std::string_view text) {
  std::string host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    // inet_pton takes no scope, so a numeric one is checked and cut off: "fe80::1%4" is parsed as
    // "fe80::1".
    if (const auto pct = host.find('%'); pct != std::string::npos) {
      const std::string_view scope = std::string_view(host).substr(pct + 1);
      if (scope.empty() || !std::all_of(scope.begin(), scope.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
      host.resize(pct);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
    const auto p = parse_port(port);
    if (!p) return std::nullopt;
    bridge::SocketAddress a;
    a.port = *p;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMapped), std::end(kMapped), v6.s6_addr)) {
      std::memcpy(a.bytes.data(), v6.s6_addr + 12, 4);
    } else {
      a.v6 = true;
      std::memcpy(a.bytes.data(), v6.s6_addr, 16);
    }
    return a;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  host = std::string(text.substr(0, colon));
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) return std::nullopt;
  const auto p = parse_port(text.substr(colon + 1));
  if (!p) return std::nullopt;
  bridge::SocketAddress a;
  a.port = *p;
  std::memcpy(a.bytes.data(), &v4, 4);
  return a;
}

// Walks NUL-terminated fields, each a letter and its value. Process fields set the state that
// later name fields are credited to, so the order of the output matters.
FoundSockets parse_lsof_fields(std::string_view output, const std::vector<EndpointPair>& wanted) {
  const std::set<EndpointPair> want(wanted.begin(), wanted.end());
  FoundSockets found;
  std::optional<std::string> pid, command;
  while (!output.empty()) {
    const auto nul = output.find('\0');
    std::string_view piece = output.substr(0, nul);
    output = nul == std::string_view::npos ? std::string_view() : output.substr(nul + 1);
    while (piece.starts_with('\n')) piece.remove_prefix(1);
    if (piece.empty() || static_cast<unsigned char>(piece.front()) >= 0x80) continue;
    const char field = piece.front();
    const std::string_view value = piece.substr(1);
    if (field == 'p') {
      pid = std::string(value);
      // Forgets the previous command, so a process without one cannot inherit its predecessor's
      // name.
      command.reset();
    } else if (field == 'c') {
      command = std::string(value);
    } else if (field == 'n') {
      if (!pid || pid->empty() || !command || command->empty()) continue;
      const auto arrow = value.find("->");
      // Without an arrow there is no remote end, as with a listening socket, so nothing can match.
      if (arrow == std::string_view::npos) continue;
      const auto local = parse_socket_address(value.substr(0, arrow));
      const auto remote = parse_socket_address(value.substr(arrow + 2));
      if (!local || !remote) continue;
      const EndpointPair pair{*local, *remote};
      if (!want.contains(pair)) continue;
      // The same pid may repeat a pair through several descriptors and keeps it. A second pid
      // empties the entry but leaves it in the map, so a third cannot claim the pair.
      const auto it = found.find(pair);
      if (it == found.end())
        found.emplace(pair, std::pair{*pid, *command});
      else if (it->second && it->second->first != *pid)
        it->second.reset();  // two processes: nobody's
    }
  }
  return found;
}

std::optional<bridge::ConnectionProcessMap> resolve_connection_processes(std::vector<bridge::ConnectionLookupKey> keys,
                                                                         std::stop_token) {
  return resolve_connection_processes_within(std::move(keys), kDeadline);
}

std::optional<bridge::ConnectionProcessMap> resolve_connection_processes_within(
    std::vector<bridge::ConnectionLookupKey> keys, std::chrono::milliseconds limit) {
  bridge::ConnectionProcessMap result;
  std::vector<EndpointPair> wanted;
  // Seen from the owning process, the source is its local end and the inbound its remote end, the
  // order the parser builds pairs in.
  for (const auto& k : keys) wanted.emplace_back(k.source, k.inbound);
  if (wanted.empty()) return result;

  platform::Clock& clock = platform::system_clock();
  const auto deadline = clock.monotonic() + std::chrono::duration_cast<platform::Clock::Duration>(limit);
  platform::ProcessSpec spec;
  spec.program = platform::tool_paths().path(platform::Tool::Lsof);
  spec.args = kLsofArguments;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) spec.stderr_fd = null_fd;
  auto child = platform::Child::spawn(spec, false);
  // The parent's copy is needed only for the spawn; it is closed before the result is checked so
  // that a failure does not leak it.
  if (null_fd >= 0) ::close(null_fd);
  if (!child) return result;

  std::string output;
  const ReadEnd end = read_output(child->stdout_fd(), output, clock, deadline);
  if (end != ReadEnd::Eof) {
    child->kill_group();
    return result;
  }
  // The output ended: the child exits now; it gets the rest of the deadline to do so.
  while (!child->try_wait()) {
    if (clock.monotonic() >= deadline) {
      child->kill_group();
      return result;
    }
    clock.sleep_for(10ms);
  }
  // Complete output still counts for nothing if the child was killed by a signal or exited
  // non-zero.
  if (child->signal() != 0 || child->exit_code() != 0) return result;

  const FoundSockets found = parse_lsof_fields(valid_utf8(output), wanted);
  for (const auto& k : keys) {
    const auto it = found.find({k.source, k.inbound});
    // Keys that were not found, or whose pair had two owners, are left out of the result.
    if (it != found.end() && it->second) result.emplace(k, bridge::ConnectionProcess{it->second->second, ""});
  }
  return result;
}

}  // namespace velmoran::app::monitor
