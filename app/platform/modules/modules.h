#pragma once
// Modules beside the executable: shared objects of this build that only some modes of the
// executable load (the window, the status item, the script engine), so that the others do not map
// their libraries.
#include <expected>
#include <filesystem>
#include <string>

namespace velmoran::platform {

// The modules' file names, beside the executable: the window's (with its notifications and the
// status item the application shows itself), the status item's alone (the status-menu helper's),
// and the script engine's (the script worker's). An update's tree without one of them is refused.
inline constexpr const char* kDesktopModuleName = "velmoran-desktop.so";
inline constexpr const char* kStatusItemModuleName = "velmoran-tray.so";
inline constexpr const char* kScriptEngineModuleName = "velmoran-script.so";

// A module's file in this executable's directory, found through /proc/self/exe (never the library
// path or the working directory). `what` names the module in the error text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> beside_executable(const char* name, const char* what);

// Opens a module (RTLD_NOW, RTLD_LOCAL; never unloaded) and answers its entry point.
[[nodiscard]] std::expected<void*, std::string> open_module(const std::filesystem::path& module, const char* entry_name,
                                                            const char* what);

// The error text of a module whose table does not match this executable.
std::string another_build(const std::filesystem::path& module, const char* what);

}  // namespace velmoran::platform
