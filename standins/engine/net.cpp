/*
 * Turns configured "host:port" strings into bound TCP sockets and serves connections on them. Both
 * the listener and the address hold get their socket from one helper; only the listener goes on to
 * listen and start an acceptor thread. That thread hands each client to a detached thread running
 * the handler, and all of them share one reference-counted state whose mutex guards the stop flag
 * and the set of live clients. Closing sets the flag, shuts the clients down and joins the
 * acceptor, but does not wait for the handlers.
 */
#include "standins/engine/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <fmt/core.h>

namespace velmoran::standin {

struct Listener::State {
  int fd = -1;
  std::string host;
  std::uint16_t port = 0;
  bool v6 = false;
  Handler handler;
  std::mutex mu;
  std::set<int> live;
  bool stopping = false;
  std::thread acceptor;
};

namespace {

// Go's wording of a system error: the strerror text with a lower-case first letter.
std::string go_errno(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

bool split_host_port(const std::string& address, std::string& host, std::uint16_t& port) {
  // The last colon splits, so "[::1]:80" gives host "::1" and port 80, and ":80" gives an empty
  // host. The host is already overwritten when a bad port makes the call return false.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string p = address.substr(colon + 1);
  if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) return false;
  const long n = std::stol(p);
  if (n > 65535) return false;
  port = static_cast<std::uint16_t>(n);
  return true;
}

namespace {

// A socket bound to `address` (address reuse on, so that the connections of an earlier listener
// waiting out their close do not stand in the way); the error in Go's words when it cannot be.
std::expected<int, std::string> bound_socket(const std::string& address, std::string& host, bool& v6) {
  std::uint16_t port = 0;
  if (!split_host_port(address, host, port))
    return std::unexpected(fmt::format("listen tcp {}: address {}: missing port in address", address, address));
  // inet_pton reads only numeric addresses, so this one name is mapped by hand; other names end in
  // the "no such host" error.
  if (host == "localhost") host = "127.0.0.1";
  if (host == "*") host.clear();
  sockaddr_storage ss{};
  socklen_t len = 0;
  v6 = false;
  // An empty host takes the IPv6 branch too: the wildcard socket, with IPV6_V6ONLY switched off
  // below, also accepts IPv4 clients.
  if (host.empty() || host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (!host.empty() && inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1)
      return std::unexpected(fmt::format("listen tcp {}: invalid address", address));
    if (host.empty()) a->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
    v6 = true;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1)
      return std::unexpected(fmt::format("listen tcp {}: lookup {}: no such host", address, host));
    len = sizeof(sockaddr_in);
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("listen tcp {}: socket: {}", address, go_errno(errno)));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (v6) {
    const int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("listen tcp {}: bind: {}", address, go_errno(err)));
  }
  return fd;
}

}  // namespace

std::unique_ptr<AddressHold> AddressHold::take(const std::string& address) {
  std::string host;
  bool v6 = false;
  auto fd = bound_socket(address, host, v6);
  if (!fd) return nullptr;
  return std::unique_ptr<AddressHold>(new AddressHold(*fd));
}

AddressHold::~AddressHold() { ::close(fd_); }

std::expected<std::unique_ptr<Listener>, std::string> Listener::open(const std::string& address, Handler handler) {
  std::string host;
  bool v6 = false;
  auto opened = bound_socket(address, host, v6);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  if (::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("listen tcp {}: listen: {}", address, go_errno(err)));
  }
  // For port 0 only the socket knows which port the system chose, so it is read back here.
  sockaddr_storage bound{};
  socklen_t blen = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  auto state = std::make_shared<State>();
  state->fd = fd;
  state->host = host;
  state->v6 = v6;
  state->port =
      ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  state->handler = std::move(handler);
  state->acceptor = std::thread([state] {
    for (;;) {
      // The 100 ms timeout bounds how long the acceptor takes to notice the stop flag when no
      // client arrives.
      pollfd p{state->fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      {
        std::lock_guard lock(state->mu);
        if (state->stopping) return;
      }
      if (r <= 0) continue;
      const int client = ::accept4(state->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      {
        std::lock_guard lock(state->mu);
        // Checked under the same lock as the insert: a client accepted while close() ran would
        // otherwise join the set after its shutdown sweep and never be cut off.
        if (state->stopping) {
          ::close(client);
          return;
        }
        state->live.insert(client);
      }
      std::thread([state, client] {
        state->handler(client);
        // Erasing and closing under one lock keeps close() from shutting down a descriptor number
        // the system has already reused.
        std::lock_guard lock(state->mu);
        state->live.erase(client);
        ::close(client);
      }).detach();
    }
  });
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

Listener::~Listener() { close(); }

std::string Listener::address() const {
  if (state_->host.find(':') != std::string::npos) return fmt::format("[{}]:{}", state_->host, state_->port);
  if (state_->host.empty()) return fmt::format("[::]:{}", state_->port);
  return fmt::format("{}:{}", state_->host, state_->port);
}

std::uint16_t Listener::port() const { return state_->port; }

// A repeated call returns at the flag. Shutdown wakes handlers blocked on their sockets, while
// each descriptor is still closed by its own thread. The lock is released before the join because
// the acceptor needs it to see the flag, and the listening socket is closed only once nothing
// polls it.
void Listener::close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->stopping = true;
    for (int fd : state_->live) ::shutdown(fd, SHUT_RDWR);
  }
  if (state_->acceptor.joinable()) state_->acceptor.join();
  ::close(state_->fd);
}

}  // namespace velmoran::standin
