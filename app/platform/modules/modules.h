#pragma once
// Modules beside the executable: shared objects of this build that only some modes of the
// executable load (the window, the status item, the script engine), so that the others do not map
// their libraries.
#include <expected>
#include <filesystem>
#include <string>

namespace velmoran::platform {

// A module's file in this executable's directory, found through /proc/self/exe (never the library
// path or the working directory). `what` names the module in the error text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> beside_executable(const char* name, const char* what);

// Opens a module (RTLD_NOW, RTLD_LOCAL; never unloaded) and answers its entry point.
[[nodiscard]] std::expected<void*, std::string> open_module(const std::filesystem::path& module, const char* entry_name,
                                                            const char* what);

// The error text of a module whose table does not match this executable.
std::string another_build(const std::filesystem::path& module, const char* what);

}  // namespace velmoran::platform
