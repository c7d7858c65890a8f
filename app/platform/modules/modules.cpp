#include "app/platform/modules/modules.h"

#include <dlfcn.h>

#include <system_error>

#include <fmt/format.h>

namespace velmoran::platform {

namespace fs = std::filesystem;

[[nodiscard]] std::expected<fs::path, std::string> beside_executable(const char* name, const char* what) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.is_absolute())
    return std::unexpected(fmt::format("the {} could not be found: this executable's path is unknown ({})", what,
                                       ec ? ec.message() : self.string()));
  return self.parent_path() / name;
}

[[nodiscard]] std::expected<void*, std::string> open_module(const fs::path& module, const char* entry_name,
                                                            const char* what) {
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

}  // namespace velmoran::platform
