#pragma once
// A controller client for the stand-in engine's tests, over loopback: one HTTP request with its
// status, headers and body; a WebSocket stream read one text message at a time; the head of a plain
// HTTP stream. Every call is bounded by its time-out. Boost.Beast stays in client.cpp.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmoran::standin::test {

struct Reply {
  int status = 0;  // 0: no answer in time
  std::string body;
  std::map<std::string, std::string> headers;
  // The header's value, or "<none>" when the reply has none.
  std::string header(const std::string& name) const;
  nlohmann::json json() const;
};

// One request to 127.0.0.1:`port`; a body is sent when one is given and always with PUT and PATCH.
Reply request(std::uint16_t port, const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = {},
              int timeout_ms = 5000);

// A WebSocket client; `status` is the HTTP status of a refused handshake. A read that times out closes
// the connection.
class WebSocketClient {
 public:
  WebSocketClient();
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Connects and completes the handshake within 5 s; `auth` is sent as the Authorization header.
  bool open(std::uint16_t port, const std::string& target, const std::string& auth = {});
  // The next text message, or nothing when none arrives in time (or the message is not text).
  std::optional<std::string> read(int timeout_ms = 5000);

  int status = 0;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The head of the reply to GET `target` with `authorization`, the body left unread.
struct StreamHead {
  bool ok = false;  // the head arrived in time
  bool chunked = false;
  std::string content_type;
};
StreamHead stream_head(std::uint16_t port, const std::string& target, const std::string& authorization,
                       int timeout_ms = 3000);

}  // namespace velmoran::standin::test
