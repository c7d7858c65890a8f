#include "app/platform/shell/desktop_backend.h"

#include <dlfcn.h>

#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace velmoran::platform {

namespace fs = std::filesystem;

namespace {

// Opens a module (RTLD_NOW, RTLD_LOCAL; never unloaded) and answers its entry point. `what` names
// the module in the error texts.
std::expected<void*, std::string> open_module(const fs::path& module, const char* entry_name, const char* what) {
  // A path with a slash: the loader takes the file as it is and searches nowhere else.
  const fs::path absolute = module.is_absolute() ? module : fs::absolute(module);
  void* handle = ::dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(
        fmt::format("the {} {} could not be loaded: {}", what, absolute.string(), why ? why : "unknown error"));
  }
  // The module stays loaded for the life of the process: the toolkit's libraries do not unload.
  void* entry = ::dlsym(handle, entry_name);
  if (entry == nullptr)
    return std::unexpected(fmt::format("the {} {} has no entry point {}", what, absolute.string(), entry_name));
  return entry;
}

std::string another_build(const fs::path& module, const char* what) {
  const fs::path absolute = module.is_absolute() ? module : fs::absolute(module);
  return fmt::format("the {} {} belongs to another build of the executable", what, absolute.string());
}

// A module's file in this executable's directory, found through /proc/self/exe.
std::expected<fs::path, std::string> beside_executable(const char* name, const char* what) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.is_absolute())
    return std::unexpected(fmt::format("the {} could not be found: this executable's path is unknown ({})", what,
                                       ec ? ec.message() : self.string()));
  return self.parent_path() / name;
}

constexpr const char* kWindowModule = "window module";
constexpr const char* kStatusItemModule = "status item module";

}  // namespace

std::expected<const DesktopBackend*, std::string> load_desktop_backend(const fs::path& module) {
  auto entry = open_module(module, kDesktopModuleEntry, kWindowModule);
  if (!entry) return std::unexpected(entry.error());
  const DesktopBackend* table = reinterpret_cast<DesktopBackendEntry*>(*entry)();
  if (table == nullptr || table->version != kDesktopBackendVersion || table->table_size != sizeof(DesktopBackend) ||
      table->options_size != sizeof(DesktopShellOptions) || table->make_shell == nullptr ||
      table->make_notification_poster == nullptr)
    return std::unexpected(another_build(module, kWindowModule));
  return table;
}

std::expected<const DesktopBackend*, std::string> desktop_backend() {
  static const std::expected<const DesktopBackend*, std::string> loaded =
      []() -> std::expected<const DesktopBackend*, std::string> {
    auto path = beside_executable(kDesktopModuleName, kWindowModule);
    if (!path) return std::unexpected(path.error());
    return load_desktop_backend(*path);
  }();
  return loaded;
}

std::expected<const StatusItemBackend*, std::string> load_status_item_backend(const fs::path& module) {
  auto entry = open_module(module, kStatusItemModuleEntry, kStatusItemModule);
  if (!entry) return std::unexpected(entry.error());
  const StatusItemBackend* table = reinterpret_cast<StatusItemBackendEntry*>(*entry)();
  if (table == nullptr || table->version != kStatusItemBackendVersion ||
      table->table_size != sizeof(StatusItemBackend) || table->make_status_item_process == nullptr)
    return std::unexpected(another_build(module, kStatusItemModule));
  return table;
}

std::expected<const StatusItemBackend*, std::string> status_item_backend() {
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
