#include "app/engine/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "app/engine/manager_internal.h"
#include "app/engine/stop.h"
#include "app/engine/tun_copy.h"
#include "app/platform/process/process.h"

namespace velmoran::app::engine {

CoreManager::CoreManager(fs::path binary, fs::path runtime, SupervisorEnv e)
    : binary_path(std::move(binary)), runtime_dir(std::move(runtime)), settings(), env(e) {}

CoreManager::~CoreManager() {
  bool adopted = false;
  bool engine = false;
  {
    std::lock_guard lock(status_mu_);
    cell_.stop_requested = true;
    adopted = cell_.adopted;
    engine = cell_.child || cell_.external_pid;
    // An engine handed over for a light quit outlives this process: forget the child, do not kill it.
    if (adopted && cell_.child) cell_.child->detach();
  }
  // Only a manager that still has an engine stops it: the descriptor in the shared runtime
  // directory belongs to the engine of the manager that replaced this one.
  if (!adopted && engine) (void)stop_current_core(*this);
}

CoreStatus CoreManager::status() const {
  std::lock_guard lock(status_mu_);
  return cell_.status;
}

RunningSnapshotPtr CoreManager::running() const {
  std::lock_guard lock(status_mu_);
  return cell_.running;
}

RunningSnapshotPtr CoreManager::update_running(const RunningChange& change) {
  for (RunningSnapshotPtr from = running(); from;) {
    std::optional<RunningSnapshot> next = change(*from);
    if (!next) return nullptr;
    // The endpoint is the status cell's: the value keeps no copy that could fall behind it.
    next->value.controller_port.reset();
    next->value.secret.reset();
    auto made = std::make_shared<const RunningSnapshot>(std::move(*next));
    RunningSnapshotPtr replaced;  // released after the lock
    {
      std::lock_guard lock(status_mu_);
      if (cell_.running == from) {
        replaced = std::exchange(cell_.running, made);
        return made;
      }
      from = cell_.running;
    }
  }
  return nullptr;
}

ReaperList::~ReaperList() {
  for (auto& c : children_) c.detach();
}

bool ReaperList::add(platform::Child child) {
  std::lock_guard lock(mu_);
  const bool first = children_.empty();
  children_.push_back(std::move(child));
  return first;
}

bool ReaperList::reap_exited() {
  std::lock_guard lock(mu_);
  std::erase_if(children_, [](platform::Child& c) { return try_reap_child(c); });
  return children_.empty();
}

bool ReaperList::empty() const {
  std::lock_guard lock(mu_);
  return children_.empty();
}

std::shared_ptr<CoreManager> core_manager_new(fs::path binary, fs::path runtime_dir, SupervisorEnv env) {
  return std::make_shared<CoreManager>(std::move(binary), std::move(runtime_dir), env);
}

void set_core_status_callback(const std::shared_ptr<CoreManager>& manager, StatusCallback cb) {
  // The previous callback is released here, outside the lock.
  auto previous = SupervisorAccess::exchange_callback(
      *manager, cb ? std::make_shared<const StatusCallback>(std::move(cb)) : nullptr);
}

void set_core_status(CoreManager& manager, const CoreStatus& status) {
  hold_cell(manager)->status = status;
  notify_core_status(manager, status);
}

void notify_core_status(CoreManager& manager, const CoreStatus& status) {
  // A status replaced before its announcement is never announced: the newer one announces itself.
  if (!(manager.status() == status)) return;
  const auto cb = SupervisorAccess::callback(manager);
  if (cb && *cb) (*cb)(status);
}

std::optional<pid_t> core_run_state(CoreManager& manager) {
  const auto cell = hold_cell(manager);
  if (cell->child) return cell->child->pid();
  return cell->external_pid;
}

fs::path engine_binary_path(const std::shared_ptr<CoreManager>& manager) {
  const auto cell = hold_cell(*manager);
  return cell->external_path ? *cell->external_path : manager->binary_path;
}

void clear_handoff_if_child(CoreManager& manager) {
  const auto cell = hold_cell(manager);
  if (cell->child) cell->adopted = false;
}

std::optional<platform::ProcessIdentity> engine_identity_locked(const StatusCell& cell) {
  const std::optional<pid_t> pid = cell.child ? std::optional<pid_t>(cell.child->pid()) : cell.external_pid;
  if (!pid || !cell.identity || cell.identity->pid != *pid) return std::nullopt;
  return cell.identity;
}

std::optional<RunningConfig> running_config_locked(const StatusCell& cell) {
  if (!cell.running || !cell.running->text) return std::nullopt;
  RunningConfig value = cell.running->value;
  value.controller_port = cell.controller_port;
  value.secret = cell.controller_secret;
  return value;
}

EngineView engine_view(CoreManager& manager) {
  const auto cell = hold_cell(manager);
  return EngineView{cell->status, running_config_locked(*cell)};
}

std::optional<ControllerEndpoint> controller_endpoint_snapshot(const std::shared_ptr<CoreManager>& manager) {
  if (!manager) return std::nullopt;
  const auto cell = hold_cell(*manager);
  if (!cell->controller_port || !cell->controller_secret) return std::nullopt;
  // Only a ready engine has a controller to hand out. Stopped or crashed: whatever listens on its
  // last port now is someone else. Starting (a restart included): the new secret is already set,
  // but the new process has not yet been shown to hold the port.
  if (cell->status.state != CoreStatus::State::Running) return std::nullopt;
  return ControllerEndpoint{*cell->controller_port, *cell->controller_secret, engine_identity_locked(*cell)};
}

bool binary_name_is(const fs::path& path, std::string_view name) {
  // A trailing slash does not matter: the last normal component counts.
  fs::path p = path;
  if (!p.empty() && !p.has_filename()) p = p.parent_path();
  const fs::path file = p.filename();
  if (file.empty() || file == "." || file == "..") return false;
  return file.string() == name;
}

namespace {

// The folder of the running executable; none when it cannot be told.
std::optional<fs::path> own_program_dir() {
  const auto self = platform::current_executable();
  if (!self || !self->has_parent_path()) return std::nullopt;
  return self->parent_path();
}

}  // namespace

std::optional<fs::path> sidecar_binary_lookup(const fs::path& data_dir, std::string_view name) {
  const auto dir = own_program_dir();
  if (!dir) return std::nullopt;
  return sidecar_binary_lookup(dir, data_dir, name);
}

std::optional<fs::path> sidecar_binary_lookup(const std::optional<fs::path>& program_dir, const fs::path& data_dir,
                                              std::string_view name) {
  std::vector<fs::path> candidates;
  if (program_dir) candidates.push_back(*program_dir / name);
  candidates.push_back(data_dir / "binaries" / name);
  for (const fs::path& candidate : candidates) {
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return std::nullopt;
}

std::string core_executable_name(std::string_view engine) {
  return engine == "sing-box" || engine == "singbox" ? "sing-box" : "mihomo";
}

const char* engine_override_variable(std::string_view name) {
  if (name == "mihomo") return "VELMORAN_MIHOMO_BIN";
  if (name == "sing-box") return "VELMORAN_SINGBOX_BIN";
  return nullptr;
}

std::optional<fs::path> engine_executable_lookup(const std::optional<fs::path>& program_dir, const fs::path& data_dir,
                                                 std::string_view name) {
  if (auto installed = sidecar_binary_lookup(program_dir, data_dir, name)) return installed;
  // Only when none is installed: the engine the environment names (a development run's stand-in,
  // a user's own), when the path exists.
  if (const char* variable = engine_override_variable(name)) {
    if (const char* env = std::getenv(variable); env && *env) {
      struct stat st{};
      if (::stat(env, &st) == 0) return fs::path(env);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> engine_executable_lookup(const fs::path& data_dir, std::string_view name) {
  return engine_executable_lookup(own_program_dir(), data_dir, name);
}

std::optional<InstalledEngine> installed_engine(const std::optional<fs::path>& program_dir, const fs::path& data_dir,
                                                std::string_view name, platform::Clock& clock) {
  auto found = engine_executable_lookup(program_dir, data_dir, name);
  if (!found) return std::nullopt;
  auto version = probe_core_version(*found, clock);
  if (!version) return std::nullopt;
  return InstalledEngine{std::move(*found), std::move(*version)};
}

std::optional<InstalledEngine> installed_engine(const fs::path& data_dir, std::string_view name,
                                                platform::Clock& clock) {
  return installed_engine(own_program_dir(), data_dir, name, clock);
}

std::shared_ptr<CoreManager> SupervisorCell::current() {
  std::lock_guard lock(mu_);
  return manager_;
}

void SupervisorCell::replace(std::shared_ptr<CoreManager> manager) {
  std::lock_guard lock(mu_);
  manager_ = std::move(manager);
}

void hold_for_config_error(CoreManager& manager) { hold_cell(manager)->config_error_hold = true; }

bool core_still_running(CoreManager& manager, std::uint32_t pid) {
  const auto cell = hold_cell(manager);
  const std::optional<pid_t> current = cell->child ? std::optional<pid_t>(cell->child->pid()) : cell->external_pid;
  return current && *current == static_cast<pid_t>(pid) && cell->status.state == CoreStatus::State::Running;
}

}  // namespace velmoran::app::engine
