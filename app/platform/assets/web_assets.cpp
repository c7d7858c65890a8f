/*
 * Turns a request path into a complete response. The path becomes a key, the key or one of its
 * fallbacks finds a table entry, and the entry's Brotli data is unpacked and typed by the entry's
 * own key. HTML also gets a security policy extended with script digests and a style nonce. The
 * caller supplies the nonce, and the same value must reach both the policy and the page, or the
 * browser rejects the page's style element. Failures come back as text.
 */
#include "app/platform/assets/web_assets.h"
#include "core/random/random.h"

#include <brotli/decode.h>
#include <openssl/evp.h>

#include <array>

#include <fmt/core.h>

namespace velmoran::platform {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  // An empty search text matches at every position, so the loop below would never end.
  if (what.empty()) return text;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

}  // namespace

std::string asset_key_for(std::string_view path) {
  // The cut comes before the empty check, so "/?q=1" becomes "/" and then "/index.html";
  // "/a.js?v=2" becomes "/a.js".
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  return fmt::format("/{}", path);
}

std::string content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
      {".map", "application/json"},
  }};
  // The dot is part of each ending, so ".js" does not match "x.mjs" and the order of the table
  // does not matter. The comparison is case-sensitive: "x.PNG" falls through to the default.
  for (const auto& [ext, type] : kTypes)
    if (ends_with(key, ext)) return std::string(type);
  return "application/octet-stream";
}

[[nodiscard]] std::expected<std::string, std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                                                        std::size_t raw_size) {
  std::string out(raw_size, '\0');
  // Goes in as the room available and comes back as the bytes written. Data that unpacks to more
  // than raw_size fails in the decoder; data that unpacks to less succeeds there and is caught by
  // the comparison.
  std::size_t decoded = raw_size;
  if (BrotliDecoderDecompress(size, data, &decoded, reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != raw_size)
    return std::unexpected("corrupt packaged asset");
  return out;
}

// Splits the policy at semicolons and joins it again with "; ". For example, "a x; b y" with
// directive b and source z gives "a x; b y z", and with directive c it gives "a x; b y; c z".
std::string add_policy_sources(std::string_view policy, std::string_view directive,
                               const std::vector<std::string>& sources) {
  std::vector<std::string> parts;
  bool found = false;
  while (!policy.empty()) {
    auto cut = policy.find(';');
    std::string_view part = trim(policy.substr(0, cut));
    policy = cut == std::string_view::npos ? std::string_view{} : policy.substr(cut + 1);
    // A trailing or doubled semicolon leaves an empty part, which is dropped.
    if (part.empty()) continue;
    std::string text(part);
    const auto name_end = part.find(' ');
    // The whole name is compared, so "script-src-elem" is not taken for "script-src". A directive
    // without sources has no space, and then the whole part is its name.
    if (part.substr(0, name_end) == directive) {
      found = true;
      for (const auto& s : sources) text += " " + s;
    }
    parts.push_back(std::move(text));
  }
  if (!found && !sources.empty()) {
    std::string text(directive);
    for (const auto& s : sources) text += " " + s;
    parts.push_back(std::move(text));
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

[[nodiscard]] std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table,
                                                                  std::string_view request_path,
                                                                  std::string_view policy, std::string_view nonce) {
  const std::string key = asset_key_for(request_path);
  const AssetEntry* entry = find_asset(table, key);
  // "/about" tries "/about.html", then "/about/index.html", then the entry page. An unknown path
  // thus gets the entry page too, even one like "/missing.js".
  for (const std::string& fallback : {key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (entry) break;
    entry = find_asset(table, fallback);
  }
  if (!entry) return std::unexpected(fmt::format("no packaged asset for {}", key));
  auto body = brotli_decompress(entry->data, entry->size, entry->raw_size);
  if (!body) return std::unexpected(fmt::format("{}: {}", entry->key, body.error()));
  ServedAsset out;
  out.key = std::string(entry->key);
  // Taken from the entry found, not from the request, so a fallback page is labelled as HTML
  // whatever ending was asked for.
  out.content_type = content_type_for(entry->key);
  if (ends_with(entry->key, ".html")) {
    std::vector<std::string> scripts;
    for (std::size_t i = 0; i < table.shared_digest_count; ++i) scripts.emplace_back(table.shared_digests[i]);
    for (std::size_t i = 0; i < entry->digest_count; ++i) scripts.emplace_back(entry->digests[i]);
    std::string csp = add_policy_sources(policy, "script-src", scripts);
    // Builds on the result of the call before; starting from the original policy again would lose
    // the digests.
    csp = add_policy_sources(csp, "style-src", {fmt::format("'nonce-{}'", nonce)});
    out.content_security_policy = std::move(csp);
    out.body = replace_all(std::move(*body), kStyleNoncePlaceholder, nonce);
  } else {
    out.body = std::move(*body);
  }
  return out;
}

[[nodiscard]] std::expected<std::string, std::string> new_style_nonce() {
  const auto raw = core::random::bytes<16>();
  // 16 bytes encode to 24 characters and a terminating zero, which fit the 32-byte buffer; the
  // returned length leaves the zero out.
  unsigned char text[32];
  const int n = EVP_EncodeBlock(text, raw.data(), static_cast<int>(raw.size()));
  return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
}

}  // namespace velmoran::platform
