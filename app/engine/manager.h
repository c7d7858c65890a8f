#pragma once
// The engine supervisor as far as the application shell needs it today: the status, the binary
// path, the status callback and the start-up services of setup. A stand-in: it never starts,
// adopts or watches an engine; the supervisor replaces this file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/engine/bridge/controller.h"
#include "core/store/store_file.h"

namespace velmoran::app::engine {

namespace fs = std::filesystem;

struct CoreStatus {
  enum class State { Stopped, Starting, Running, Crashed };
  State state = State::Stopped;
  std::string message;  // Crashed only
  // {"state":"Crashed","message":...} or {"state":...}
  std::string to_json() const;
  bool operator==(const CoreStatus&) const = default;
};

// The controller of the running engine: port and secret.
using ControllerEndpoint = bridge::ControllerEndpoint;

struct CoreManager {
  fs::path binary;
  fs::path runtime_dir;
  std::mutex mu;  // guards what follows
  CoreStatus status;
  bool has_child = false;
  bool handoff_saved = false;
  // The engine process the supervisor started or adopted, and its controller's port and secret;
  // none while no such engine is known.
  std::optional<std::uint32_t> pid;
  std::optional<ControllerEndpoint> controller;
  // Set before a safe-mode recovery starts (the start's watch reads it).
  bool safe_mode_started = false;
  std::function<void(const CoreStatus&)> status_callback;
};

// The application state's supervisor part: a mutex around the shared handle of the current
// supervisor, which is replaced when the engine binary changes.
class SupervisorCell {
 public:
  explicit SupervisorCell(std::shared_ptr<CoreManager> manager) : manager_(std::move(manager)) {}
  // The current supervisor (a new shared reference).
  std::shared_ptr<CoreManager> current();
  void replace(std::shared_ptr<CoreManager> manager);

 private:
  std::mutex mu_;
  std::shared_ptr<CoreManager> manager_;
};

std::shared_ptr<CoreManager> core_manager_new(fs::path binary, fs::path runtime_dir);
void set_core_status_callback(const std::shared_ptr<CoreManager>& manager, std::function<void(const CoreStatus&)> cb);
std::optional<fs::path> sidecar_binary_lookup(const std::string& name, const fs::path& base);
std::optional<fs::path> engine_executable_for(const fs::path& data_dir, const std::string& engine);
std::optional<fs::path> mihomo_executable(const std::optional<fs::path>& path, const fs::path& data_dir);
fs::path engine_binary_path(const std::shared_ptr<CoreManager>& manager);
bool binary_name_is(const fs::path& path, const std::string& name);
// Adopting an engine left by a light quit needs the engine supervisor: nothing is adopted yet.
bool adopt_running_core(const std::shared_ptr<CoreManager>& manager);
// Whether the engine's TUN is on (none: undetermined), or an error text.
std::expected<std::optional<bool>, std::string> read_core_tun_enabled(std::uint16_t port, const std::string& secret);
// Starts the engine for the system-proxy switch and waits until it runs; a stand-in until the
// supervisor starts engines: it answers that starting is not available yet.
std::expected<void, std::string> start_core_and_wait(const std::shared_ptr<CoreManager>& manager);
// Cuts runtime/core-stdio.log to its tail when no engine descriptor exists.
void trim_core_stdio_log_at_start(const std::shared_ptr<CoreManager>& manager);
// The stored engine's name ("mihomo" or "singbox").
std::string stored_engine_text(const core::Store& store);

// The controller port and secret of the engine the supervisor controls, copied under its status
// lock; none while no engine is known.
std::optional<ControllerEndpoint> controller_endpoint_snapshot(const std::shared_ptr<CoreManager>& manager);
// A copy of the status, under the status lock.
CoreStatus core_manager_status(const std::shared_ptr<CoreManager>& manager);
// The recorded engine process id, under the status lock.
std::optional<std::uint32_t> core_run_state(const std::shared_ptr<CoreManager>& manager);
// Called after the supervisor stored `status`: while the stored status still equals it, calls the
// installed callback on this thread with no supervisor lock held.
void notify_core_status(const std::shared_ptr<CoreManager>& manager, const CoreStatus& status);

}  // namespace velmoran::app::engine
