#pragma once
// A WebSocket client for the engine's controller streams: a plain TCP connection to a numeric
// address, the RFC 6455 client handshake, then one message at a time with a receive time-out.
// A read that times out leaves the connection as it was: the message still on its way is
// delivered by a later read. Ping and pong frames are handled inside; a ping is answered.
// Messages may be fragmented and large (a connection table of many thousand entries): up to
// kMaxMessageBytes are read.
//
// Nothing waits without a bound: the TCP connect and the handshake share one deadline (their send
// and receive included). A stop request of the wait's `stop` token ends a wait at once; a wait
// given a `keep_waiting` also asks it every 500 ms. The stream readers pass only the token, so an
// idle stream sleeps until a message or its receive time-out.
//
// Error texts never contain the URL (its query carries the controller secret).
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmoran::app::bridge {

class WebSocketConnection {
 public:
  enum class ReadKind {
    text,     // a text message, in `text`
    binary,   // a binary message (its content is not kept)
    timeout,  // nothing arrived within the receive time-out
    closed,   // the peer closed the connection with a Close message
    failed,   // any other read error, described in `error`
  };
  struct Read {
    ReadKind kind = ReadKind::failed;
    std::string text;
    std::string error;
  };

  static constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

  // Connects to a "ws://<numeric address>:<port><path and query>" URL and completes the
  // handshake within `limit`. While waiting it asks `keep_waiting` (when given) every 500 ms and
  // gives up as soon as it answers false, or as soon as `stop` is requested.
  [[nodiscard]] static std::expected<std::unique_ptr<WebSocketConnection>, std::string> open(
      std::string_view url, std::chrono::milliseconds limit, const std::function<bool()>& keep_waiting = {},
      std::stop_token stop = {});

  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // Waits at most `receive_timeout` for the next message; a wait that `keep_waiting` (asked every
  // 500 ms) or `stop` ends early reads as a time-out.
  Read read(std::chrono::milliseconds receive_timeout, const std::function<bool()>& keep_waiting = {},
            std::stop_token stop = {});
  // Closes the socket (no closing handshake: the engine never reads from it). Idempotent.
  void close();

 private:
  struct Impl;
  explicit WebSocketConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmoran::app::bridge
