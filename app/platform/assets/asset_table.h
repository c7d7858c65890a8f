#pragma once
// The table of web assets built into the executable: Brotli-compressed files by key ("/index.html"),
// the policy digests of every page (the script assets) and of each HTML page (its inline scripts).
// The build generates one constant table of this form; lookup is an open-addressing hash probe over
// a slot array that the build also computes, so nothing is copied or built at start.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmoran::platform {

struct AssetEntry {
  std::string_view key;             // "/" + the file's path below the UI's build output
  const unsigned char* data;        // Brotli
  std::size_t size;                 // compressed bytes
  std::size_t raw_size;             // bytes once decompressed
  const std::string_view* digests;  // HTML only: "'sha256-…'" of each inline script, document order
  std::size_t digest_count;
};

struct AssetTable {
  const AssetEntry* entries = nullptr;
  std::size_t count = 0;
  const std::int32_t* slots = nullptr;  // power-of-two length; entry index or -1
  std::size_t slot_count = 0;
  const std::string_view* shared_digests = nullptr;  // every page: one per script asset
  std::size_t shared_digest_count = 0;
};

// FNV-1a, 64 bits; the build and the lookup must agree on it.
constexpr std::uint64_t asset_key_hash(std::string_view key) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

inline const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
  if (table.slot_count == 0) return nullptr;
  const std::size_t mask = table.slot_count - 1;
  for (std::size_t i = asset_key_hash(key) & mask, n = 0; n < table.slot_count; i = (i + 1) & mask, ++n) {
    const std::int32_t slot = table.slots[i];
    if (slot < 0) return nullptr;
    if (table.entries[slot].key == key) return &table.entries[slot];
  }
  return nullptr;
}

}  // namespace velmoran::platform
