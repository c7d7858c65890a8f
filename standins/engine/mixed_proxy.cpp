// The mixed port: HTTP (plain and CONNECT) and SOCKS5 on one listener, forwarding every connection
// directly to its destination while the connection table and the traffic counters follow it.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <fmt/core.h>

#include "standins/engine/engine.h"

namespace velmoran::standin {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Loops because recv may hand over fewer bytes than asked for. On EOF or error it returns false,
// and the bytes read up to then are gone from the socket.
bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the process.
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_text(int fd, const std::string& s) { return write_all(fd, s.data(), s.size()); }

struct Peer {
  std::string ip;
  std::uint16_t port = 0;
};

// Gives this side's address when local is true, otherwise the peer's. If the socket call fails,
// the result has an empty ip and port 0.
Peer peer_of(int fd, bool local) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if ((local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
             : ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)) != 0)
    return {};
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return {buf, ntohs(a->sin6_port)};
  }
  const auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return {buf, ntohs(a->sin_port)};
}

// Copies one direction until EOF or error, then half-closes the destination. The bytes are counted
// as they are read, before they are passed on (as an engine's tracker counts them): whatever the
// other side has received is in the counters already.
void pump(int from, int to, const std::shared_ptr<Connection>& conn, Engine& engine, bool upload) {
  char buf[16384];
  for (;;) {
    const ssize_t r = ::recv(from, buf, sizeof buf, 0);
    if (r <= 0) break;
    if (upload) {
      conn->upload += static_cast<std::uint64_t>(r);
      engine.count(static_cast<std::uint64_t>(r), 0);
    } else {
      conn->download += static_cast<std::uint64_t>(r);
      engine.count(0, static_cast<std::uint64_t>(r));
    }
    if (!write_all(to, buf, static_cast<std::size_t>(r))) break;
  }
  ::shutdown(to, SHUT_WR);
}

// Handles one accepted client from its first byte to the end of the relay, blocking the calling
// thread. run() picks the protocol, socks5() and http() read the request, and both hand a valid
// one to forward(). The client descriptor is used but not closed here, and the engine must outlive
// the session.
class Session {
 public:
  Session(Engine& engine, int fd) : engine_(engine), fd_(fd) {}

  void run() {
    unsigned char first = 0;
    // MSG_PEEK leaves the byte in the socket, so socks5() and http() still read the request from
    // its start.
    if (::recv(fd_, &first, 1, MSG_PEEK) != 1) return;
    // Version byte 4 (SOCKS4) is dropped with no reply; any other byte but 5 is taken as the start
    // of an HTTP request.
    if (first == 0x05)
      socks5();
    else if (first != 0x04)
      http();
  }

 private:
  // Decides the route, dials and relays. `ready` tells the client it may send; it runs only after
  // the dial succeeded.
  void forward(const std::string& type, const std::string& host, std::uint16_t port, const std::string& early,
               const std::function<bool()>& ready, const std::function<void()>& refused) {
    if (engine_.role() == Role::mihomo && engine_.reloading()) return;  // closed at once during a reload
    const Peer src = peer_of(fd_, false);
    const Peer inbound = peer_of(fd_, true);
    const std::string source = fmt::format("{}:{}", src.ip, src.port);
    const Route route = engine_.route(host, port, source);
    const std::string tag = engine_.config().mixed_tag;
    const std::string dst = fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
    const std::uint32_t sid = static_cast<std::uint32_t>(std::hash<std::string>{}(uuid4())) % 1000000000u;
    if (engine_.role() == Role::mihomo) {
      engine_.log(Level::info, route.log_line);
    } else {
      engine_.log(Level::info, fmt::format("[{} 0ms] inbound/mixed[{}]: inbound connection from {}", sid, tag, source));
      engine_.log(Level::info, fmt::format("[{} 0ms] inbound/mixed[{}]: inbound connection to {}", sid, tag, dst));
    }
    if (route.reject) {
      refused();
      return;
    }
    // The io_context is never run: resolving and connecting here are blocking calls. The remote
    // socket belongs to this scope and closes when forward() returns.
    asio::io_context ioc;
    tcp::socket remote(ioc);
    boost::system::error_code ec;
    tcp::resolver resolver(ioc);
    const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
    if (!ec) asio::connect(remote, endpoints, ec);
    if (ec) {
      const std::string what = fmt::format("dial tcp {}: {}", dst, ec.message());
      if (engine_.role() == Role::mihomo)
        engine_.log(Level::warning, fmt::format("[TCP] dial {} (match {}/{}) {} --> {} error: {}",
                                                route.chains.empty() ? "DIRECT" : route.chains.back(), route.rule,
                                                route.rule_payload, source, dst, what));
      else
        engine_.log(Level::error, fmt::format("[{} 0ms] {}", sid, what));
      refused();
      return;
    }
    if (engine_.role() == Role::singbox) engine_.log(Level::info, fmt::format("[{} 0ms] {}", sid, route.log_line));
    auto conn = std::make_shared<Connection>();
    conn->id = uuid4();
    conn->type = type;
    conn->source_ip = src.ip;
    conn->source_port = src.port;
    conn->host = host;
    // The destination address is that of the endpoint which accepted, so a domain name shows the
    // IP it was resolved to.
    const Peer remote_peer = peer_of(remote.native_handle(), false);
    conn->destination_ip = remote_peer.ip;
    conn->destination_port = port;
    conn->inbound_port = inbound.port;
    conn->start = std::chrono::system_clock::now();
    conn->chains = route.chains;
    conn->rule = route.rule;
    conn->rule_payload = route.rule_payload;
    // Tracking comes before ready(), so a client that has its success reply is already in the
    // table.
    engine_.track(conn);
    const int rfd = remote.native_handle();
    conn->set_fds(fd_, rfd);
    if (!ready()) {
      conn->set_fds(-1, -1);
      engine_.untrack(conn);
      return;
    }
    // Early bytes were read from the client before the relay started, so they are counted here;
    // pump() never sees them.
    conn->upload += early.size();
    engine_.count(early.size(), 0);
    if (!early.empty() && !write_all(rfd, early.data(), early.size())) {
      conn->set_fds(-1, -1);
      engine_.untrack(conn);
      return;
    }
    // Upload runs in its own thread and download in this one, since each side may block in recv.
    // When one direction ends, pump() only half-closes its destination and the other goes on. The
    // join must come before the return, because the thread uses conn and the sockets of this
    // frame.
    std::thread up([&] { pump(fd_, rfd, conn, engine_, true); });
    pump(rfd, fd_, conn, engine_, false);
    up.join();
    conn->set_fds(-1, -1);  // the sockets close after this; a late close must not reach reused descriptors
    engine_.untrack(conn);
  }

  void socks5() {
    unsigned char head[2];
    if (!read_exact(fd_, head, 2)) return;
    // The offered methods are read only to clear them from the stream; the answer is always 0x00,
    // no authentication.
    std::vector<unsigned char> methods(head[1]);
    if (!methods.empty() && !read_exact(fd_, methods.data(), methods.size())) return;
    const unsigned char choice[2] = {0x05, 0x00};
    if (!write_all(fd_, choice, 2)) return;
    unsigned char req[4];
    if (!read_exact(fd_, req, 4)) return;
    std::string host;
    if (req[3] == 0x01) {
      unsigned char a[4];
      if (!read_exact(fd_, a, 4)) return;
      host = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
    } else if (req[3] == 0x03) {
      unsigned char l = 0;
      if (!read_exact(fd_, &l, 1)) return;
      host.resize(l);
      if (l > 0 && !read_exact(fd_, host.data(), l)) return;
    } else if (req[3] == 0x04) {
      unsigned char a[16];
      if (!read_exact(fd_, a, 16)) return;
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, a, buf, sizeof buf);
      host = buf;
    } else {
      return;
    }
    unsigned char p[2];
    if (!read_exact(fd_, p, 2)) return;
    // The port arrives high byte first: 0x01 0xBB gives 1 * 256 + 187 = 443.
    const std::uint16_t port = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
    const auto reply = [this](unsigned char code) {
      const unsigned char r[10] = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
      return write_all(fd_, r, sizeof r);
    };
    if (req[1] != 0x01) {  // only CONNECT
      reply(0x07);
      return;
    }
    // The client waits for the reply, so there are no early bytes. Code 0x05 answers both a
    // rejected route and a failed dial.
    forward("Socks5", host, port, {}, [&] { return reply(0x00); }, [&] { reply(0x05); });
  }

  void http() {
    std::string head;
    char c;
    // Reading byte by byte stops right after the blank line. What follows, a request body or the
    // first tunnel bytes, stays in the socket for pump().
    while (head.size() < 65536 && !head.ends_with("\r\n\r\n")) {
      if (::recv(fd_, &c, 1, 0) != 1) return;
      head += c;
    }
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) {
      write_text(fd_, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
      return;
    }
    const std::string method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = line.substr(sp2 + 1);
    const auto bad_gateway = [this] {
      write_text(fd_, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    };
    // Splits host and port: [::1]:8080 gives ::1 and 8080, example.com gives example.com and the
    // fallback. Brackets are handled first because the last colon inside an IPv6 address would
    // otherwise be taken for the port separator.
    const auto split = [](const std::string& hostport, std::uint16_t fallback, std::string& host, std::uint16_t& port) {
      port = fallback;
      if (!hostport.empty() && hostport.front() == '[') {
        const auto close = hostport.find(']');
        host = hostport.substr(1, close - 1);
        if (close + 1 < hostport.size() && hostport[close + 1] == ':')
          port = static_cast<std::uint16_t>(std::atoi(hostport.c_str() + close + 2));
        return;
      }
      const auto colon = hostport.rfind(':');
      host = hostport.substr(0, colon);
      if (colon != std::string::npos) port = static_cast<std::uint16_t>(std::atoi(hostport.c_str() + colon + 1));
    };
    std::string host;
    std::uint16_t port = 0;
    if (method == "CONNECT") {
      split(target, 443, host, port);
      forward(
          "HTTPS", host, port, {}, [&] { return write_text(fd_, version + " 200 Connection established\r\n\r\n"); },
          bad_gateway);
      return;
    }
    if (!target.starts_with("http://")) {
      write_text(fd_, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // If example.com:81/a?b follows the scheme, the host part is example.com:81 and the path /a?b;
    // with no slash the path is /.
    const std::string rest = target.substr(7);
    const auto slash = rest.find('/');
    split(rest.substr(0, slash), 80, host, port);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    // Forward the request in origin form, without the proxy's own headers, one request per connection.
    std::string out = method + " " + path + " " + version + "\r\n";
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
      const auto e = head.find("\r\n", pos);
      const std::string h = head.substr(pos, e - pos);
      pos = e + 2;
      if (h.empty()) break;
      const std::string name = ascii_lower(h.substr(0, h.find(':')));
      if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" || name == "keep-alive")
        continue;
      out += h + "\r\n";
    }
    // This asks the origin to close after its response, which is what ends the download pump; the
    // client's own Connection header was dropped above.
    out += "Connection: close\r\n\r\n";
    // ready() sends nothing, since the origin's response is the client's answer. The rewritten
    // head travels as early data and any body follows through pump().
    forward("HTTP", host, port, out, [] { return true; }, bad_gateway);
  }

  Engine& engine_;
  int fd_;
};

}  // namespace

[[nodiscard]] std::expected<std::unique_ptr<Listener>, std::string> open_mixed(Engine& engine,
                                                                               const std::string& address) {
  return Listener::open(address, [&engine](int fd) { Session(engine, fd).run(); });
}

}  // namespace velmoran::standin
