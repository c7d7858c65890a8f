#pragma once
// The one loopback HTTP server of the tests (and benches), header-only and never in the product, and the
// engines' own replies to build its answers from: JSON bodies end with a newline and carry
// `Content-Type: application/json`, an empty success is a 204 with no body, errors are
// `{"message":…}`, an unknown path is chi's plain-text 404. A fixture that plays the controller
// answers with these, never with an empty stand-in for a reply that has a body.
//
// Each connection is served on its own thread: the request (head and, with a Content-Length, its
// body) is read, `reply` makes the answer, the answer is written and the connection closed. An
// answer may hang: after its bytes (none for a silence) the connection is held open until the
// server ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmoran::standin::test {

struct HttpRequest {
  std::string line;  // "GET /version HTTP/1.1"
  std::string head;  // the request line and the headers, up to the blank line
  std::string body;

  std::string method() const { return line.substr(0, line.find(' ')); }
  // The request target as sent: "/version", "/proxies/a%20b?x=1", or an absolute URL through a proxy.
  std::string target() const {
    const auto a = line.find(' ');
    const auto b = line.rfind(' ');
    return a == std::string::npos || b <= a ? std::string() : line.substr(a + 1, b - a - 1);
  }
  // The value of a header (case-insensitive name), or "" when absent.
  std::string header(std::string_view name) const {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      const auto end = head.find("\r\n", pos + 2);
      const std::string field = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
      const auto colon = field.find(':');
      if (colon == name.size()) {
        bool same = true;
        for (std::size_t i = 0; i < colon && same; ++i)
          same =
              std::tolower(static_cast<unsigned char>(field[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) {
          auto v = field.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          return v;
        }
      }
      pos = end;
    }
    return {};
  }
};

struct Answer {
  std::string bytes;  // written as they are
  bool hang = false;  // after the bytes, the connection stays open until the server ends
  Answer(std::string raw = {}) : bytes(std::move(raw)) {}  // NOLINT: an answer is its bytes
  static Answer silence() {
    Answer a;
    a.hang = true;
    return a;
  }
};

class LoopbackHttpServer {
 public:
  // Listens on 127.0.0.1 at `at`, or at a port the system picks.
  explicit LoopbackHttpServer(std::function<Answer(const HttpRequest&)> reply, std::uint16_t at = 0)
      : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(at);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("loopback listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackHttpServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    hang_cv_.notify_all();
    for (auto& t : workers_) t.join();
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(r.line);
    return out;
  }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  std::uint16_t port = 0;

 private:
  void accept_loop() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      open_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    HttpRequest req;
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return finish(c);
      data.append(buf, static_cast<std::size_t>(n));
    }
    req.head = data.substr(0, head_end);
    req.line = req.head.substr(0, req.head.find("\r\n"));
    std::size_t want = 0;
    if (auto v = req.header("Content-Length"); !v.empty()) want = std::stoul(v);
    req.body = data.substr(head_end + 4);
    while (req.body.size() < want) {
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    Answer out = reply_(req);
    // A HEAD is answered with the head alone, as any server does.
    if (req.method() == "HEAD") out.bytes = out.bytes.substr(0, out.bytes.find("\r\n\r\n") + 4);
    for (std::size_t sent = 0; sent < out.bytes.size();) {
      const auto n = ::send(c, out.bytes.data() + sent, out.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (out.hang) {
      std::unique_lock lock(mu_);
      hang_cv_.wait(lock, [&] { return stopping_.load(); });
      lock.unlock();
      return finish(c);
    }
    ::shutdown(c, SHUT_WR);
    // Let the client read to the end before the socket goes (a close with unread input resets).
    pollfd p{c, POLLIN, 0};
    while (::poll(&p, 1, 2000) > 0 && ::recv(c, buf, sizeof buf, 0) > 0) {
    }
    finish(c);
  }

  void finish(int c) {
    std::lock_guard lock(mu_);
    std::erase(open_, c);
    ::close(c);
  }

  std::function<Answer(const HttpRequest&)> reply_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable hang_cv_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::vector<HttpRequest> requests_;
};

// The engines' replies, byte for byte as their controllers write them (the Date header left out).
namespace engine_reply {

inline std::string reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Any reply: the status line, the given header lines ("Name: value"), the body's length, the body.
inline std::string raw(int code, const std::vector<std::string>& headers, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason(code) + "\r\n";
  for (auto& h : headers) out += h + "\r\n";
  if (code != 204 && code != 304) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// A JSON reply as the controllers' JSON renderer writes it: the text given plus a newline.
inline std::string json(int code, std::string_view text) {
  return raw(code, {"Content-Type: application/json"}, std::string(text) + "\n");
}
// An empty success.
inline std::string no_content() { return raw(204, {}, ""); }
// An error with the controllers' fixed body.
inline std::string message(int code, std::string_view text) {
  return json(code, "{\"message\":\"" + std::string(text) + "\"}");
}
inline std::string unauthorized() { return message(401, "Unauthorized"); }
// A path the controller does not route.
inline std::string unknown_path() {
  return raw(404, {"Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff"},
             "404 page not found\n");
}
inline std::string version_mihomo() { return json(200, R"({"meta":true,"version":"v1.19.2"})"); }
inline std::string version_singbox() {
  return json(200, R"({"meta":true,"premium":true,"version":"sing-box 1.13.2"})");
}
// The answer of a connectivity endpoint ("generate_204"): no body.
inline std::string generate_204() { return raw(204, {}, ""); }
// A page in place of the expected empty answer, as a captive portal or a filtering proxy sends.
inline std::string page(int code, std::string_view html = "<html><body>Sign in to continue</body></html>") {
  return raw(code, {"Content-Type: text/html; charset=utf-8"}, html);
}

// The controller's answer to `req` when the bearer must be `secret`: 401 for a wrong one, else
// `authorized(req)`.
inline std::string check_bearer(const HttpRequest& req, const std::string& secret,
                                const std::function<std::string(const HttpRequest&)>& authorized) {
  if (!secret.empty() && req.header("Authorization") != "Bearer " + secret) return unauthorized();
  return authorized(req);
}

}  // namespace engine_reply

}  // namespace velmoran::standin::test
