/*
 * Maps each package error to the text key the UI translates; the views point at string literals,
 * so they stay valid after the call.
 */
#include "core/config_package/package_error.h"

namespace velmoran::core::package {

std::string_view package_error_code(PackageError error) {
  // Without a default label a compiler can warn when a new enumerator has no case.
  switch (error) {
    case PackageError::Size: return "pkg.errorSize";
    case PackageError::Format: return "pkg.errorFormat";
    case PackageError::Version: return "pkg.errorVersion";
    case PackageError::Schema: return "pkg.errorSchema";
    case PackageError::Empty: return "pkg.errorEmpty";
    case PackageError::Profiles: return "pkg.errorProfiles";
    case PackageError::Overrides: return "pkg.errorOverrides";
    case PackageError::Selection: return "pkg.errorSelection";
    case PackageError::Bindings: return "pkg.errorBindings";
    case PackageError::SharedOverride: return "pkg.errorSharedOverride";
    case PackageError::Policies: return "pkg.errorPolicies";
  }
  return "pkg.errorFormat";  // not a declared value: cannot happen for values made by the program
}

std::string package_error_text(PackageError error) { return std::string(package_error_code(error)); }

// The name is appended unescaped: "a:b" gives "pkg.errorOverrideNamed:a:b", so only the first
// colon ends the key.
std::string override_named_error(std::string_view name) {
  std::string text(kErrorOverrideNamed);
  text += ':';
  text += name;
  return text;
}

}  // namespace velmoran::core::package
