#pragma once
// The one error vocabulary of configuration packages. Every failure travels to the UI as a text
// key ("pkg.errorSize", ...) that the UI translates; no sentence is ever built here.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmoran::core::package {

// The key of each value is "pkg.error" followed by the value's name.
enum class PackageError : std::uint8_t {
  Size,
  Format,
  Version,
  Schema,
  Empty,
  Profiles,
  Overrides,
  Selection,
  Bindings,
  SharedOverride,
  Policies,
};

// "pkg.errorSize", "pkg.errorFormat", ...
std::string_view package_error_code(PackageError error);
std::string package_error_text(PackageError error);

// Keys the package commands produce themselves, outside the enumeration.
inline constexpr std::string_view kErrorRead = "pkg.errorRead";      // the file cannot be opened or read
inline constexpr std::string_view kErrorWrite = "pkg.errorWrite";    // the file cannot be saved
inline constexpr std::string_view kErrorStale = "pkg.errorStale";    // preview used up or store changed
inline constexpr std::string_view kErrorCommit = "pkg.errorCommit";  // fingerprint or commit failed
inline constexpr std::string_view kErrorActive = "pkg.errorActive";  // the active profile cannot render
// One override is at fault, and it has a name the UI shows: the key, ":" and that name.
inline constexpr std::string_view kErrorOverrideNamed = "pkg.errorOverrideNamed";

// "pkg.errorOverrideNamed:<name>".
std::string override_named_error(std::string_view name);

}  // namespace velmoran::core::package
