#include "core/share_links/share_link.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/share_links/helpers.h"
#include "core/share_links/options.h"
#include "core/text/ascii.h"
#include "core/text/percent.h"
#include "core/text/unicode.h"
#include "core/url/url.h"

namespace velmoran::core::share_links {

namespace {

template <class T = ProxyEntry>
using Result = std::expected<T, CoreError>;

constexpr std::string_view kTrojanParams[] = {"type",        "security",   "sni",  "peer",
                                              "host",        "path",       "serviceName",
                                              "encryption",  "flow",       "allowInsecure",
                                              "skip-cert-verify"};
constexpr std::string_view kVlessExtraParams[] = {"pbk", "sid", "spx", "fp"};
constexpr std::string_view kHy2Params[] = {"sni", "insecure", "obfs", "obfs-password", "pinSHA256"};
constexpr std::string_view kTuicParams[] = {"sni",      "alpn",           "congestion_control", "udp_relay_mode",
                                            "insecure", "allow_insecure", "allowInsecure"};
constexpr std::string_view kVmessKeys[] = {"v",   "ps",  "id",   "add",  "aid",  "scy",  "net",          "tls",
                                           "sni", "udp", "port", "type", "host", "path", "allowInsecure"};
constexpr std::string_view kVmessTextKeys[] = {"ps", "scy", "net", "type", "host", "path", "tls", "sni"};

bool contains(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool accepts_param(std::string_view scheme, std::string_view name) {
  if (scheme == "ss" || scheme == "trojan") return contains(kTrojanParams, name);
  if (scheme == "vless") return contains(kTrojanParams, name) || contains(kVlessExtraParams, name);
  if (scheme == "hy2" || scheme == "hysteria2") return contains(kHy2Params, name);
  return contains(kTuicParams, name);  // tuic
}

std::string_view param_or_empty(const QueryMap& query, std::string_view name) {
  return query_param(query, name).value_or(std::string_view{});
}

// The query of a URI link, decoded into the map. Pieces are read in order, so the first fault
// in the text decides the refusal.
Result<QueryMap> read_query(std::string_view query, std::string_view scheme, bool english) {
  QueryMap map;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string raw_name(piece.substr(0, eq));
    std::string raw_value(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    std::replace(raw_name.begin(), raw_name.end(), '+', ' ');
    std::replace(raw_value.begin(), raw_value.end(), '+', ' ');
    auto name = percent_decode(raw_name, english);
    if (!name) return std::unexpected(std::move(name.error()));
    auto value = percent_decode(raw_value, english);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!accepts_param(scheme, *name)) {
      // Only a few names are echoed; others may be anything a stranger wrote into the link.
      const bool echoed = *name == "type" || *name == "zero_rtt" || *name == "unknownParam";
      const std::string slot(echoed ? std::string_view(*name)
                                    : Text{"unknown query parameter", "未知查询参数"}.in(english));
      const Text pattern{"protocol parameter {} is not supported", "该协议参数 {} 暂不支持"};
      return std::unexpected(
          share_subscription_error(fmt::format(fmt::runtime(pattern.in(english)), slot), english));
    }
    if (map.contains(*name)) return share_refusal({"duplicate URI query parameter", "重复的 URI 查询参数"}, english);
    map.emplace(std::move(*name), std::move(*value));
  }
  return map;
}

Result<> finish_ss(const url::Url& url, const QueryMap& query, ProxyEntry entry, bool english) {
  if (!query.empty()) return share_refusal({"ss plugin/transport parameters are not supported", "ss 插件/传输参数暂不支持"}, english);
  auto user = percent_decode(url.username(), english);
  if (!user) return std::unexpected(std::move(user.error()));
  std::string credentials;
  if (!url.password().empty()) {
    auto password = percent_decode(url.password(), english);
    if (!password) return std::unexpected(std::move(password.error()));
    credentials = fmt::format("{}:{}", *user, *password);
  } else {
    auto decoded = decode_base64_subscription(*user, english);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    credentials = std::move(*decoded);
  }
  const std::size_t colon = credentials.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == credentials.size()) {
    return share_refusal({"ss missing cipher or password", "ss 缺少加密方法或密码"}, english);
  }
  entry.set("cipher", std::string_view(credentials).substr(0, colon));
  entry.set("password", std::string_view(credentials).substr(colon + 1));
  return entry;
}

Result<> finish_trojan(const url::Url& url, const QueryMap& query, ProxyEntry entry, bool english) {
  if (any_query_param_present(query, {"encryption", "flow"})) {
    return share_refusal({"trojan does not support encryption/flow parameters", "trojan 不支持 encryption/flow 参数"}, english);
  }
  if (!url.password().empty()) {
    return share_refusal({"colon in trojan password must be URL-escaped", "trojan 密码中的冒号需要 URL 转义"}, english);
  }
  auto password = percent_decode(url.username(), english);
  if (!password) return std::unexpected(std::move(password.error()));
  if (password->empty()) return share_refusal({"trojan missing password", "trojan 缺少密码"}, english);
  entry.set("password", std::move(*password));
  const std::string_view security = param_or_empty(query, "security");
  if (!security.empty() && security != "tls") return share_refusal({"trojan only supports TLS", "trojan 仅支持 TLS"}, english);
  if (auto done = apply_security_options(query, "trojan", entry, english); !done) return std::unexpected(done.error());
  if (auto done = apply_uri_transport(query, entry, english); !done) return std::unexpected(done.error());
  return entry;
}

Result<> finish_vless(const url::Url& url, const QueryMap& query, ProxyEntry entry, bool english) {
  auto uuid = percent_decode(url.username(), english);
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  if (!is_valid_uuid(*uuid) || !url.password().empty()) return share_refusal({"invalid vless UUID", "vless UUID 无效"}, english);
  const std::string_view encryption = param_or_empty(query, "encryption");
  if (!encryption.empty() && encryption != "none") {
    return share_refusal({"vless encryption is not supported", "vless encryption 暂不支持"}, english);
  }
  entry.set("uuid", std::move(*uuid));
  if (auto done = apply_security_options(query, "vless", entry, english); !done) return std::unexpected(done.error());
  if (auto done = apply_uri_transport(query, entry, english); !done) return std::unexpected(done.error());
  return entry;
}

Result<> finish_hy2(const url::Url& url, const QueryMap& query, ProxyEntry entry, bool english) {
  auto password = percent_decode(url.username(), english);
  if (!password) return std::unexpected(std::move(password.error()));
  if (!url.password().empty()) {
    auto second = percent_decode(url.password(), english);
    if (!second) return std::unexpected(std::move(second.error()));
    *password = fmt::format("{}:{}", *password, *second);
  }
  if (password->empty()) return share_refusal({"hy2 missing authentication password", "hy2 缺少认证密码"}, english);
  entry.set("type", "hysteria2");
  entry.set("password", std::move(*password));
  if (const std::string_view sni = param_or_empty(query, "sni"); !sni.empty()) {
    entry.set("sni", sni);
    entry.set("servername", sni);
  }
  if (const std::string_view insecure = param_or_empty(query, "insecure"); !insecure.empty()) {
    const auto flag = parse_flag(insecure);
    if (!flag) return share_refusal({"invalid certificate verification parameter", "证书校验参数无效"}, english);
    entry.set("skip-cert-verify", *flag);
  }
  const std::string_view obfs = param_or_empty(query, "obfs");
  const std::string_view obfs_password = param_or_empty(query, "obfs-password");
  if (!obfs.empty()) {
    if (obfs != "salamander") return share_refusal({"unsupported hy2 obfs", "hy2 obfs 暂不支持"}, english);
    if (obfs_password.empty()) {
      return share_refusal({"hy2 obfs=salamander missing obfs-password", "hy2 obfs=salamander 缺少 obfs-password"}, english);
    }
    entry.set("obfs", "salamander");
    entry.set("obfs-password", obfs_password);
  } else if (!obfs_password.empty()) {
    return share_refusal({"hy2 obfs-password requires obfs=salamander", "hy2 obfs-password 需要 obfs=salamander"}, english);
  }
  if (query_param(query, "pinSHA256")) {
    return share_refusal({"hy2 pinSHA256 (certificate pinning) is not supported", "hy2 pinSHA256（证书指纹固定）暂不支持"},
                  english);
  }
  return entry;
}

Result<> finish_tuic(const url::Url& url, const QueryMap& query, ProxyEntry entry, bool english) {
  std::string uuid;
  std::string password;
  auto user = percent_decode(url.username(), english);
  if (!user) return std::unexpected(std::move(user.error()));
  if (!url.password().empty()) {
    auto second = percent_decode(url.password(), english);
    if (!second) return std::unexpected(std::move(second.error()));
    uuid = std::move(*user);
    password = std::move(*second);
  } else {
    const std::size_t colon = user->find(':');
    if (colon == std::string::npos) return share_refusal({"tuic missing password", "tuic 缺少 password"}, english);
    uuid = user->substr(0, colon);
    password = user->substr(colon + 1);
  }
  if (!is_valid_uuid(uuid)) return share_refusal({"invalid tuic UUID", "tuic UUID 无效"}, english);
  if (password.empty()) return share_refusal({"tuic password cannot be empty", "tuic 密码不能为空"}, english);
  entry.set("uuid", std::move(uuid));
  entry.set("password", std::move(password));

  if (const std::string_view sni = param_or_empty(query, "sni"); !sni.empty()) {
    entry.set("sni", sni);
    entry.set("servername", sni);
  }
  if (const std::string_view cc = param_or_empty(query, "congestion_control"); !cc.empty()) {
    if (cc != "cubic" && cc != "bbr") {
      return share_refusal({"tuic congestion_control is not supported", "tuic congestion_control 暂不支持"}, english);
    }
    entry.set("congestion-controller", cc);
  }
  if (const std::string_view mode = param_or_empty(query, "udp_relay_mode"); !mode.empty()) {
    if (mode != "native" && mode != "quic") {
      return share_refusal({"tuic udp_relay_mode is not supported", "tuic udp_relay_mode 暂不支持"}, english);
    }
    entry.set("udp-relay-mode", mode);
  }
  if (std::string_view alpn = param_or_empty(query, "alpn"); !alpn.empty()) {
    yaml::Value items = yaml::Value::sequence();
    while (true) {
      const std::size_t comma = alpn.find(',');
      const std::string_view item = text::trim(alpn.substr(0, comma));
      if (!item.empty()) items.push_back(item);
      if (comma == std::string_view::npos) break;
      alpn.remove_prefix(comma + 1);
    }
    if (items.size() == 0) return share_refusal({"tuic alpn is empty", "tuic alpn 为空"}, english);
    entry.set("alpn", std::move(items));
  }

  // Three spellings of one switch: each given one must be valid, and they must agree.
  std::optional<bool> skip;
  bool conflict = false;
  for (std::string_view alias : {"insecure", "allow_insecure", "allowInsecure"}) {
    const auto value = query_param(query, alias);
    if (!value) continue;
    const auto flag = parse_flag(*value);
    if (!flag) return share_refusal({"invalid certificate verification parameter", "证书校验参数无效"}, english);
    if (skip && *skip != *flag) conflict = true;
    skip = flag;
  }
  if (conflict) {
    return share_refusal({"conflicting certificate verification alias parameters in URI", "URI 证书校验别名参数互相冲突"},
                  english);
  }
  if (skip) entry.set("skip-cert-verify", *skip);
  return entry;
}

Result<> parse_uri_link(std::string_view line, std::string_view scheme, bool english) {
  std::string rebuilt;
  if (scheme == "ss") {
    // Legacy form: everything between "://" and the fragment is Base64 of "cipher:password@host:port".
    const std::string_view rest = line.substr(scheme.size() + 3);
    const std::size_t hash = rest.find('#');
    const std::string_view body = rest.substr(0, hash);
    if (body.find('@') == std::string_view::npos) {
      auto decoded = decode_base64_subscription(body, english);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      const std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : rest.substr(hash + 1);
      rebuilt = fmt::format("ss://{}#{}", *decoded, fragment);
      line = rebuilt;
    }
  }

  auto url = url::Url::parse(line);
  if (!url) return share_refusal({"invalid URI syntax", "URI 结构无效"}, english);
  const auto& host = url->host_record();
  if (!host || host->text.empty()) return share_refusal({"missing server host", "缺少服务器地址"}, english);
  std::string_view server = host->text;
  while (!server.empty() && server.front() == '[') server.remove_prefix(1);
  while (!server.empty() && server.back() == ']') server.remove_suffix(1);

  std::uint16_t port = 0;
  if (url->port_number()) {
    port = *url->port_number();
  } else if (scheme == "hy2" || scheme == "hysteria2") {
    port = 443;
  }
  if (port == 0) return share_refusal({"missing or invalid port", "缺少端口或端口无效"}, english);

  if (const std::string path = url->pathname(); !path.empty() && path != "/") {
    return share_refusal({"URI path must be passed via the `path` query parameter", "URI 路径未通过 path 查询参数指定"},
                  english);
  }

  auto query = read_query(url->query().value_or(std::string{}), scheme, english);
  if (!query) return std::unexpected(std::move(query.error()));

  std::string name(scheme);
  if (url->fragment()) {
    auto decoded = percent_decode(*url->fragment(), english);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    name = std::move(*decoded);
  }

  ProxyEntry entry = yaml::Value::mapping();
  entry.set("name", std::move(name));
  entry.set("type", scheme);
  entry.set("server", server);
  entry.set("port", port);

  if (scheme == "ss") return finish_ss(*url, *query, std::move(entry), english);
  if (scheme == "trojan") return finish_trojan(*url, *query, std::move(entry), english);
  if (scheme == "vless") return finish_vless(*url, *query, std::move(entry), english);
  if (scheme == "tuic") return finish_tuic(*url, *query, std::move(entry), english);
  return finish_hy2(*url, *query, std::move(entry), english);
}

// A JSON boolean, or one of the texts "true", "false", "1", "0".
std::optional<bool> vmess_flag(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return parse_flag(v.get_ref<const std::string&>());
  return std::nullopt;
}

// A non-negative JSON integer, or a decimal text (one optional "+", digits, fitting in 64 bits).
std::optional<std::uint64_t> vmess_unsigned(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  if (v.is_string()) return text::parse_plus_decimal(v.get_ref<const std::string&>(), UINT64_MAX);
  return std::nullopt;
}

Result<> parse_vmess_link(std::string_view rest, bool english) {
  const std::string_view payload = rest.substr(0, rest.find('#'));
  auto decoded = decode_base64_subscription(payload, english);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const nlohmann::json object = nlohmann::json::parse(*decoded, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) return share_refusal({"vmess Base64 is not valid JSON", "vmess Base64 不是有效 JSON"}, english);
  if (!object.is_object()) return share_refusal({"vmess JSON must be an object", "vmess JSON 必须是对象"}, english);
  for (const auto& [key, value] : object.items()) {
    if (!contains(kVmessKeys, key)) {
      return share_refusal({"vmess contains unsupported extension fields", "vmess 含暂不支持的扩展字段"}, english);
    }
  }
  for (std::string_view key : kVmessTextKeys) {
    const auto it = object.find(key);
    if (it != object.end() && !it->is_string()) {
      return share_refusal({"vmess string field has invalid type", "vmess 文本字段类型错误"}, english);
    }
  }
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto missing_field = [&](std::string_view field) {
    const Text pattern{"vmess missing field {}", "vmess 缺少字段 {}"};
    return std::unexpected(share_subscription_error(fmt::format(fmt::runtime(pattern.in(english)), field), english));
  };

  const auto id = text_of("id");
  if (!id || id->empty()) return missing_field("id");
  if (!is_valid_uuid(*id)) return share_refusal({"invalid vmess UUID", "vmess UUID 无效"}, english);

  std::optional<std::uint64_t> port;
  if (const auto it = object.find("port"); it != object.end()) port = vmess_unsigned(*it);
  if (!port || *port < 1 || *port > 65535) return share_refusal({"invalid vmess port", "vmess 端口无效"}, english);

  if (const auto header = text_of("type"); header && !header->empty() && *header != "none") {
    return share_refusal({"unsupported vmess transport header type", "vmess 传输伪装 type 暂不支持"}, english);
  }

  std::uint64_t alter_id = 0;
  if (const auto it = object.find("aid"); it != object.end()) {
    const auto aid = vmess_unsigned(*it);
    if (!aid) return share_refusal({"invalid vmess alterId", "vmess alterId 无效"}, english);
    alter_id = *aid;
  }

  bool tls = false;
  if (const auto mode = text_of("tls"); mode && !mode->empty() && *mode != "none") {
    if (*mode != "tls") return share_refusal({"unsupported vmess TLS mode", "vmess TLS 类型暂不支持"}, english);
    tls = true;
  }

  const auto server = text_of("add");
  if (!server || server->empty()) return missing_field("add");

  ProxyEntry entry = yaml::Value::mapping();
  entry.set("name", text_of("ps").value_or("VMess"));
  entry.set("type", "vmess");
  entry.set("server", *server);
  entry.set("port", *port);
  entry.set("uuid", *id);
  entry.set("alterId", alter_id);
  entry.set("cipher", text_of("scy").value_or("auto"));
  entry.set("tls", tls);

  for (auto [json_key, entry_key] : {std::pair<std::string_view, std::string_view>{"allowInsecure", "skip-cert-verify"},
                                     std::pair<std::string_view, std::string_view>{"udp", "udp"}}) {
    const auto it = object.find(json_key);
    if (it == object.end()) continue;
    const auto flag = vmess_flag(*it);
    if (!flag) return share_refusal({"vmess boolean field has invalid type", "vmess 布尔字段类型错误"}, english);
    entry.set(entry_key, *flag);
  }

  if (const auto sni = text_of("sni"); sni && !sni->empty()) entry.set("servername", *sni);

  const std::string net = text_of("net").value_or("tcp");
  if (auto done = apply_vmess_transport(net, text_of("path").value_or(""), text_of("host").value_or(""), entry, english);
      !done) {
    return std::unexpected(done.error());
  }
  return entry;
}

using text::is_hex_digit;

}  // namespace

std::expected<ProxyEntry, CoreError> parse_share_link(std::string_view line, bool english) {
  const std::size_t sep = line.find("://");
  if (sep == std::string_view::npos) return share_refusal({"line is not a share link", "节点不是分享链接"}, english);
  const std::string_view scheme = line.substr(0, sep);
  Result<> entry = [&]() -> Result<> {
    if (scheme == "vmess") return parse_vmess_link(line.substr(sep + 3), english);
    if (scheme == "ss" || scheme == "trojan" || scheme == "vless" || scheme == "hy2" || scheme == "hysteria2" ||
        scheme == "tuic") {
      return parse_uri_link(line, scheme, english);
    }
    return share_refusal({"unsupported URI scheme (supported: ss/vmess/trojan/vless/hy2(hysteria2)/tuic)",
                   "未支持的 URI 协议；当前支持 ss/vmess/trojan/vless/hy2(hysteria2)/tuic"},
                  english);
  }();
  if (entry) entry->sort_keys();
  return entry;
}

std::expected<std::string, CoreError> percent_decode(std::string_view text, bool english) {
  auto decoded = text::percent_decode(text);
  if (decoded) return std::move(*decoded);
  switch (decoded.error()) {
    case text::PercentDecodeError::not_utf8:
      return share_refusal({"invalid UTF-8 escape sequence", "无效 UTF-8 转义"}, english);
    case text::PercentDecodeError::invalid_escape:
      break;
  }
  return share_refusal({"invalid URL escape sequence", "无效 URL 转义"}, english);
}

bool is_valid_uuid(std::string_view text) {
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), is_hex_digit);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

std::optional<std::string_view> query_param(const QueryMap& query, std::string_view name) {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return std::string_view(it->second);
}

bool any_query_param_present(const QueryMap& query, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return query.contains(n); });
}

}  // namespace velmoran::core::share_links
