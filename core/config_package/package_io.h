#pragma once
// The blocking halves of the package export and preview, without dialogs, locks or application
// state: reading a package file within its size limit, decoding and checking it, and turning a
// copy of the store into the text of a package file. Failures are package error keys.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/config_package/package.h"
#include "core/config_package/package_error.h"
#include "core/config_package/validation.h"
#include "core/store/store_schema.h"

namespace velmoran::core::package {

// The bytes of a package file. kErrorRead when it cannot be opened, is not a regular file (a
// directory, a device, a pipe) or cannot be read; "pkg.errorSize" when its size is above
// kMaxPackageBytes, or when more than that many bytes can be read (it grew after the check).
// Never reads more than kMaxPackageBytes + 1 bytes.
[[nodiscard]] std::expected<std::string, std::string_view> read_package_file(const std::filesystem::path& path);

// The reading half of read_package_file on an open descriptor: `size_hint` (the size the file
// reported) only sizes the first buffer. "pkg.errorSize" when more than kMaxPackageBytes can be
// read, kErrorRead on a read error.
[[nodiscard]] std::expected<std::string, std::string_view> read_package_bytes(int fd, std::uint64_t size_hint);

// A package file read, decoded and validated: the payload the preview compares with the store.
[[nodiscard]] std::expected<ConfigPayload, std::string_view> load_package_file(const std::filesystem::path& path,
                                                                               const RuleSetUrlCheck& url_ok);

// Unix seconds of a moment; 0 before the epoch.
std::uint64_t package_created_at(std::chrono::system_clock::time_point now);

// The text of the package of a store copy taken at `now`: the payload stripped of its run-time
// state and validated (its key on failure), then written; "pkg.errorSize" when the text is longer
// than kMaxPackageBytes. The caller writes it with the atomic file write.
[[nodiscard]] std::expected<std::string, PackageError> export_package_text(const StoreSchema& store,
                                                                           std::chrono::system_clock::time_point now,
                                                                           const RuleSetUrlCheck& url_ok);

}  // namespace velmoran::core::package
