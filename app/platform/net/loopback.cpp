#include "app/platform/net/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmoran::platform::net {

[[nodiscard]] std::expected<void, int> connect_loopback_within(std::uint16_t port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      const auto until = std::chrono::steady_clock::now() + std::max(limit, std::chrono::milliseconds(1));
      pollfd p{fd, POLLOUT, 0};
      int rc = 0;
      for (;;) {
        // Worked out anew on each pass, so that a signal does not restart the limit: with 1000 ms
        // and an EINTR after 300, the next poll gets about 700.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (rc >= 0 || errno != EINTR) break;
      }
      if (rc == 1) {
        // Writable means only that the attempt has ended, refused ones included. SO_ERROR tells
        // which, and its 0 on success replaces the EINPROGRESS held in err.
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      } else {
        err = rc == 0 ? ETIMEDOUT : errno;
      }
    }
  }
  ::close(fd);
  if (err != 0) return std::unexpected(err);
  return {};
}

}  // namespace velmoran::platform::net
