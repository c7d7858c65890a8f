/*
 * Turns the network, ws-opts, alpn and TLS name settings of a node into sing-box objects, and
 * refuses a setting that it does not carry over instead of dropping it. A refusal is only the text
 * of the field, which the caller sets into a full message. build_tls_options takes the results of
 * build_ws_transport and check_alpn, so those two come first, and it may borrow the transport's
 * Host header as the server name. The functions share no state and only read the node.
 */
#include "core/singbox_convert/transport_tls.h"

#include <string_view>

#include "core/singbox_convert/texts.h"
#include "core/yaml/json.h"
#include "core/text/utf8.h"

namespace velmoran::core::singbox {

namespace {

// Covers U+0000 to U+001F and U+007F to U+009F. It must be given code points, not bytes: "É" is C3
// 89 in UTF-8, and its second byte alone would look like a control character.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Anything that would make a request target something else than a plain path: a query, a
// fragment, a percent-escape, an authority, a scheme, a control character.
bool path_ok(std::string_view path) {
  if (path.find_first_of("#%?") != std::string_view::npos) return false;
  if (path.starts_with("//")) return false;
  // A colon counts as a scheme or port only before the first slash: "/a:b" passes and "ws:/a" does
  // not. Without a slash the whole text is searched, so "a:b" is refused too.
  const auto slash = path.find('/');
  if (path.substr(0, slash).find(':') != std::string_view::npos) return false;
  std::size_t pos = 0;
  while (pos < path.size()) {
    if (is_control(text::next_code_point(path, pos))) return false;
  }
  return true;
}

bool is_token_char(char c) {
  return is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
}

// Tab is the one control character allowed; line breaks are refused, so a value stays on one
// header line. The cast matters where char is signed, as bytes from 0x80 up would otherwise be
// negative and fall below 0x20.
bool header_value_ok(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 0x7F || (u < 0x20 && c != '\t')) return false;
  }
  return true;
}

// The handshake sets these itself; a profile must not.
bool reserved_header(std::string_view name) {
  // Compares lower-case text only, so read_headers lowers the name before it asks.
  return name == "upgrade" || name == "connection" || name.starts_with("sec-websocket-");
}

// The header object, or nothing when a header is refused.
std::optional<yaml::Value> read_headers(const yaml::Value& headers) {
  auto members = yaml::json_members(headers);
  if (!members) return std::nullopt;
  yaml::Value out = json_object(members->members.size() + 1);  // and a Host of the node's own
  for (const auto& [key, v] : members->members) {
    const std::string* value = v->as_string();
    if (value == nullptr) return std::nullopt;
    std::string name = ascii_lower(key);
    // The other names stay in lower case. Host gets this spelling because the lookups here and in
    // the two builders below use exactly "Host".
    if (name == "host") name = "Host";
    if (name.empty()) return std::nullopt;
    for (char c : name)
      if (!is_token_char(c)) return std::nullopt;
    if (!header_value_ok(*value)) return std::nullopt;
    if (reserved_header(name)) return std::nullopt;
    // Names are compared after lowering, so "X-A" and "x-a" collide here.
    if (out.contains(name)) return std::nullopt;  // two keys that name one header
    put(out, name, *value);
  }
  // An empty Host counts as none, which lets build_ws_transport fill in the node's server.
  if (const yaml::Value* host = out.find("Host"); host && host->as_string()->empty()) out.erase("Host");
  return out;
}

}  // namespace

[[nodiscard]] Result<std::optional<yaml::Value>> build_ws_transport(const ClashProxy& node) {
  auto refused = [](std::string field) { return std::unexpected(Message::verbatim(std::move(field))); };
  // For these networks ws-opts is not looked at, so a leftover block neither matters nor causes a
  // refusal.
  if (!node.network || node.network->empty() || *node.network == "tcp") return std::nullopt;
  if (*node.network != "ws" || (node.type != "vmess" && node.type != "vless")) return refused("network");

  // The options are read where they stand in the document, as their JSON object holds them.
  const std::string* path = nullptr;  // the node's own path, when it gives a non-empty one
  yaml::Value headers = json_object(1);
  if (node.ws_opts) {
    auto opts = yaml::json_members(*node.ws_opts);
    if (!opts) return refused("ws-opts");
    for (const auto& [key, value] : opts->members) {
      const auto field = [&] { return "ws-opts." + std::string(key); };
      const std::string* text = value->as_string();
      if (key == "path") {
        if (text == nullptr || !path_ok(*text)) return refused(field());
        // An empty path leaves the pointer null, and "/" is written in the end.
        if (!text->empty()) path = text;
      } else if (key == "headers") {
        auto h = read_headers(*value);
        if (!h) return refused(field());
        headers = std::move(*h);
      } else if (key == "max-early-data") {
        // The keys from here on are accepted only in their switched-off form: integer zero, empty
        // text or false. They add nothing to the transport.
        if (!is_integer_zero(as_json(*value))) return refused(field());
      } else if (key == "early-data-header-name") {
        if (text == nullptr || !text->empty()) return refused(field());
      } else if (key == "v2ray-http-upgrade" || key == "v2ray-http-upgrade-fast-open") {
        const Json v = as_json(*value);
        if (!v.is_boolean() || v.get<bool>()) return refused(field());
      } else {
        return std::unexpected(texts::ws_opts_unknown_field());
      }
    }
  }
  // Guarantees a Host in each transport returned; build_tls_options dereferences it without a
  // check.
  if (!headers.contains("Host")) put(headers, "Host", node.server);
  yaml::Value transport = json_object(3);
  put(transport, "headers", std::move(headers));
  put(transport, "path", path ? *path : "/");
  put(transport, "type", "ws");
  return transport;
}

[[nodiscard]] std::expected<std::optional<std::vector<std::string>>, std::string> check_alpn(const ClashProxy& node,
                                                                                             bool tls_on) {
  const Json* alpn = node.find_extra("alpn");
  // A null or empty list counts as absent, even with TLS off. A list with entries needs TLS, and
  // one bad entry refuses the whole list.
  if (!alpn || alpn->is_null() || (alpn->is_array() && alpn->empty())) return std::nullopt;
  if (!alpn->is_array() || !tls_on) return std::unexpected("alpn");
  std::vector<std::string> out;
  for (const Json& e : *alpn) {
    if (!e.is_string() || e.get_ref<const std::string&>().empty()) return std::unexpected("alpn");
    out.push_back(e.get<std::string>());
  }
  return out;
}

yaml::Value build_tls_options(const ClashProxy& node, const std::optional<yaml::Value>& transport,
                              const std::optional<std::vector<std::string>>& alpn) {
  // The type decides which of the two name fields wins; an empty one is passed over. A vmess node
  // with servername "" and sni "a" gets "a", and a type outside this pair looks at sni first.
  const bool v2ray_family = node.type == "vmess" || node.type == "vless";
  const auto& first = v2ray_family ? node.servername : node.sni;
  const auto& second = v2ray_family ? node.sni : node.servername;
  std::string server_name;
  if (first && !first->empty())
    server_name = *first;
  else if (second && !second->empty())
    server_name = *second;
  else if (transport)
    server_name = *transport->find("headers")->find("Host")->as_string();  // the transport always has one
  else
    server_name = node.server;

  yaml::Value tls = json_object(4);
  if (alpn) put(tls, "alpn", text_array(*alpn));
  put(tls, "enabled", true);
  put(tls, "insecure", node.skip_cert_verify.value_or(false));
  put(tls, "server_name", std::move(server_name));
  return tls;
}

}  // namespace velmoran::core::singbox
