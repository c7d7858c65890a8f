#include "app/platform/lines/line_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

namespace velmoran::platform {

namespace {

// A line this long or longer is not kept in capacity once handed on: a one-off large message
// should not hold its memory for the rest of the stream.
constexpr std::size_t kKeptCapacity = 64 * 1024;

// The pipe through which a stop request wakes the reader's wait; the callback goes before the pipe.
struct StopWake {
  int fds[2] = {-1, -1};
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  explicit StopWake(const std::stop_token& stop) {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      fds[0] = fds[1] = -1;
      return;
    }
    on_stop.emplace(stop, std::function<void()>([w = fds[1]] { (void)!::write(w, "x", 1); }));
  }
  ~StopWake() {
    on_stop.reset();
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;
};

}  // namespace

LineFramer::Status LineFramer::push(std::string_view bytes, const OnLine& on_line) {
  while (status_ == Status::More && !bytes.empty()) {
    const std::size_t nl = bytes.find('\n');  // only the bytes that just came
    const std::size_t part = nl == std::string_view::npos ? bytes.size() : nl;
    scanned_ += nl == std::string_view::npos ? bytes.size() : nl + 1;
    if (buffer_.size() + part > limit_) {
      buffer_.clear();
      buffer_.shrink_to_fit();
      return status_ = Status::TooLong;
    }
    if (nl == std::string_view::npos) {
      buffer_.append(bytes);
      break;
    }
    bool go = true;
    if (buffer_.empty()) {
      go = on_line(bytes.substr(0, nl));  // a whole line in this read: no copy
    } else {
      buffer_.append(bytes.substr(0, nl));
      go = on_line(buffer_);
      if (buffer_.capacity() >= kKeptCapacity) std::string().swap(buffer_);
      buffer_.clear();
    }
    bytes.remove_prefix(nl + 1);
    if (!go) status_ = Status::Refused;
  }
  return status_;
}

LineFramer::Status LineFramer::finish(const OnLine& on_line) {
  if (status_ == Status::More && !buffer_.empty()) {
    if (!on_line(buffer_)) status_ = Status::Refused;
    std::string().swap(buffer_);
  }
  return status_;
}

LineEnd read_lines(int fd, LineFramer& framer, const LineFramer::OnLine& on_line, std::stop_token stop,
                   std::size_t chunk) {
  // A stop request wakes the wait through a pipe of its own: the reader sleeps until bytes come or
  // it is stopped, with no periodic wake-up (only without that pipe is the stop looked at every
  // 200 ms).
  const bool stoppable = stop.stop_possible();
  std::optional<StopWake> wake;
  if (stoppable) wake.emplace(stop);
  const int wake_fd = wake ? wake->fds[0] : -1;
  const auto buffer = std::make_unique<char[]>(chunk);
  for (;;) {
    if (stoppable && stop.stop_requested()) return LineEnd::Stopped;
    if (stoppable) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, wake_fd >= 0 ? -1 : 200);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return LineEnd::ReadError;
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
    }
    const ssize_t n = ::read(fd, buffer.get(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LineEnd::ReadError;
    if (n == 0) break;
    const auto status = framer.push(std::string_view(buffer.get(), static_cast<std::size_t>(n)), on_line);
    if (status == LineFramer::Status::TooLong) return LineEnd::TooLong;
    if (status == LineFramer::Status::Refused) return LineEnd::Refused;
  }
  return framer.finish(on_line) == LineFramer::Status::Refused ? LineEnd::Refused : LineEnd::Eof;
}

}  // namespace velmoran::platform
