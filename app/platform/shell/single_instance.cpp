/*
 * Passes a second launch's arguments and working directory to the instance already running, as one
 * line of JSON over a Unix socket that is answered with one line. The client side connects, checks
 * the peer's user, sends and waits for the answer; a failed connect means that the caller may
 * become the instance. The server side binds the socket in start() and takes connections one at a
 * time on its own thread, which also runs the callback. stop() shuts the listening socket down to
 * wake that thread and joins it before the descriptor is closed.
 */
#include "app/platform/shell/single_instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace velmoran::platform {

namespace {

constexpr size_t kMaxMessage = 1 << 20;

// A socket address for the path; a path too long for sun_path goes through the directory's
// descriptor (/proc/self/fd/N/name), which `dir_fd` then holds open.
[[nodiscard]] std::expected<sockaddr_un, std::string> address_for(const std::filesystem::path& path, int& dir_fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  // On Linux sun_path holds 108 bytes including the terminating null, so a path of 107 bytes is
  // used directly and one of 108 takes the detour through the descriptor.
  if (p.size() >= sizeof(addr.sun_path)) {
    dir_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
      return std::unexpected(fmt::format("open {}: {}", path.parent_path().string(), std::strerror(errno)));
    p = fmt::format("/proc/self/fd/{}/{}", dir_fd, path.filename().string());
    if (p.size() >= sizeof(addr.sun_path)) return std::unexpected("socket path too long");
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Compares the peer's effective user id, as the kernel recorded it, with our own; a failed query
// counts as another user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

// The limit applies to each single send or recv. One that runs out returns -1 with EAGAIN, which
// write_all and read_line report as failure.
void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a peer that has hung up into an EPIPE error; otherwise SIGPIPE would by
    // default end the process.
    ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Returns the text before the first newline and drops whatever follows it. End of stream, an error
// or a timeout before a newline gives nullopt, so a truncated message is never taken for a whole
// one.
std::optional<std::string> read_line(int fd) {
  std::string buf;
  char chunk[4096];
  while (buf.size() <= kMaxMessage) {
    ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(r));
    auto nl = buf.find('\n');
    if (nl != std::string::npos) return buf.substr(0, nl);
  }
  return std::nullopt;
}

}  // namespace

[[nodiscard]] std::expected<bool, std::string> single_instance_forward(const std::filesystem::path& socket_path,
                                                                       const std::vector<std::string>& args,
                                                                       const std::string& cwd) {
  int dir_fd = -1;
  auto addr = address_for(socket_path, dir_fd);
  if (!addr) return false;  // no directory: nothing can be running
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (dir_fd >= 0) ::close(dir_fd);
    return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
  } while (rc != 0 && errno == EINTR);
  // The /proc/self/fd path resolves only while this descriptor is open, so it is closed after
  // connect.
  if (dir_fd >= 0) ::close(dir_fd);
  if (rc != 0) {
    ::close(fd);
    return false;  // nobody listens (no file, or a stale one)
  }
  if (!same_user(fd)) {
    ::close(fd);
    return std::unexpected("the instance socket belongs to another user");
  }
  set_timeouts(fd, 5);
  nlohmann::json msg = {{"args", args}, {"cwd", cwd}};
  // dump escapes newlines inside strings, so the appended one is the only raw newline and ends the
  // message. Invalid UTF-8, possible in file names, is replaced instead of throwing.
  std::string line = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  bool ok = write_all(fd, line);
  auto answer = ok ? read_line(fd) : std::nullopt;
  ::close(fd);
  if (!answer || *answer != "ok") return std::unexpected("the running instance did not accept the arguments");
  return true;
}

SingleInstanceServer::~SingleInstanceServer() { stop(); }

std::expected<void, std::string> SingleInstanceServer::start(const std::filesystem::path& socket_path,
                                                             Callback callback) {
  int dir_fd = -1;
  auto addr = address_for(socket_path, dir_fd);
  if (!addr) return std::unexpected(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (dir_fd >= 0) ::close(dir_fd);
    return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  }
  // A socket file left by a crashed instance: the caller holds the instance lock, so it is stale.
  struct stat st{};
  if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket_path.c_str());
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
  // Saved at once, because the calls that follow may overwrite errno.
  int err = errno;
  if (rc == 0) ::chmod(socket_path.c_str(), 0600);
  if (dir_fd >= 0) ::close(dir_fd);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    if (rc == 0) err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("instance socket {}: {}", socket_path.string(), std::strerror(err)));
  }
  // serve() reads fd_ and callback_ without a lock, so both are set before the thread starts.
  fd_ = fd;
  callback_ = std::move(callback);
  stopping_ = false;
  thread_ = std::thread([this] { serve(); });
  return {};
}

void SingleInstanceServer::serve() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listening socket was shut down
    }
    if (stopping_) {
      ::close(c);
      return;
    }
    if (!same_user(c)) {
      ::close(c);
      continue;
    }
    set_timeouts(c, 5);
    auto line = read_line(c);
    std::vector<std::string> args;
    std::string cwd;
    bool valid = false;
    if (line) {
      // With exceptions off, malformed text yields a discarded value, which fails the is_object
      // test.
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("args") && j["args"].is_array() && j.contains("cwd") && j["cwd"].is_string()) {
        valid = true;
        for (const auto& a : j["args"]) {
          if (!a.is_string()) {
            valid = false;
            break;
          }
          args.push_back(a.get<std::string>());
        }
        cwd = j["cwd"].get<std::string>();
      }
    }
    // Answered before the callback runs, so the second launch doesn't wait for it; "ok" means that
    // the message was well formed, not that it was acted on.
    write_all(c, valid ? "ok\n" : "invalid\n");
    ::close(c);
    if (valid && callback_) callback_(std::move(args), std::move(cwd));
  }
}

// Must not be called from the callback, since the listener thread would then join itself. A
// repeated call returns at the first check.
void SingleInstanceServer::stop() {
  if (fd_ < 0) return;
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  fd_ = -1;
}

}  // namespace velmoran::platform
