#include "core/singbox_convert/clash_model.h"

#include <limits>

#include <fmt/core.h>

#include "core/json/value.h"
#include "core/json/writer.h"

namespace velmoran::core::singbox {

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

// Reads the declared keys of one entry. Type errors of present keys come first, in declaration
// order; then the required keys that are absent, also in declaration order.
class EntryReader {
 public:
  explicit EntryReader(const Json& obj) : obj_(obj) {}

  // The value of a declared key; null counts as absent unless `null_refused`.
  const Json* take(std::string_view key, bool null_refused = false) {
    declared_.emplace_back(key);
    auto it = obj_.find(key);
    if (it == obj_.end()) return nullptr;
    if (it->is_null() && !null_refused) return nullptr;
    return &*it;
  }

  void text(std::string_view key, std::optional<std::string>& out) {
    if (const Json* v = take(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        fail(invalid_type(*v, "a string"));
    }
  }
  void required_text(std::string_view key, std::string& out) {
    std::optional<std::string> v;
    text(key, v);
    if (v)
      out = std::move(*v);
    else
      missing(key);
  }
  void boolean(std::string_view key, std::optional<bool>& out) {
    if (const Json* v = take(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        fail(invalid_type(*v, "a boolean"));
    }
  }
  void flag(std::string_view key, bool& out) {
    if (const Json* v = take(key, true)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        fail(invalid_type(*v, "a boolean"));
    }
  }
  void i64(std::string_view key, std::optional<std::int64_t>& out) {
    if (const Json* v = take(key)) {
      if (!v->is_number_integer())
        fail(invalid_type(*v, "i64"));
      else if (auto n = json_int(*v))
        out = *n;
      else
        fail(invalid_value(*v, "i64"));
    }
  }
  void port(std::string_view key, std::uint16_t& out) {
    const Json* v = take(key);
    if (!v) return missing(key);
    if (!v->is_number_integer()) return fail(invalid_type(*v, "u16"));
    auto n = json_uint(*v);
    if (!n || *n > 65535) return fail(invalid_value(*v, "u16"));
    out = static_cast<std::uint16_t>(*n);
  }
  void raw(std::string_view key, std::optional<Json>& out) {
    if (const Json* v = take(key)) out = *v;
  }
  void texts(std::string_view key, std::vector<std::string>& out) {
    const Json* v = take(key, true);
    if (!v) return;
    if (!v->is_array()) return fail(invalid_type(*v, "a sequence"));
    for (const Json& item : *v) {
      if (!item.is_string()) return fail(invalid_type(item, "a string"));
      out.push_back(item.get<std::string>());
    }
  }

  void extras(Json& out) const {
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      bool declared = false;
      for (const auto& k : declared_) declared = declared || k == it.key();
      if (!declared) out[it.key()] = it.value();
    }
  }

  // The first error: a type error before any missing field.
  std::optional<std::string> error() const {
    if (type_error_) return type_error_;
    if (missing_) return fmt::format("missing field `{}`", *missing_);
    return std::nullopt;
  }

 private:
  void fail(std::string e) {
    if (!type_error_) type_error_ = std::move(e);
  }
  void missing(std::string_view key) {
    if (!missing_) missing_ = std::string(key);
  }

  const Json& obj_;
  std::vector<std::string> declared_;
  std::optional<std::string> type_error_;
  std::optional<std::string> missing_;
};

[[nodiscard]] std::expected<ClashProxy, std::string> read_proxy(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct ClashProxy"));
  EntryReader r(v);
  ClashProxy p;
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
  r.raw("ws-opts", p.ws_opts);
  r.text("servername", p.servername);
  r.i64("alterId", p.alterId);
  if (auto e = r.error()) return std::unexpected(std::move(*e));
  r.extras(p.extra);
  return p;
}

[[nodiscard]] std::expected<ClashGroup, std::string> read_group(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct ClashGroup"));
  EntryReader r(v);
  ClashGroup g;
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
  if (auto e = r.error()) return std::unexpected(std::move(*e));
  r.extras(g.extra);
  return g;
}

template <class T, class F>
[[nodiscard]] std::expected<std::vector<T>, std::string> read_list(const Json& list, F read_one) {
  if (!list.is_array()) return std::unexpected(invalid_type(list, "a sequence"));
  std::vector<T> out;
  out.reserve(list.size());
  for (const Json& entry : list) {
    auto r = read_one(entry);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

const Json* ClashProxy::find_extra(std::string_view key) const {
  auto it = extra.find(key);
  return it == extra.end() ? nullptr : &*it;
}

[[nodiscard]] std::expected<std::vector<ClashProxy>, std::string> read_clash_proxies(const Json& list) {
  return read_list<ClashProxy>(list, read_proxy);
}

[[nodiscard]] std::expected<std::vector<ClashGroup>, std::string> read_clash_groups(const Json& list) {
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
