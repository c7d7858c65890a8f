#pragma once
// Serving the packaged web assets: request path to asset (with the entry-page fallbacks), Brotli
// decompression, content types, and the security policy of HTML responses (digests and style nonce).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/assets/asset_table.h"

namespace velmoran::platform {

// The text in the entry page's style element that every HTML response replaces with its nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VL_STYLE_NONCE__";

struct ServedAsset {
  std::string key;
  std::string content_type;
  std::string body;
  std::optional<std::string> content_security_policy;  // HTML only
};

// The key a request path is looked up under first: query and fragment dropped, one leading "/"
// dropped, an empty path is "index.html", then one "/" put in front.
std::string asset_key_for(std::string_view request_path);

// Looks the path up (then path + ".html", path + "/index.html", "/index.html") and decompresses the
// asset. HTML answers carry `policy` with the digests added to script-src and the nonce to style-src,
// and the nonce in place of the placeholder. None when not even the entry page exists.
[[nodiscard]] std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table,
                                                                  std::string_view request_path,
                                                                  std::string_view policy, std::string_view nonce);

// Adds sources to named directives of a policy ("a x; b y"); a missing directive is appended.
std::string add_policy_sources(std::string_view policy, std::string_view directive,
                               const std::vector<std::string>& sources);

std::string content_type_for(std::string_view key);
[[nodiscard]] std::expected<std::string, std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                                                        std::size_t raw_size);
// 16 random bytes in Base64: a fresh style nonce for one response.
[[nodiscard]] std::expected<std::string, std::string> new_style_nonce();

}  // namespace velmoran::platform
