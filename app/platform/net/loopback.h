#pragma once
// A TCP connection to a port on 127.0.0.1, attempted within a limit and closed at once: the one
// test of "something listens there" that the guard, the diagnosis, the system proxy's journal and
// the entry's instance checks share.
#include <chrono>
#include <cstdint>
#include <expected>

namespace velmoran::platform::net {

// Nothing when 127.0.0.1:port accepted within `limit` (at least 1 ms); else the failure's errno,
// ETIMEDOUT when the limit passed first.
[[nodiscard]] std::expected<void, int> connect_loopback_within(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace velmoran::platform::net
