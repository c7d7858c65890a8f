#pragma once
// The saved proxy settings of the network services and the two recovery journals that hold them:
// sysproxy-journal.json (a Journal) and tun-proxy-journal.json (a SuspendedSysProxy). Both are
// written as compact JSON and read with the strict record reader.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/io_error.h"
#include "core/base/json_error.h"
#include "core/json/writer.h"

namespace velmoran::core::sysproxy {

// One enabled proxy of a service.
struct ProxyEndpoint {
  std::string host;  // as networksetup reports it; may be empty
  std::uint16_t port = 0;
  bool operator==(const ProxyEndpoint&) const = default;
};

// The address every proxy endpoint of the application points at.
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";

// Whether an endpoint is the application's own proxy on this port.
inline bool is_own_endpoint(const std::optional<ProxyEndpoint>& e, std::uint16_t port) {
  return e && e->host == kLoopbackHost && e->port == port;
}

// Another platform's per-service proxy record: never made here, carried through unchanged.
struct WindowsProxyConfig {
  std::uint32_t flags = 0;
  std::string server;
  std::string bypass;
  std::string pac_url;
  bool operator==(const WindowsProxyConfig&) const = default;
};

// The proxy settings of one network service at one moment.
struct ServiceSnapshot {
  std::optional<WindowsProxyConfig> windows;
  std::optional<ProxyEndpoint> web;  // present only when enabled with a non-zero port
  std::optional<ProxyEndpoint> secure;
  std::optional<ProxyEndpoint> socks;
  // The bypass domains joined by "\n"; empty when there are none; none when not recorded.
  std::optional<std::string> bypass;
  bool operator==(const ServiceSnapshot&) const = default;
};

// Service name to snapshot, in ascending byte order of the names.
using SnapshotMap = std::map<std::string, ServiceSnapshot>;
using WindowsConfigMap = std::map<std::string, WindowsProxyConfig>;

// A journal holds a few lines per network service. A file past this many bytes was not written by
// this program (another program or damage grew it): it is refused like one that does not parse.
inline constexpr std::uint64_t kJournalMaxBytes = 1 << 20;

// Reads a journal file (either one) of at most kJournalMaxBytes; a longer one answers the
// InvalidData error of core::fs::read_file_at_most without being read whole. A missing file is a
// NotFound error.
[[nodiscard]] std::expected<std::string, IoError> read_journal_file(const std::filesystem::path& path);

// The content of sysproxy-journal.json.
struct Journal {
  std::uint16_t port = 0;  // the mixed port the services were pointed at
  SnapshotMap snapshot;
  bool operator==(const Journal&) const = default;
};

// The content of tun-proxy-journal.json.
struct SuspendedSysProxy {
  SnapshotMap snapshot;
  std::optional<std::string> journal;  // the bytes of sysproxy-journal.json as they were, unparsed
  std::optional<std::uint16_t> enabled_port;
  WindowsConfigMap windows_suspended_from;
  bool operator==(const SuspendedSysProxy&) const = default;
};

// Appends the member "snapshot" holding the map to the object being written.
void write_snapshot_map(json::Writer& w, const SnapshotMap& map);

// The bytes of sysproxy-journal.json, or why they cannot be made (a text that is not UTF-8 would
// give a file that no reader accepts).
[[nodiscard]] std::expected<std::string, std::string> serialize_sysproxy_journal(const Journal& journal);
// The bytes of tun-proxy-journal.json, or "serialize TUN proxy journal: {}".
[[nodiscard]] std::expected<std::string, std::string> write_tun_proxy_journal(const SuspendedSysProxy& record);

// Strict readers of the whole file content; the error's to_string() carries its position.
[[nodiscard]] std::expected<SuspendedSysProxy, JsonError> read_tun_proxy_journal(std::string_view bytes);
[[nodiscard]] std::expected<Journal, JsonError> read_sysproxy_journal(std::string_view bytes);
[[nodiscard]] std::expected<SnapshotMap, JsonError> read_service_snapshot_json(std::string_view text);

// The journal as recovery acts on it: the journal when the bytes read as one and name a port;
// none otherwise. JSON of another shape ("{}") and a journal on port 0 were not written by the
// enable, which always names the port it points the services at: acting on them would switch off
// proxies that are not ours, so they count as unreadable.
std::optional<Journal> read_recovery_journal(std::string_view bytes);

// The port that a journal names, for the check whether something still listens there: its "port"
// member when the bytes are a JSON object and that member is an integer from 0 to 65535; 0 in
// every other case (a larger number counts as invalid, it is never cut down to 16 bits).
std::uint16_t journal_port(std::string_view bytes);

}  // namespace velmoran::core::sysproxy
