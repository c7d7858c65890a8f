// The controller's HTTP and WebSocket plumbing (the API logic is in api.cpp).
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "standins/engine/engine.h"

namespace velmoran::standin {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// True once the peer has hung up; the server never reads what a stream client sends.
bool peer_gone(int fd) {
  // The zero timeout makes this a snapshot that never blocks. POLLRDHUP is also raised when the
  // peer shuts down just its sending side, so a half-closed client counts as gone, while unread
  // data alone does not.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string http_date() {
  char buf[64];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Runs one stream on the calling thread until the peer hangs up, send returns false or the
// stream's own rules end it. Both transports share this loop and differ just in the send they
// pass.
template <class Sink>
void stream_loop(Engine& engine, const StreamSpec& spec, int fd, std::shared_ptr<LogSubscriber> log_sub, Sink&& send) {
  using namespace std::chrono;
  // The switch `silent_stream`: a stream whose path starts with it stays open and sends nothing.
  static const char* kPaths[] = {"/traffic", "/memory", "/logs", "/connections"};
  // The kind is used as an index, so kPaths must keep the order of StreamSpec::Kind. The match is
  // by prefix: "/mem" silences the memory stream alone, "/" silences all four.
  if (const auto silent = engine.faults().value("silent_stream");
      silent && std::string_view(kPaths[static_cast<int>(spec.kind)]).starts_with(*silent)) {
    while (!peer_gone(fd)) std::this_thread::sleep_for(milliseconds(50));
    return;
  }
  // Sleeps in slices of at most about 50 ms so that a hang-up is noticed early in a long interval,
  // and returns false then. The extra millisecond makes up for the truncating cast: with 0.4 ms
  // left it sleeps 1 ms instead of spinning on zero.
  const auto sleep_watching = [&](milliseconds d) {
    const auto until = steady_clock::now() + d;
    while (steady_clock::now() < until) {
      if (peer_gone(fd)) return false;
      std::this_thread::sleep_for(std::min<milliseconds>(
          milliseconds(50), duration_cast<milliseconds>(until - steady_clock::now()) + milliseconds(1)));
    }
    return true;
  };
  switch (spec.kind) {
    case StreamSpec::Kind::traffic:
      // The traffic rates are computed by the ticker thread, so it has to be running before frames
      // are built. Repeated calls start nothing new.
      engine.start_ticker();
      while (sleep_watching(seconds(1)))
        if (!send(engine.traffic_frame())) return;
      return;
    case StreamSpec::Kind::memory: {
      bool first = true;
      while (sleep_watching(seconds(1))) {
        if (!send(engine.memory_frame(first))) return;
        first = false;
      }
      return;
    }
    case StreamSpec::Kind::connections:
      // An invalid interval ends the stream without a frame; a zero or negative one gives a single
      // frame and then ends.
      if (!spec.interval_valid) return;
      if (!send(engine.connections_frame())) return;
      if (spec.interval_ms <= 0) return;
      while (sleep_watching(milliseconds(spec.interval_ms)))
        if (!send(engine.connections_frame())) return;
      return;
    case StreamSpec::Kind::logs: {
      // Takes over this function's copy of the pointer; the caller keeps its own for
      // unsubscribing.
      auto sub = std::move(log_sub);
      for (;;) {
        std::deque<LogRecord> batch;
        {
          std::unique_lock lock(sub->mu);
          // The timeout lets a quiet log still reach the hang-up check below. Swapping the queue
          // out keeps the lock short, so that a slow client does not hold up Engine::log.
          sub->cv.wait_for(lock, milliseconds(200), [&] { return !sub->queue.empty(); });
          batch.swap(sub->queue);
        }
        bool ok = !peer_gone(fd);
        for (const auto& r : batch) {
          if (!ok) break;
          // A client that asked for silent gets no records, yet its stream stays open until it
          // hangs up.
          if (r.level >= spec.level && spec.level != Level::silent) ok = send(engine.log_frame(r));
        }
        if (!ok) break;
      }
      return;
    }
  }
}

// Answers requests on one connection until an error, a client that does not want keep-alive, a
// hang or a stream ends it. The last two use up the connection.
void serve_connection(Engine& engine, int fd) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  beast::error_code ec;
  // The socket closes its own duplicate when it goes out of scope. The caller's fd stays open and
  // is what peer_gone polls.
  sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), ::dup(fd), ec);
  if (ec) return;
  // Lives outside the loop because a read can take in the start of the next request, which the
  // next pass must find here.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message, so each request needs a new one. A body over 64 MiB fails the
    // read and ends the connection.
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(sock, buffer, parser, ec);
    if (ec) return;
    http::request<http::string_body> req = parser.release();
    ApiRequest api;
    api.method = std::string(req.method_string());
    api.target = std::string(req.target());
    api.upgrade = std::string(req[http::field::upgrade]);
    api.authorization = std::string(req[http::field::authorization]);
    api.body = req.body();
    ApiResult result = engine.serve(api);
    if (result.hang) {
      while (!peer_gone(fd)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    }
    if (result.reply) {
      http::response<http::string_body> res{static_cast<http::status>(result.reply->status), req.version()};
      res.set(http::field::date, http_date());
      if (!result.reply->content_type.empty()) res.set(http::field::content_type, result.reply->content_type);
      if (result.reply->status == 404 && result.reply->content_type.starts_with("text/plain"))
        res.set("X-Content-Type-Options", "nosniff");
      res.body() = result.reply->body;
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so it has to come after the body is set. A 204 may
      // not carry that header, hence the erase that follows.
      res.prepare_payload();
      if (result.reply->status == 204) res.erase(http::field::content_length);
      http::write(sock, res, ec);
      if (!ec && result.reply->status == 200) engine.mark_answered();
      if (ec || !req.keep_alive()) return;
      continue;
    }
    // Neither hang nor reply is set at this point, so the result must hold a stream.
    const StreamSpec spec = *result.stream;
    // A log stream is subscribed before the client learns it is open, so that no line logged
    // right after the handshake is lost.
    std::shared_ptr<LogSubscriber> log_sub;
    if (spec.kind == StreamSpec::Kind::logs) log_sub = engine.subscribe_logs();
    // Unsubscribes on every way out, including a failed handshake; otherwise the engine would go
    // on queueing records for a stream that has ended. It refers to log_sub and must be declared
    // after it, so that it is destroyed first.
    struct Unsubscribe {
      Engine& engine;
      std::shared_ptr<LogSubscriber>& sub;
      ~Unsubscribe() {
        if (sub) engine.unsubscribe_logs(sub);
      }
    } unsubscribe{engine, log_sub};
    if (spec.websocket) {
      websocket::stream<tcp::socket&> ws(sock);
      ws.set_option(
          websocket::stream_base::decorator([](websocket::response_type& r) { r.erase(http::field::server); }));
      // The upgrade request has already been read from the socket, so it is handed over here
      // instead of being read again.
      ws.accept(req, ec);
      if (ec) return;
      ws.text(true);
      // The switch `ws_fragment`: messages leave in fragments of at most that many bytes.
      if (const long piece = engine.faults().number("ws_fragment", 0); piece > 0) {
        ws.auto_fragment(true);
        // Beast rejects a write buffer under 8 bytes, so a switch value of 3 still gives pieces of
        // up to 8.
        ws.write_buffer_bytes(static_cast<std::size_t>(std::max(8L, piece)));
      } else {
        ws.auto_fragment(false);
      }
      stream_loop(engine, spec, fd, log_sub, [&](const std::string& frame) {
        beast::error_code wec;
        ws.write(asio::buffer(frame), wec);
        return !wec;
      });
      return;
    }
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::date, http_date());
    res.set(http::field::content_type, "application/json");
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    // The header goes out by itself, so the client sees the stream open before the first frame,
    // which may be a second away.
    http::write_header(sock, sr, ec);
    if (ec) return;
    stream_loop(engine, spec, fd, log_sub, [&](const std::string& frame) {
      beast::error_code wec;
      asio::write(sock, http::make_chunk(asio::buffer(frame)), wec);
      return !wec;
    });
    return;
  }
}

}  // namespace

[[nodiscard]] std::expected<std::unique_ptr<Listener>, std::string> open_controller(Engine& engine,
                                                                                    const std::string& address) {
  // The callback holds a reference, so the engine must outlive the listener.
  return Listener::open(address, [&engine](int fd) { serve_connection(engine, fd); });
}

}  // namespace velmoran::standin
