#pragma once
// What the engine runs, as one value: the profile and the revision of its text that the
// configuration was rendered from, the routing mode, the ports, the controller secret and TUN.
// Every path that gives the engine a configuration (start, automatic restart, hot reload, rollback,
// adoption, a mode change, a TUN switch) records it here together with the configuration text, and
// the pages, the status menu and the configuration-change service read it from here.
//
// The routing mode the user chose lives in one `RoutingModeCell` per application, shared by every
// manager: its lock is held from the moment a start or reload reads the mode until the engine has
// the configuration that carries it, and across a mode change, so a change of mode never falls
// between the two and no restart puts an old mode back.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/settings.h"

namespace velmoran::app::engine {

class CoreManager;

struct RunningConfig {
  core::EngineKind engine = core::EngineKind::Mihomo;
  std::optional<std::string> profile_id;  // the active profile it was rendered from; none when unknown
  std::string profile_revision;           // SHA-256 of that profile's text; empty when unknown
  std::string mode = "rule";
  std::uint16_t mixed_port = 0;
  std::optional<std::uint16_t> controller_port;
  std::optional<std::string> secret;
  bool tun = false;
  bool operator==(const RunningConfig&) const = default;
};

// The configuration text the engine was given with its value, published as one immutable snapshot
// in the manager's status cell: a reader takes the pointer under the status lock (with the status
// itself, when it wants both) and reads the text after the lock. The value carries no controller
// endpoint (the status cell's own). The text is none when nothing is known of it (an adopted engine
// whose configuration file no longer holds the text it was started with).
struct RunningSnapshot {
  std::optional<std::string> text;
  RunningConfig value;
};
using RunningSnapshotPtr = std::shared_ptr<const RunningSnapshot>;

// The user's routing mode and the lock around everything that writes it into a configuration.
class RoutingModeCell {
 public:
  // Held across a mode change and from a start's or reload's reading of the mode until the engine
  // has its configuration; a thread that holds it may take it again (a change that restarts).
  [[nodiscard]] std::unique_lock<std::recursive_mutex> hold() { return std::unique_lock(change_mu_); }
  // The same lock when no one else holds it (an empty lock otherwise), for a thread that must not
  // wait on a holder that may be waiting for it.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> try_hold() {
    return std::unique_lock(change_mu_, std::try_to_lock);
  }
  std::string mode() const;
  void set(std::string mode);

 private:
  std::recursive_mutex change_mu_;
  mutable std::mutex mu_;
  std::string mode_ = "rule";
};

// The application's cell (managers whose environment names none use it).
RoutingModeCell& process_routing_mode();

// The revision of a profile text as the running value records it.
std::string profile_revision(std::string_view content);

// The value of the engine the manager runs (its controller port and secret from the status cell);
// none when no configuration was given to it.
std::optional<RunningConfig> running_config(CoreManager& manager);
// The value as the pages read it, without the secret: {"engine","profile_id"|null,
// "profile_revision"|null,"mode","mixed_port","controller_port"|null,"tun"}.
std::string running_config_json(const RunningConfig& value);
// Records the configuration text given to the engine and its value (a new snapshot).
void record_running_config(CoreManager& manager, std::optional<std::string> text, RunningConfig value);
// The configuration text with its routing mode replaced: mihomo's top-level `mode`, sing-box's
// clash API `default_mode`. None when the text cannot be read.
std::optional<std::string> set_config_mode(std::string_view text, core::EngineKind engine, std::string_view mode);
// The mixed port a configuration text sets: mihomo's `mixed-port`, the `listen_port` of sing-box's
// mixed inbound. None when it sets none.
std::optional<std::uint16_t> configured_mixed_port(std::string_view text, core::EngineKind engine);
// Whether a configuration text turns TUN on: mihomo's `tun.enable`, a sing-box inbound of type
// `tun`. None when the text cannot be read.
std::optional<bool> configured_tun(std::string_view text, core::EngineKind engine);
// The mode a controller reports, lower case, when it is one of the three.
std::optional<std::string> reported_routing_mode(std::string_view mode);
// The running engine's configuration and value take the mode (after the engine itself did): the
// text the manager restarts from, config.yaml and the descriptor of a running engine follow.
void record_running_mode(CoreManager& manager, const std::string& mode);

}  // namespace velmoran::app::engine
