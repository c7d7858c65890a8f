#pragma once
// The owners of loopback connections to the engine's own listener, for the connections list: lsof
// (from the tool-path table) lists the established TCP sockets with their process in its
// NUL-separated field form, and a connection whose (source, listener) pair is the local and remote
// end of exactly one process's socket gets that process's command name. A run never takes longer
// than 500 ms (lsof is killed and reaped at the deadline) and reads at most 8 MiB of its output;
// every failure is an empty answer.
#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/engine/bridge/connections.h"

namespace velmoran::app::monitor {

inline constexpr std::size_t kLsofOutputLimit = 8 * 1024 * 1024;

// The arguments lsof is run with.
inline const std::vector<std::string> kLsofArguments = {"-F0pcn", "-nP", "-iTCP", "-sTCP:ESTABLISHED"};

// What lsof's field output says of the wanted endpoint pairs (local, remote): the (pid, command)
// of the one process holding such a socket, or none when processes with different pids hold it.
using EndpointPair = std::pair<bridge::SocketAddress, bridge::SocketAddress>;
using FoundSockets = std::map<EndpointPair, std::optional<std::pair<std::string, std::string>>>;
FoundSockets parse_lsof_fields(std::string_view output, const std::vector<EndpointPair>& wanted);

// "127.0.0.1:80", "[::1]:80", "[fe80::1%4]:80" (the scope dropped); an IPv4-mapped address counts as
// IPv4.
std::optional<bridge::SocketAddress> parse_socket_address(std::string_view text);

std::optional<bridge::ConnectionProcessMap> resolve_connection_processes(std::vector<bridge::ConnectionLookupKey> keys,
                                                                         std::stop_token stop);

// The same run with another time limit than the 500 ms (tests whose lsof must finish on a loaded
// machine).
std::optional<bridge::ConnectionProcessMap> resolve_connection_processes_within(
    std::vector<bridge::ConnectionLookupKey> keys, std::chrono::milliseconds limit);

}  // namespace velmoran::app::monitor
