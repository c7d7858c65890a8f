/*
 * Turns a module file into a checked table of factory functions, at most once per process for each
 * module beside the executable. desktop_backend() and status_item_backend() find the path and pass
 * it to the matching load function, which resolves the entry symbol, calls it and compares the
 * table with this executable's own constants. The outcome, pointer or error text, stays in a
 * function-local static, so a failed load is not retried. The on-demand poster goes through
 * desktop_backend() and shares that one outcome.
 */
#include "app/platform/shell/desktop_backend.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "app/platform/modules/modules.h"

namespace velmoran::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWindowModule = "window module";
constexpr const char* kStatusItemModule = "status item module";

}  // namespace

[[nodiscard]] std::expected<const DesktopBackend*, std::string> load_desktop_backend(const fs::path& module) {
  auto entry = open_module(module, kDesktopModuleEntry, kWindowModule);
  if (!entry) return std::unexpected(entry.error());
  const DesktopBackend* table = reinterpret_cast<DesktopBackendEntry*>(*entry)();
  // The tests stop at the first mismatch, so null and the version come before the later fields.
  // The options size counts because make_shell takes DesktopShellOptions by value: a module with
  // another layout would misread it.
  if (table == nullptr || table->version != kDesktopBackendVersion || table->table_size != sizeof(DesktopBackend) ||
      table->options_size != sizeof(DesktopShellOptions) || table->make_shell == nullptr ||
      table->make_notification_poster == nullptr)
    return std::unexpected(another_build(module, kWindowModule));
  return table;
}

[[nodiscard]] std::expected<const DesktopBackend*, std::string> desktop_backend() {
  // Initialising a local static is thread-safe: callers arriving together wait for one load.
  static const std::expected<const DesktopBackend*, std::string> loaded =
      []() -> std::expected<const DesktopBackend*, std::string> {
    auto path = beside_executable(kDesktopModuleName, kWindowModule);
    if (!path) return std::unexpected(path.error());
    return load_desktop_backend(*path);
  }();
  return loaded;
}

[[nodiscard]] std::expected<const StatusItemBackend*, std::string> load_status_item_backend(const fs::path& module) {
  auto entry = open_module(module, kStatusItemModuleEntry, kStatusItemModule);
  if (!entry) return std::unexpected(entry.error());
  const StatusItemBackend* table = reinterpret_cast<StatusItemBackendEntry*>(*entry)();
  // No options size to compare here: the factory takes no arguments.
  if (table == nullptr || table->version != kStatusItemBackendVersion ||
      table->table_size != sizeof(StatusItemBackend) || table->make_status_item_process == nullptr)
    return std::unexpected(another_build(module, kStatusItemModule));
  return table;
}

[[nodiscard]] std::expected<const StatusItemBackend*, std::string> status_item_backend() {
  static const std::expected<const StatusItemBackend*, std::string> loaded =
      []() -> std::expected<const StatusItemBackend*, std::string> {
    auto path = beside_executable(kStatusItemModuleName, kStatusItemModule);
    if (!path) return std::unexpected(path.error());
    return load_status_item_backend(*path);
  }();
  return loaded;
}

namespace {

class OnDemandPoster final : public NotificationPoster {
 public:
  explicit OnDemandPoster(std::string app_name) : app_name_(std::move(app_name)) {}

  std::expected<void, std::string> post(const SystemNotification& notification) override {
    // Concurrent first posts wait here until one of them has set inner_ or error_; afterwards both
    // are only read, so they need no lock.
    std::call_once(once_, [this] {
      if (auto backend = desktop_backend())
        inner_ = (*backend)->make_notification_poster(app_name_);
      else
        error_ = backend.error();
    });
    if (!inner_) return std::unexpected(error_);
    return inner_->post(notification);
  }

 private:
  std::string app_name_;
  std::once_flag once_;
  std::shared_ptr<NotificationPoster> inner_;
  std::string error_;
};

}  // namespace

std::shared_ptr<NotificationPoster> make_on_demand_desktop_notification_poster(std::string app_name) {
  return std::make_shared<OnDemandPoster>(std::move(app_name));
}

}  // namespace velmoran::platform
