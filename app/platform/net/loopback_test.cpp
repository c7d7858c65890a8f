// test-label: guard
// The bounded connect to a loopback port: a listener accepts, a closed port refuses with its errno.
#include "app/platform/net/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace velmoran::platform::net {
namespace {

using namespace std::chrono_literals;

// A socket bound to 127.0.0.1 at a port the system picks, listening or not; `port` receives it.
int bound_loopback(std::uint16_t& port, bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (listening) ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

TEST(LoopbackConnect, AListenerAcceptsAndABoundButSilentPortRefuses) {
  std::uint16_t open_port = 0, closed_port = 0;
  const int listener = bound_loopback(open_port, true);
  const int silent = bound_loopback(closed_port, false);  // held, so no one else listens there
  EXPECT_TRUE(connect_loopback_within(open_port, 1000ms));
  const auto refused = connect_loopback_within(closed_port, 1000ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ECONNREFUSED);
  ::close(listener);
  ::close(silent);
}

}  // namespace
}  // namespace velmoran::platform::net
