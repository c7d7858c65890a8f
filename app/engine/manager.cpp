#include "app/engine/manager.h"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/data/hygiene.h"

namespace velmoran::app::engine {

namespace {

std::string not_available(const char* what) { return fmt::format("{} is not available yet", what); }

}  // namespace

std::string CoreStatus::to_json() const {
  static const char* names[] = {"Stopped", "Starting", "Running", "Crashed"};
  nlohmann::ordered_json j = nlohmann::ordered_json::object();  // "state" first, as the record has it
  j["state"] = names[static_cast<int>(state)];
  if (state == State::Crashed) j["message"] = message;
  return j.dump();
}

std::shared_ptr<CoreManager> SupervisorCell::current() {
  std::lock_guard lock(mu_);
  return manager_;
}

void SupervisorCell::replace(std::shared_ptr<CoreManager> manager) {
  std::lock_guard lock(mu_);
  manager_ = std::move(manager);
}

std::shared_ptr<CoreManager> core_manager_new(fs::path binary, fs::path runtime_dir) {
  auto m = std::make_shared<CoreManager>();
  m->binary = std::move(binary);
  m->runtime_dir = std::move(runtime_dir);
  return m;
}

void set_core_status_callback(const std::shared_ptr<CoreManager>& manager, std::function<void(const CoreStatus&)> cb) {
  std::lock_guard lock(manager->mu);
  manager->status_callback = std::move(cb);
}

std::optional<fs::path> sidecar_binary_lookup(const std::string& name, const fs::path& base) {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / name;
    if (fs::is_regular_file(beside, ec)) return beside;
  }
  auto in_base = base / "binaries" / name;
  if (fs::is_regular_file(in_base, ec)) return in_base;
  return std::nullopt;
}

std::optional<fs::path> engine_executable_for(const fs::path& data_dir, const std::string& engine) {
  return sidecar_binary_lookup(engine == "singbox" ? "sing-box" : "mihomo", data_dir);
}

std::optional<fs::path> mihomo_executable(const std::optional<fs::path>& path, const fs::path& data_dir) {
  if (path) return path;
  if (const char* env = std::getenv("VELMORAN_MIHOMO_BIN"); env && *env) {
    std::error_code ec;
    if (fs::exists(env, ec)) return fs::path(env);
  }
  if (auto m = sidecar_binary_lookup("mihomo", data_dir)) return m;
  return sidecar_binary_lookup("sing-box", data_dir);
}

fs::path engine_binary_path(const std::shared_ptr<CoreManager>& manager) {
  std::lock_guard lock(manager->mu);
  return manager->binary;
}

bool binary_name_is(const fs::path& path, const std::string& name) { return path.filename() == name; }

std::expected<void, std::string> start_core_and_wait(const std::shared_ptr<CoreManager>&) {
  return std::unexpected(not_available("core start"));
}

bool adopt_running_core(const std::shared_ptr<CoreManager>&) { return false; }

std::expected<std::optional<bool>, std::string> read_core_tun_enabled(std::uint16_t, const std::string&) {
  return std::unexpected(not_available("the engine controller"));
}

void trim_core_stdio_log_at_start(const std::shared_ptr<CoreManager>& manager) {
  std::error_code ec;
  if (fs::exists(manager->runtime_dir / "core-descriptor.json", ec)) return;
  (void)trim_log_tail(manager->runtime_dir / "core-stdio.log");
}

std::string stored_engine_text(const core::Store& store) {
  return std::string(core::json_name(store.schema.engine.engine));
}

std::optional<ControllerEndpoint> controller_endpoint_snapshot(const std::shared_ptr<CoreManager>& manager) {
  std::lock_guard lock(manager->mu);
  return manager->controller;
}

CoreStatus core_manager_status(const std::shared_ptr<CoreManager>& manager) {
  std::lock_guard lock(manager->mu);
  return manager->status;
}

std::optional<std::uint32_t> core_run_state(const std::shared_ptr<CoreManager>& manager) {
  std::lock_guard lock(manager->mu);
  return manager->pid;
}

void notify_core_status(const std::shared_ptr<CoreManager>& manager, const CoreStatus& status) {
  std::function<void(const CoreStatus&)> callback;
  {
    std::lock_guard lock(manager->mu);
    if (!(manager->status == status)) return;
    callback = manager->status_callback;
  }
  if (callback) callback(status);
}

}  // namespace velmoran::app::engine
