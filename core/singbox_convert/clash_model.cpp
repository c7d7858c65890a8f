#include "core/singbox_convert/clash_model.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <iterator>
#include <limits>
#include <span>

#include <fmt/core.h>

#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/yaml/json.h"

namespace velmoran::core::singbox {

// The document was found convertible as a whole before any part of it is taken.
Json as_json(const yaml::Value& v) {
  auto j = yaml::to_json(v, yaml::TagMode::wrap);
  return j ? std::move(*j) : Json();
}

// JSON has no NaN or infinity: such a float becomes null.
bool json_null(const yaml::Value& v) {
  if (v.is_null()) return true;
  if (auto d = v.as_float()) return !std::isfinite(*d);
  return false;
}

namespace {

// How reader errors describe an offending value.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", compact_json(v));
    case Json::value_t::number_float: return fmt::format("floating point `{}`", compact_json(v));
    case Json::value_t::string: return fmt::format("string {}", compact_json(v));
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

std::string invalid_type(const yaml::Value& v, std::string_view expected) { return invalid_type(as_json(v), expected); }
std::string invalid_value(const yaml::Value& v, std::string_view expected) {
  return invalid_value(as_json(v), expected);
}

// Reads the declared keys of one entry (a mapping, or a tagged value: the object of one member
// named by its tag), as the entry's JSON object holds them. Type errors of present keys come
// first, in declaration order; then the required keys that are absent, also in declaration order.
class EntryReader {
 public:
  static constexpr std::size_t kMaxDeclared = 17;

  // `declared`: the declared keys, in the order in which the reads below take them. Declared keys
  // are texts that no number or boolean is written as, so only a text key can be one.
  EntryReader(const yaml::Value& entry, std::span<const std::string_view> declared)
      : entry_(entry), declared_(declared) {
    if (entry_.is_tagged()) {
      match(entry_.tag(), entry_.inner());
      return;
    }
    for (const auto& e : entry_.entries()) {
      if (const std::string* text = e.key.as_string()) match(*text, e.value);
    }
  }

  // The value of the next declared key (`key`); null counts as absent unless `null_refused`.
  const yaml::Value* take([[maybe_unused]] std::string_view key, bool null_refused = false) {
    const std::size_t i = next_++;
    assert(i < declared_.size() && declared_[i] == key);
    const yaml::Value* v = slots_[i];
    if (v == nullptr) return nullptr;
    if (!null_refused && json_null(*v)) return nullptr;
    return v;
  }

  void text(std::string_view key, std::optional<std::string>& out) {
    if (const yaml::Value* v = take(key)) {
      if (const std::string* s = v->as_string())
        out = *s;
      else
        fail(invalid_type(*v, "a string"));
    }
  }
  void required_text(std::string_view key, std::string& out) {
    if (const yaml::Value* v = take(key)) {
      if (const std::string* s = v->as_string())
        out = *s;
      else
        fail(invalid_type(*v, "a string"));
    } else {
      missing(key);
    }
  }
  void boolean(std::string_view key, std::optional<bool>& out) {
    if (const yaml::Value* v = take(key)) {
      if (auto b = v->as_bool())
        out = *b;
      else
        fail(invalid_type(*v, "a boolean"));
    }
  }
  void flag(std::string_view key, bool& out) {
    if (const yaml::Value* v = take(key, true)) {
      if (auto b = v->as_bool())
        out = *b;
      else
        fail(invalid_type(*v, "a boolean"));
    }
  }
  void i64(std::string_view key, std::optional<std::int64_t>& out) {
    if (const yaml::Value* v = take(key)) {
      if (!v->is_integer())
        fail(invalid_type(*v, "i64"));
      else if (auto n = v->as_int())
        out = *n;
      else
        fail(invalid_value(*v, "i64"));
    }
  }
  void port(std::string_view key, std::uint16_t& out) {
    const yaml::Value* v = take(key);
    if (!v) return missing(key);
    if (!v->is_integer()) return fail(invalid_type(*v, "u16"));
    auto n = v->as_uint();
    if (!n || *n > 65535) return fail(invalid_value(*v, "u16"));
    out = static_cast<std::uint16_t>(*n);
  }
  void raw(std::string_view key, std::optional<Json>& out) {
    if (const yaml::Value* v = take(key)) out = as_json(*v);
  }
  void value(std::string_view key, const yaml::Value*& out) { out = take(key); }
  void texts(std::string_view key, std::vector<std::string>& out) {
    const yaml::Value* v = take(key, true);
    if (!v) return;
    if (!v->is_sequence()) return fail(invalid_type(*v, "a sequence"));
    out.reserve(v->items().size());
    for (const yaml::Value& item : v->items()) {
      const std::string* s = item.as_string();
      if (s == nullptr) return fail(invalid_type(item, "a string"));
      out.push_back(*s);
    }
  }

  // Every other key with its JSON value. Two keys that become the same text (1 and "1") are one
  // JSON key, which the later value takes.
  void extras(Json& out) const {
    if (entry_.is_tagged()) {
      if (!declared(&entry_.inner())) out[entry_.tag()] = as_json(entry_.inner());
      return;
    }
    if (filled_ == entry_.entries().size()) return;  // the usual entry: every key a declared one
    for (const auto& e : entry_.entries()) {
      if (declared(&e.value)) continue;
      out[yaml::json_key_text(e.key).value_or(std::string())] = as_json(e.value);
    }
  }

  // The first error: a type error before any missing field.
  std::optional<std::string> error() const {
    if (type_error_) return type_error_;
    if (missing_) return fmt::format("missing field `{}`", *missing_);
    return std::nullopt;
  }

 private:
  void match(std::string_view key, const yaml::Value& value) {
    for (std::size_t i = 0; i < declared_.size(); ++i) {
      if (declared_[i] == key) {
        if (slots_[i] == nullptr) ++filled_;
        slots_[i] = &value;
        return;
      }
    }
  }
  bool declared(const yaml::Value* value) const {
    return std::find(slots_.begin(), slots_.end(), value) != slots_.end();
  }

  void fail(std::string e) {
    if (!type_error_) type_error_ = std::move(e);
  }
  void missing(std::string_view key) {
    if (!missing_) missing_ = std::string(key);
  }

  const yaml::Value& entry_;
  std::span<const std::string_view> declared_;
  std::array<const yaml::Value*, kMaxDeclared> slots_{};  // the value of each declared key
  std::size_t filled_ = 0;  // the declared keys present, each the key of an entry of its own
  std::size_t next_ = 0;
  std::optional<std::string> type_error_;
  std::optional<std::string> missing_;
};

constexpr std::string_view kProxyKeys[] = {
    "name", "type",    "server", "port", "cipher",           "password", "uuid",       "alter_id", "username",
    "tls",  "network", "udp",    "sni",  "skip-cert-verify", "ws-opts",  "servername", "alterId"};
static_assert(std::size(kProxyKeys) <= EntryReader::kMaxDeclared);

constexpr std::string_view kGroupKeys[] = {
    "name",        "type", "proxies", "url",         "interval",        "tolerance", "include-all-proxies",
    "include-all", "use",  "filter",  "disable-udp", "expected-status", "lazy",      "default-selected"};
static_assert(std::size(kGroupKeys) <= EntryReader::kMaxDeclared);

// Each reads one entry into the record, or answers the first problem.
[[nodiscard]] std::optional<std::string> read_proxy(const yaml::Value& v, ClashProxy& p) {
  if (!v.is_mapping() && !v.is_tagged()) return invalid_type(v, "struct ClashProxy");
  EntryReader r(v, kProxyKeys);
  r.required_text("name", p.name);
  r.required_text("type", p.type);
  r.required_text("server", p.server);
  r.port("port", p.port);
  r.text("cipher", p.cipher);
  r.text("password", p.password);
  r.text("uuid", p.uuid);
  r.i64("alter_id", p.alter_id);
  r.text("username", p.username);
  r.boolean("tls", p.tls);
  r.text("network", p.network);
  r.boolean("udp", p.udp);
  r.text("sni", p.sni);
  r.boolean("skip-cert-verify", p.skip_cert_verify);
  r.value("ws-opts", p.ws_opts);
  r.text("servername", p.servername);
  r.i64("alterId", p.alterId);
  if (auto e = r.error()) return e;
  r.extras(p.extra);
  return std::nullopt;
}

[[nodiscard]] std::optional<std::string> read_group(const yaml::Value& v, ClashGroup& g) {
  if (!v.is_mapping() && !v.is_tagged()) return invalid_type(v, "struct ClashGroup");
  EntryReader r(v, kGroupKeys);
  r.required_text("name", g.name);
  r.required_text("type", g.type);
  r.texts("proxies", g.proxies);
  r.text("url", g.url);
  r.raw("interval", g.interval);
  r.raw("tolerance", g.tolerance);
  r.flag("include-all-proxies", g.include_all_proxies);
  r.flag("include-all", g.include_all);
  r.texts("use", g.use);
  r.text("filter", g.filter);
  r.boolean("disable-udp", g.disable_udp);
  r.raw("expected-status", g.expected_status);
  r.boolean("lazy", g.lazy);
  r.raw("default-selected", g.default_selected);
  if (auto e = r.error()) return e;
  r.extras(g.extra);
  return std::nullopt;
}

}  // namespace

namespace {

template <class T, class F>
[[nodiscard]] std::expected<std::vector<T>, std::string> read_list(const yaml::Value& list, F read_one) {
  if (!list.is_sequence()) return std::unexpected(invalid_type(list, "a sequence"));
  std::vector<T> out;
  out.reserve(list.items().size());
  // Read in place: a record is large, and moving it twice per entry showed in a big profile.
  for (const yaml::Value& entry : list.items()) {
    if (auto e = read_one(entry, out.emplace_back())) return std::unexpected(std::move(*e));
  }
  return out;
}

}  // namespace

[[nodiscard]] std::expected<std::vector<ClashProxy>, std::string> read_clash_proxies(const yaml::Value& list) {
  return read_list<ClashProxy>(list, read_proxy);
}

[[nodiscard]] std::expected<std::vector<ClashGroup>, std::string> read_clash_groups(const yaml::Value& list) {
  return read_list<ClashGroup>(list, read_group);
}

std::string compact_json(const Json& v) {
  json::Writer w(json::Layout::Compact);
  json::write_any(w, v);
  return w.take();
}

std::string_view json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    default: return "object";
  }
}

std::optional<std::int64_t> json_int(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> json_uint(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

bool is_integer_zero(const Json& v) {
  auto n = json_int(v);
  return n && *n == 0;
}

yaml::Value text_array(const std::vector<std::string>& texts) {
  yaml::Value out = yaml::Value::sequence();
  auto& items = out.items();
  items.reserve(texts.size());
  for (const auto& t : texts) items.emplace_back(t);
  return out;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::optional<std::uint64_t> parse_plain_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace velmoran::core::singbox
