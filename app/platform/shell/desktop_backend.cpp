#include "app/platform/shell/desktop_backend.h"

#include <dlfcn.h>

#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace velmoran::platform {

namespace fs = std::filesystem;

std::expected<const DesktopBackend*, std::string> load_desktop_backend(const fs::path& module) {
  // A path with a slash: the loader takes the file as it is and searches nowhere else.
  const fs::path absolute = module.is_absolute() ? module : fs::absolute(module);
  void* handle = ::dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(
        fmt::format("the window module {} could not be loaded: {}", absolute.string(), why ? why : "unknown error"));
  }
  // The module stays loaded for the life of the process: the toolkit's libraries do not unload.
  auto* entry = reinterpret_cast<DesktopBackendEntry*>(::dlsym(handle, kDesktopModuleEntry));
  if (entry == nullptr)
    return std::unexpected(
        fmt::format("the window module {} has no entry point {}", absolute.string(), kDesktopModuleEntry));
  const DesktopBackend* table = entry();
  if (table == nullptr || table->version != kDesktopBackendVersion || table->table_size != sizeof(DesktopBackend) ||
      table->options_size != sizeof(DesktopShellOptions) || table->make_shell == nullptr ||
      table->make_status_item_process == nullptr || table->make_notification_poster == nullptr)
    return std::unexpected(
        fmt::format("the window module {} belongs to another build of the executable", absolute.string()));
  return table;
}

std::expected<const DesktopBackend*, std::string> desktop_backend() {
  static const std::expected<const DesktopBackend*, std::string> loaded =
      []() -> std::expected<const DesktopBackend*, std::string> {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !self.is_absolute())
      return std::unexpected(fmt::format("the window module could not be found: this executable's path is unknown ({})",
                                         ec ? ec.message() : self.string()));
    return load_desktop_backend(self.parent_path() / kDesktopModuleName);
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
