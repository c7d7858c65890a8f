#pragma once
// The Clash input records of the conversion, read from the YAML tree as its JSON value tree holds
// them (the tree itself is not made: only the values a record keeps whole become JSON), and the
// small helpers that every step of the conversion shares. Only the conversion's own files
// include this header.
#include <cassert>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/ascii.h"
#include "core/yaml/value.h"

namespace velmoran::core::singbox {

using Json = nlohmann::json;  // input values kept whole; objects keep their keys in byte order

// One entry of `proxies`. Declared keys are read into their fields (null counts as absent);
// every other key is kept, with its value as read, in `extra`. `ws_opts` points into the document
// that the entry was read from, which outlives the record.
struct ClashProxy {
  std::string name;
  std::string type;
  std::string server;
  std::uint16_t port = 0;
  std::optional<std::string> cipher;
  std::optional<std::string> password;
  std::optional<std::string> uuid;
  std::optional<std::int64_t> alter_id;  // key `alter_id`
  std::optional<std::string> username;
  std::optional<bool> tls;
  std::optional<std::string> network;
  std::optional<bool> udp;
  std::optional<std::string> sni;
  std::optional<bool> skip_cert_verify;
  const yaml::Value* ws_opts = nullptr;  // kept where it stands
  std::optional<std::string> servername;
  std::optional<std::int64_t> alterId;  // key `alterId`, a field of its own
  Json extra;                           // an object once a key is kept; null (no keys) until then

  // The value of an undeclared key, or nullptr. Most nodes keep no other key: the conversion asks
  // for a few dozen of them, so that case answers without a search.
  const Json* find_extra(std::string_view key) const {
    if (!extra.is_object()) return nullptr;
    auto it = extra.find(key);
    return it == extra.end() ? nullptr : &*it;
  }
};

// One entry of `proxy-groups`.
struct ClashGroup {
  std::string name;
  std::string type;
  std::vector<std::string> proxies;
  std::optional<std::string> url;
  std::optional<Json> interval;
  std::optional<Json> tolerance;
  bool include_all_proxies = false;
  bool include_all = false;
  std::vector<std::string> use;
  std::optional<std::string> filter;
  std::optional<bool> disable_udp;
  std::optional<Json> expected_status;
  std::optional<bool> lazy;
  std::optional<Json> default_selected;
  Json extra;  // an object once a key is kept; null (no keys) until then
};

// Each reads a whole list, or fails with the first problem ("missing field `port`",
// "invalid type: string \"443\", expected u16", ...).
// The document must be one that converts to JSON (yaml::check_json_convertible).
[[nodiscard]] std::expected<std::vector<ClashProxy>, std::string> read_clash_proxies(const yaml::Value& list);
[[nodiscard]] std::expected<std::vector<ClashGroup>, std::string> read_clash_groups(const yaml::Value& list);

// A part of a convertible document as the JSON value of the document holds it.
Json as_json(const yaml::Value& v);
// Whether that JSON value is null (a YAML null, or a float that is not finite).
bool json_null(const yaml::Value& v);

// Texts looked up by a view, through a hash.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The known-name set: "DIRECT", the node names and the group names.
using NameSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// ---- helpers shared by the conversion steps ----

// The output document is a yaml::Value holding JSON kinds only; its writer orders each object's
// keys by their bytes, so members go in in whatever order the code reads best.

// An empty object of the output document, with room for `members` members: an object that grows
// one member at a time moves all of its members again at each growth.
inline yaml::Value json_object(std::size_t members = 0) {
  yaml::Value out = yaml::Value::mapping();
  out.entries().reserve(members);
  return out;
}

// Sets `key` of the object `obj` to `v`, replacing a value already there. A new member is made in
// place in the object's entries: through Value::set it is made aside and moved in, and that showed
// at the 200,000 members of a large document.
inline void put(yaml::Value& obj, std::string_view key, yaml::Value v) {
  assert(obj.is_mapping());
  if (yaml::Value* existing = obj.find(key)) {
    *existing = std::move(v);
    return;
  }
  obj.entries().emplace_back(yaml::Value(key), std::move(v));
}

// An array of texts.
yaml::Value text_array(const std::vector<std::string>& texts);

// The value as compact JSON text, as messages quote it.
std::string compact_json(const Json& v);

// The value's JSON kind: "null", "bool", "number", "string", "array" or "object".
std::string_view json_kind(const Json& v);

// The value as a signed or unsigned integer (never a float).
std::optional<std::int64_t> json_int(const Json& v);
std::optional<std::uint64_t> json_uint(const Json& v);
bool is_integer_zero(const Json& v);

bool is_ascii_alnum(char c);
using text::ascii_lower;

// An unsigned decimal: an optional leading "+", then one or more digits; no overflow.
std::optional<std::uint64_t> parse_plain_u64(std::string_view s);

}  // namespace velmoran::core::singbox
