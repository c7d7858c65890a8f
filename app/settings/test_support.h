#pragma once
// Test support of the settings subsystem: the tests' loopback HTTP server with fixed replies per
// path, recording the requests it got, a temporary directory, and minisign key pairs and
// signatures made with the reference tool at test time. Included by tests only.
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
#include "standins/engine/testing/http_server.h"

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

// The tests' one loopback HTTP server with fixed replies per path (the request target as sent);
// any other path gets a 404 page. It records each request: head, blank line, body.
class LoopbackServer {
 public:
  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(reply);
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.head + "\r\n\r\n" + r.body);
    return out;
  }

 private:
  standin::test::Answer answer(const standin::test::HttpRequest& req) {
    std::lock_guard lock(mu_);
    auto it = routes_.find(req.target());
    if (it == routes_.end()) return standin::test::engine_reply::page(404, "404 page not found\n");
    if (it->second.hang) return standin::test::Answer::silence();
    return it->second.raw;
  }
  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  standin::test::LoopbackHttpServer server_{[this](const standin::test::HttpRequest& r) { return answer(r); }};

 public:
  const std::uint16_t port = server_.port;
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
