#pragma once
// The engine's connection table ("/connections": one JSON object per frame with every open
// connection) turned into the UI's `connections://data` payload: at most 1,000 flat rows, the
// totals and, for a longer list, its length. Connections that a program on this machine opened to
// the engine's own listener over loopback TCP, and that the engine could not attribute, can be
// given their owning process by a lookup that runs on a thread of its own; the answers are kept in
// one cache for the whole application.
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/platform/clock/clock.h"

namespace velmoran::app::bridge {

inline constexpr std::size_t kConnectionRowLimit = 1000;

// An IP address and port: IPv4 (an IPv4-mapped IPv6 address counts as IPv4) or IPv6 with flow
// information and scope 0.
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  std::uint16_t port = 0;
  auto operator<=>(const SocketAddress&) const = default;
};

struct ConnectionLookupKey {
  std::string id;
  SocketAddress source;
  SocketAddress inbound;
  auto operator<=>(const ConnectionLookupKey&) const = default;
};

struct ConnectionProcess {
  std::string name;
  std::string path;
  bool operator==(const ConnectionProcess&) const = default;
};

using ConnectionProcessMap = std::map<ConnectionLookupKey, ConnectionProcess>;
// Looks the owners of the keys up (on the lookup thread); none when it cannot produce an answer.
using ConnectionProcessResolver =
    std::function<std::optional<ConnectionProcessMap>(std::vector<ConnectionLookupKey>, std::stop_token)>;

// The key of a connection that may be looked up: a non-empty id, loopback source and inbound
// addresses with ports 1-65535 (numbers, or decimal texts with an optional "+"), network "tcp" and
// type HTTP, HTTPS, Socks4 or Socks5; none otherwise.
std::optional<ConnectionLookupKey> connection_lookup_key(std::string_view id, const nlohmann::json& metadata);

// Unix milliseconds of an RFC 3339 date-time ("2024-02-29T12:00:00.5+08:00"); none for any other
// form or an impossible date. The first three fraction digits count.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

// The application's cache of looked-up processes. It is held (`lock`) for the whole build of one
// payload; the lookup itself runs on its own thread and reports through a one-result slot.
class ConnectionProcessCache {
 public:
  ConnectionProcessCache(ConnectionProcessResolver resolver, platform::Clock& clock = platform::system_clock());
  ~ConnectionProcessCache();
  ConnectionProcessCache(const ConnectionProcessCache&) = delete;
  ConnectionProcessCache& operator=(const ConnectionProcessCache&) = delete;

  // The cache held, for the whole build of one payload.
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

  // With the cache held: collects a finished lookup, keeps only the wanted keys, starts a lookup
  // for the wanted keys it does not know when none runs and the spacing allows (5 s from start to
  // start, 10 s after three misses in a row). Answers the known processes of the wanted keys.
  ConnectionProcessMap resolve_locked(const std::vector<ConnectionLookupKey>& wanted);

  // With the cache held, for tests and diagnostics.
  std::size_t size_locked() const { return cache_.size(); }
  std::uint8_t misses_locked() const { return misses_; }
  bool lookup_pending_locked() const { return pending_ != nullptr; }

 private:
  struct Slot;
  void collect_locked(const std::vector<ConnectionLookupKey>& wanted);

  std::mutex mu_;
  ConnectionProcessResolver resolver_;
  platform::Clock& clock_;
  std::shared_ptr<Slot> pending_;
  std::optional<platform::Clock::Duration> last_started_;
  ConnectionProcessMap cache_;
  std::uint8_t misses_ = 0;
};

// The `connections://data` payload of one frame (members and row members in byte order of their
// names), or none when the frame is not JSON. Connections past the cut are checked and counted
// without being decoded. `now_ms` is the wall clock in Unix milliseconds.
// With `locked_cache` (held by the caller) rows without a process get one from it.
std::optional<std::string> build_connections_payload(std::string_view frame, std::int64_t now_ms,
                                                     ConnectionProcessCache* locked_cache = nullptr);

// What one reader sent the page last, so that the next table goes out as what changed since.
class ConnectionRowsSent {
 public:
  ConnectionRowsSent();
  ~ConnectionRowsSent();
  ConnectionRowsSent(const ConnectionRowsSent&) = delete;
  ConnectionRowsSent& operator=(const ConnectionRowsSent&) = delete;
  struct Rows;

 private:
  friend std::optional<std::string> build_connections_update(std::string_view, std::int64_t, ConnectionRowsSent&,
                                                             ConnectionProcessCache*);
  std::unique_ptr<Rows> rows_;  // none until a whole table went out
  std::size_t updates_ = 0;     // changes sent since the last whole table
};

// A whole table goes out again after this many changes, so that a page that missed one is right
// again within half a minute.
inline constexpr std::size_t kConnectionUpdatesPerTable = 30;

// The payload of one frame for a reader that sent `sent` before. The first time, every
// kConnectionUpdatesPerTable-th time after, and whenever a listed id is empty or given twice (an id
// names no single row then), the whole table: build_connections_payload's members plus "at_ms" (the
// wall clock). Otherwise only what changed since the last payload:
//   {"at_ms", "changed": rows that are new or differ in a member other than "elapsed_ms", in table
//    order, "closed": ids no longer listed, "count": rows listed, "download_total", "memory",
//    "truncated" (as in the table), "upload_total"}.
// A row's age moves on with the clock alone: a page advances the "elapsed_ms" of an unchanged row by
// the difference of the payloads' "at_ms". None when the frame is not JSON (`sent` stays as it was).
std::optional<std::string> build_connections_update(std::string_view frame, std::int64_t now_ms,
                                                    ConnectionRowsSent& sent,
                                                    ConnectionProcessCache* locked_cache = nullptr);

}  // namespace velmoran::app::bridge
