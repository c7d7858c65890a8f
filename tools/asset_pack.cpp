/*
 * Turns a set of files into a lookup table and writes that table out as C++ source. pack_directory
 * reads a folder and hands its files to pack_files, which sorts them, digests their scripts for
 * the content security policy, compresses them and indexes their keys by hash. The resulting
 * PackedTable goes either to table_source, which prints it as constant arrays, or to view_of,
 * which points the same table structs at it in memory. Those two must list the fields of
 * AssetEntry and AssetTable in the same order.
 */
#include "tools/asset_pack.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/core.h>

namespace velmoran::tools {

namespace fs = std::filesystem;

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 0x7f can be where char is signed.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Case-insensitive search for an ASCII needle.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads the attributes of a start tag from `at` (just after the tag name) to its '>'; answers the
// position after '>' and whether a src attribute is present.
std::pair<std::size_t, bool> read_tag(std::string_view html, std::size_t at) {
  bool has_src = false;
  while (at < html.size()) {
    while (at < html.size() && (space(html[at]) || html[at] == '/')) ++at;
    // Input may end inside the tag; without this check the next line would read past the end.
    if (at >= html.size()) break;
    if (html[at] == '>') return {at + 1, has_src};
    std::size_t name_start = at;
    while (at < html.size() && !space(html[at]) && html[at] != '=' && html[at] != '>' && html[at] != '/') ++at;
    std::string name;
    for (std::size_t i = name_start; i < at; ++i) name += lower(html[i]);
    // The whole lowered name is compared, so SRC counts and data-src does not. A src without a
    // value counts too.
    if (name == "src") has_src = true;
    while (at < html.size() && space(html[at])) ++at;
    if (at < html.size() && html[at] == '=') {
      ++at;
      while (at < html.size() && space(html[at])) ++at;
      // A quoted value is skipped as a unit, so the '>' in data-x="a>b" does not end the tag. An
      // unclosed quote consumes the rest of the input.
      if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
        const char q = html[at];
        const auto close = html.find(q, at + 1);
        at = close == std::string_view::npos ? html.size() : close + 1;
      } else {
        while (at < html.size() && !space(html[at]) && html[at] != '>') ++at;
      }
    }
  }
  return {html.size(), has_src};
}

[[nodiscard]] std::expected<std::string, std::string> brotli(std::string_view raw, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  // The bound is 0 when it cannot be expressed in a size_t; the fallback still gives the encoder a
  // buffer to try.
  if (size == 0) size = raw.size() + 1024;
  std::string out(size, '\0');
  // size goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // resize afterwards. 22 is the window size in bits.
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return std::unexpected("Brotli compression failed");
  out.resize(size);
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A C++ string literal with an explicit length, safe for any bytes.
std::string literal(std::string_view text) {
  std::string out = "std::string_view(\"";
  for (unsigned char c : text) {
    // Other bytes become three-digit octal escapes. Octal stops after three digits, so a digit
    // that follows is not absorbed as it could be after a hex escape; escaping '?' rules out
    // trigraphs. For example a? becomes std::string_view("a\077", 2).
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?')
      out += static_cast<char>(c);
    else
      out += fmt::format("\\{:03o}", c);
  }
  return out + fmt::format("\", {})", text.size());
}

// C++ has no zero-length arrays, so empty input is written as one 0 byte. The true length is not
// in the array; table_source prints it separately.
void bytes_array(std::string& out, std::string_view name, std::string_view bytes) {
  out += fmt::format("const unsigned char {}[{}] = {{", name, std::max<std::size_t>(bytes.size(), 1));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += "\n  ";
    out += fmt::format("{},", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  if (bytes.empty()) out += "0";
  out += "\n};\n";
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < html.size()) {
    const auto lt = html.find('<', at);
    if (lt == std::string_view::npos) break;
    if (html.substr(lt, 4) == "<!--") {
      const auto end = html.find("-->", lt + 4);
      // An unterminated comment swallows the rest of the page, so no later script is collected.
      if (end == std::string_view::npos) break;
      at = end + 3;
      continue;
    }
    // The character after the 7 of "<script" must end the tag name, so an element such as
    // <scripts> is not taken for a script.
    if (find_ci(html, "<script", lt) == lt && lt + 7 < html.size() &&
        (space(html[lt + 7]) || html[lt + 7] == '>' || html[lt + 7] == '/')) {
      auto [body, has_src] = read_tag(html, lt + 7);
      const auto close = find_ci(html, "</script", body);
      // A script that is never closed runs to the end of the input; a bare <script> at the very
      // end yields an empty string.
      const auto end = close == std::string_view::npos ? html.size() : close;
      if (!has_src) out.emplace_back(html.substr(body, end - body));
      // Resuming at the closing tag keeps a '<' or "<!--" inside the script's text from being read
      // as markup.
      at = end;
      continue;
    }
    at = lt + 1;
  }
  return out;
}

// The text must be the exact bytes between the tags, whitespace included, because a browser hashes
// those same bytes.
std::string csp_digest(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // 32 digest bytes encode to 44 characters plus a terminating NUL, which EVP_EncodeBlock writes
  // but leaves out of the length it returns.
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)));
}

[[nodiscard]] std::expected<PackedTable, std::string> pack_files(std::vector<std::pair<std::string, std::string>> files,
                                                                 int quality) {
  // Sorting makes the result independent of the order in which the files were supplied, which for
  // a directory listing is unspecified.
  std::sort(files.begin(), files.end());
  PackedTable table;
  std::set<std::string> seen;
  for (auto& [key, raw] : files) {
    if (key.empty() || key.front() != '/')
      return std::unexpected(fmt::format("asset key {} does not begin with /", key));
    if (!seen.insert(key).second) return std::unexpected(fmt::format("asset key {} appears twice", key));
    PackedAsset asset;
    asset.key = key;
    asset.raw_size = raw.size();
    if (ends_with(key, ".html"))
      for (const auto& script : inline_scripts(raw)) asset.digests.push_back(csp_digest(script));
    // The digest covers the whole uncompressed file, and the sorted loop puts the shared digests
    // in key order.
    if (ends_with(key, ".js") || ends_with(key, ".mjs")) table.shared_digests.push_back(csp_digest(raw));
    auto compressed = brotli(raw, quality);
    if (!compressed) return std::unexpected(fmt::format("{}: {}", key, compressed.error()));
    asset.compressed = std::move(*compressed);
    table.assets.push_back(std::move(asset));
  }
  // The slot count is a power of two, so that & (slots - 1) can replace a modulo, and at least
  // twice the number of assets, so that probing always meets a free slot. Five assets need 10
  // slots, so the count goes 2, 4, 8, 16.
  std::size_t slots = 2;
  while (slots < table.assets.size() * 2) slots *= 2;
  table.slots.assign(slots, -1);
  for (std::size_t i = 0; i < table.assets.size(); ++i) {
    // Collisions move to the next slot and wrap at the end. Whatever looks a key up must start
    // from the same hash and step the same way, stopping at -1.
    std::size_t s = platform::asset_key_hash(table.assets[i].key) & (slots - 1);
    while (table.slots[s] >= 0) s = (s + 1) & (slots - 1);
    table.slots[s] = static_cast<std::int32_t>(i);
  }
  return table;
}

[[nodiscard]] std::expected<PackedTable, std::string> pack_directory(const fs::path& dir, int quality) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::unexpected(fmt::format("{} is not a directory", dir.string()));
  std::vector<std::pair<std::string, std::string>> files;
  // A failed increment sets ec and ends the loop; the check after the loop tells that apart from a
  // finished listing.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    // The stream tested is in, not buf: inserting an empty file sets failbit on buf only, so empty
    // files are still packed.
    if (!in) return std::unexpected(fmt::format("cannot read {}", it->path().string()));
    // generic_string uses forward slashes on each platform, so assets/app.js under dir becomes
    // /assets/app.js.
    files.emplace_back("/" + fs::relative(it->path(), dir).generic_string(), buf.str());
  }
  if (ec) return std::unexpected(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
  return pack_files(std::move(files), quality);
}

std::string placeholder_page() {
  // The page starts right after the opening parenthesis, so no blank line precedes the doctype.
  // Its inline script is digested by pack_files like that of a built page.
  return R"(<!doctype html>
<html lang="zh-CN">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>Velmoran</title>
    <script>
      document.documentElement.classList.add("vl-placeholder");
    </script>
    <style nonce="__VL_STYLE_NONCE__">
      body { margin: 0; font: 14px sans-serif; background: #1a1c21; color: #e8eaee; }
      main { padding: 48px; }
    </style>
  </head>
  <body>
    <main id="root"><h1>Velmoran</h1><p>The web UI was not built (npm --prefix ui run build).</p></main>
  </body>
</html>
)";
}

std::string table_source(const PackedTable& table, std::string_view config_json) {
  std::string out =
      "// Generated by the asset packer from the UI's build output; not for editing.\n"
      "#include <cstdint>\n#include <string_view>\n\n#include \"app/config/packaged.h\"\n\n"
      "namespace velmoran::app::config {\nnamespace {\n\nusing platform::AssetEntry;\nusing platform::AssetTable;\n\n";
  for (std::size_t i = 0; i < table.assets.size(); ++i) {
    const auto& a = table.assets[i];
    bytes_array(out, fmt::format("kData{}", i), a.compressed);
    // An asset without digests gets no array, and its entry below must then say nullptr and 0
    // instead of naming one.
    if (!a.digests.empty()) {
      out += fmt::format("const std::string_view kDigests{}[] = {{\n", i);
      for (const auto& d : a.digests) out += "  " + literal(d) + ",\n";
      out += "};\n";
    }
  }
  out += "\nconst AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < table.assets.size(); ++i) {
    const auto& a = table.assets[i];
    out += fmt::format("  {{{}, kData{}, {}, {}, {}, {}}},\n", literal(a.key), i, a.compressed.size(), a.raw_size,
                       a.digests.empty() ? "nullptr" : fmt::format("kDigests{}", i), a.digests.size());
  }
  out += "};\n\nconst std::int32_t kSlots[] = {";
  for (std::size_t i = 0; i < table.slots.size(); ++i)
    out += fmt::format("{}{}", i % 24 ? " " : "\n  ", table.slots[i]) + ",";
  out += "\n};\n\n";
  if (!table.shared_digests.empty()) {
    out += "const std::string_view kShared[] = {\n";
    for (const auto& d : table.shared_digests) out += "  " + literal(d) + ",\n";
    out += "};\n";
  }
  bytes_array(out, "kConfig", config_json);
  // Doubled braces are literal ones in the format string. The config length is printed from
  // config_json, so an empty text gives an empty view despite the padding byte in kConfig.
  out += fmt::format(
      "\nconstexpr AssetTable kTable{{kEntries, {}, kSlots, {}, {}, {}}};\n\n}}  // namespace\n\n"
      "const platform::AssetTable& packaged_assets() {{ return kTable; }}\n"
      "std::string_view packaged_config_text() {{ return {{reinterpret_cast<const char*>(kConfig), {}}}; }}\n\n"
      "}}  // namespace velmoran::app::config\n",
      table.assets.size(), table.slots.size(), table.shared_digests.empty() ? "nullptr" : "kShared",
      table.shared_digests.size(), config_json.size());
  return out;
}

// The views point into the strings of `table`, which must therefore outlive the result and stay
// unmodified and unmoved.
TableView view_of(const PackedTable& table) {
  TableView v;
  v.digests.resize(table.assets.size());
  for (std::size_t i = 0; i < table.assets.size(); ++i)
    for (const auto& d : table.assets[i].digests) v.digests[i].emplace_back(d);
  for (const auto& d : table.shared_digests) v.shared.emplace_back(d);
  for (std::size_t i = 0; i < table.assets.size(); ++i) {
    const auto& a = table.assets[i];
    v.entries.push_back({a.key, reinterpret_cast<const unsigned char*>(a.compressed.data()), a.compressed.size(),
                         a.raw_size, v.digests[i].data(), v.digests[i].size()});
  }
  // The pointers are taken only after the last push_back, since growth would move the elements.
  // Moving a TableView keeps them valid, but a copy's table still points into the vectors of its
  // source.
  v.table = {v.entries.data(),   v.entries.size(), table.slots.data(),
             table.slots.size(), v.shared.data(),  v.shared.size()};
  return v;
}

}  // namespace velmoran::tools
