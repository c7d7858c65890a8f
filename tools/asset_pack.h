#pragma once
// The build-time packer of the web assets: every file of the UI's build output becomes one
// Brotli-compressed entry keyed "/" + its relative path; script assets give the policy digests of every
// page, and each HTML file the digests of its inline scripts. The result is written as one C++ source
// holding the constant table (and the packaged configuration text) that the executable serves from.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/platform/assets/asset_table.h"

namespace velmoran::tools {

struct PackedAsset {
  std::string key;
  std::string compressed;
  std::size_t raw_size = 0;
  std::vector<std::string> digests;  // HTML: its inline scripts
};

struct PackedTable {
  std::vector<PackedAsset> assets;          // sorted by key
  std::vector<std::string> shared_digests;  // script assets, in key order
  std::vector<std::int32_t> slots;          // open addressing over asset_key_hash
};

// The contents of every script element without a src attribute, in document order (comments skipped).
std::vector<std::string> inline_scripts(std::string_view html);
// "'sha256-<Base64 of SHA-256>'".
std::string csp_digest(std::string_view text);

// Files as (key, contents); keys must be unique and begin with "/".
[[nodiscard]] std::expected<PackedTable, std::string> pack_files(std::vector<std::pair<std::string, std::string>> files,
                                                                 int quality);
[[nodiscard]] std::expected<PackedTable, std::string> pack_directory(const std::filesystem::path& dir, int quality);

// The page packed when the UI has not been built, so that the native build never needs npm.
std::string placeholder_page();

// The generated C++ source: the constant table and the packaged configuration text.
std::string table_source(const PackedTable& table, std::string_view config_json);

// A view of a packed table in the executable's form (for tests and tools); it borrows from `table`.
struct TableView {
  std::vector<std::vector<std::string_view>> digests;
  std::vector<std::string_view> shared;
  std::vector<platform::AssetEntry> entries;
  platform::AssetTable table;
};
TableView view_of(const PackedTable& table);

}  // namespace velmoran::tools
