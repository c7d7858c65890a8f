#pragma once
// Test support of the settings subsystem: a loopback HTTP server with fixed replies per path that
// records the requests it got, a temporary directory, and minisign key pairs and signatures made
// with the reference tool at test time. Included by tests only.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/process/process.h"

namespace velmoran::app::settings::test {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "velmoran-settings-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One reply: raw bytes written as they are, or a silence (the connection is held until the end).
struct Reply {
  std::string raw;
  bool hang = false;
};

inline Reply http(const std::string& body, const std::string& status = "200 OK", bool length = true) {
  std::string head = "HTTP/1.1 " + status + "\r\nConnection: close\r\n";
  if (length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return Reply{head + "\r\n" + body};
}

class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : handlers_) t.join();
  }
  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(reply);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // The requests received: head and body.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::uint16_t port = 0;

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      handlers_.emplace_back([this, c] { handle(c); });
    }
  }
  void handle(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    const auto head_end = req.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      if (auto p = req.find("Content-Length: "); p != std::string::npos && p < head_end)
        length = std::stoul(req.substr(p + 16));
      while (req.size() < head_end + 4 + length) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
    }
    const auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
    }
    if (reply.hang) {
      while (!stopping_ && ::recv(c, buf, sizeof buf, MSG_DONTWAIT) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      for (std::size_t sent = 0; sent < reply.raw.size();) {
        const auto n = ::send(c, reply.raw.data() + sent, reply.raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> handlers_;
  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requests_;
};

// A key pair of the reference tool in `dir` (no password).
struct MinisignKeys {
  fs::path pub, sec;
  std::string pub_text;
  explicit MinisignKeys(const fs::path& dir, const std::string& name = "key") {
    pub = dir / (name + ".pub");
    sec = dir / (name + ".sec");
    auto r = platform::run_process({"/usr/bin/minisign", {"-G", "-W", "-p", pub.string(), "-s", sec.string()}},
                                   std::chrono::seconds(30));
    if (!r || !r->success()) throw std::runtime_error("minisign -G failed");
    pub_text = read_file(pub);
  }
  // The signature file's text over `file`, with the trusted comment; `legacy` signs the bytes
  // themselves ("Ed") instead of their hash.
  std::string sign(const fs::path& file, const std::string& trusted, bool legacy = false) const {
    std::vector<std::string> args = {"-S", "-W", "-s", sec.string(), "-m", file.string(), "-t", trusted};
    if (legacy) args.push_back("-l");
    auto r = platform::run_process({"/usr/bin/minisign", args}, std::chrono::seconds(30));
    if (!r || !r->success()) throw std::runtime_error("minisign -S failed: " + (r ? r->err : r.error()));
    return read_file(file.string() + ".minisig");
  }
};

}  // namespace velmoran::app::settings::test
