#include "app/engine/bridge/websocket_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace velmoran::app::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// How often a wait asks its `keep_waiting`; a stop request needs no asking, and a wait without a
// `keep_waiting` sleeps until its deadline.
constexpr auto kCheckInterval = std::chrono::milliseconds(500);

// Wakes the context's wait at once when `stop` is requested. The stop is posted as a handler rather
// than made directly: a request that comes between a wait's last look at the token and its
// `restart()` would otherwise be undone by the restart, and the wait would sleep to its deadline.
struct WakeOnStop {
  WakeOnStop(std::stop_token stop, asio::io_context& ioc) {
    if (stop.stop_possible()) callback.emplace(std::move(stop), Wake{&ioc});
  }
  struct Wake {
    asio::io_context* ioc;
    void operator()() const {
      asio::post(*ioc, [ioc = ioc] { ioc->stop(); });
    }
  };
  std::optional<std::stop_callback<Wake>> callback;
};

// The end of the next slice of a wait: the deadline itself unless `keep_waiting` has to be asked.
Clock::time_point slice_end(Clock::time_point now, Clock::time_point deadline,
                            const std::function<bool()>& keep_waiting) {
  return keep_waiting ? std::min<Clock::time_point>(deadline, now + kCheckInterval) : deadline;
}

struct WebSocketConnection::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  bool read_pending = false;
  beast::error_code read_result;

  // Runs the context until `done` holds or `deadline` passes; true when `done` holds.
  bool run_until(const bool& done, Clock::time_point deadline, const std::function<bool()>& keep_waiting,
                 const std::stop_token& stop) {
    while (!done) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      if (stop.stop_requested() || (keep_waiting && !keep_waiting())) return false;
      ioc.restart();
      ioc.run_until(slice_end(now, deadline, keep_waiting));
    }
    return true;
  }

  // Closes the socket and lets the cancelled operations finish, so that nothing refers to this
  // object afterwards (a stop posted by a wake may end a poll early: poll again until nothing ran).
  void shut() {
    beast::error_code ignored;
    if (ws.next_layer().is_open()) ws.next_layer().close(ignored);
    do {
      ioc.restart();
    } while (ioc.poll() > 0);
  }
};

namespace {

struct WsTarget {
  asio::ip::address address;
  std::uint16_t port = 0;
  std::string host;    // as written, for the Host header
  std::string target;  // path and query
};

std::optional<WsTarget> parse_ws_url(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const std::size_t slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  std::string target = slash == std::string_view::npos ? std::string("/") : std::string(url.substr(slash));
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = authority.substr(0, colon);
  const std::string_view port_text = authority.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) return std::nullopt;
  const std::string host_text(authority.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code bad;
  const auto address = asio::ip::make_address(std::string(host), bad);
  if (bad) return std::nullopt;
  return WsTarget{address, static_cast<std::uint16_t>(port), host_text + ":" + std::string(port_text),
                  std::move(target)};
}

}  // namespace

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketConnection::~WebSocketConnection() {
  if (impl_) impl_->shut();
}

std::expected<std::unique_ptr<WebSocketConnection>, std::string> WebSocketConnection::open(
    std::string_view url, std::chrono::milliseconds limit, const std::function<bool()>& keep_waiting,
    std::stop_token stop) {
  const auto parsed = parse_ws_url(url);
  if (!parsed) return std::unexpected(std::string("invalid stream URL"));
  auto impl = std::make_unique<Impl>();
  const auto deadline = Clock::now() + limit;

  bool done = false;
  beast::error_code result;
  websocket::response_type response;
  Impl& io = *impl;
  io.ws.read_message_max(kMaxMessageBytes);
  io.ws.next_layer().async_connect(tcp::endpoint(parsed->address, parsed->port), [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    io.ws.async_handshake(response, parsed->host, parsed->target, [&](beast::error_code hec) {
      result = hec;
      done = true;
    });
  });
  bool finished = false;
  {
    WakeOnStop wake(stop, io.ioc);
    finished = io.run_until(done, deadline, keep_waiting, stop);
  }
  if (!finished) {
    const bool stopped = stop.stop_requested() || (keep_waiting && !keep_waiting());
    io.shut();
    return std::unexpected(std::string(stopped ? "stopped while connecting" : "connect and handshake timed out"));
  }
  if (result) {
    const unsigned status = response.result_int();
    std::string text = status != 0 && status != 101 ? fmt::format("handshake refused: HTTP {}", status)
                                                    : fmt::format("connect failed: {}", result.message());
    io.shut();
    return std::unexpected(std::move(text));
  }
  return std::unique_ptr<WebSocketConnection>(new WebSocketConnection(std::move(impl)));
}

WebSocketConnection::Read WebSocketConnection::read(std::chrono::milliseconds receive_timeout,
                                                    const std::function<bool()>& keep_waiting, std::stop_token stop) {
  Impl& io = *impl_;
  if (!io.ws.next_layer().is_open()) return Read{ReadKind::failed, {}, "connection closed"};
  if (!io.read_pending) {
    io.read_pending = true;
    io.buffer.clear();
    io.ws.async_read(io.buffer, [&io](beast::error_code ec, std::size_t) {
      io.read_result = ec;
      io.read_pending = false;
    });
  }
  const auto deadline = Clock::now() + receive_timeout;
  {
    WakeOnStop wake(stop, io.ioc);
    for (;;) {
      if (!io.read_pending) break;
      const auto now = Clock::now();
      if (now >= deadline || stop.stop_requested() || (keep_waiting && !keep_waiting())) break;
      io.ioc.restart();
      io.ioc.run_until(slice_end(now, deadline, keep_waiting));
    }
  }
  if (io.read_pending) return Read{ReadKind::timeout, {}, {}};
  if (io.read_result == websocket::error::closed) return Read{ReadKind::closed, {}, {}};
  if (io.read_result) return Read{ReadKind::failed, {}, io.read_result.message()};
  if (!io.ws.got_text()) return Read{ReadKind::binary, {}, {}};
  return Read{ReadKind::text, beast::buffers_to_string(io.buffer.data()), {}};
}

void WebSocketConnection::close() { impl_->shut(); }

}  // namespace velmoran::app::bridge
