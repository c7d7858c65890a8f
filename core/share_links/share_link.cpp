/*
 * Turns one proxy share link into a mapping of proxy settings, or into an error at the first rule
 * the link breaks. The text before "://" picks the route: vmess carries Base64 of a JSON object,
 * an ss link without "@" carries Base64 of its whole address, and the others go through the URL
 * parser. On the URL route the server, path, query and name are checked first; then a function for
 * the scheme takes the partly filled entry by value and completes it. Security and transport
 * settings shared between schemes are applied by the steps from options.h. A failure drops the
 * unfinished entry, so callers never see a partial one.
 */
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

// LinkResult<> without an argument carries a proxy entry; the helpers name another type where they
// yield something else.
template <class T = ProxyEntry>
using LinkResult = std::expected<T, CoreError>;

// Being listed only lets a name past read_query. "encryption" and "flow" are here although
// finish_trojan refuses them, so that they get their own message instead of the one for an unknown
// parameter.
constexpr std::string_view kTrojanParams[] = {
    "type",          "security",        "sni", "peer", "host", "path", "serviceName", "encryption", "flow",
    "allowInsecure", "skip-cert-verify"};
// Accepted for vless on top of the trojan list.
constexpr std::string_view kVlessExtraParams[] = {"pbk", "sid", "spx", "fp"};
// "pinSHA256" is listed so that finish_hy2 can refuse it with its own message.
constexpr std::string_view kHy2Params[] = {"sni", "insecure", "obfs", "obfs-password", "pinSHA256"};
constexpr std::string_view kTuicParams[] = {"sni",      "alpn",           "congestion_control", "udp_relay_mode",
                                            "insecure", "allow_insecure", "allowInsecure"};
// The complete set of keys a vmess object may have; one key outside it refuses the whole link.
constexpr std::string_view kVmessKeys[] = {"v",   "ps",  "id",   "add",  "aid",  "scy",  "net",          "tls",
                                           "sni", "udp", "port", "type", "host", "path", "allowInsecure"};
// Keys that must be JSON strings when present. "id" and "add" are not listed because a value of
// another type there is reported as a missing field; "port" and "aid" may be numbers or texts.
constexpr std::string_view kVmessTextKeys[] = {"ps", "scy", "net", "type", "host", "path", "tls", "sni"};

bool contains(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// An ss link shares the trojan list: a listed name passes here and is then refused by finish_ss
// with the ss message, while an unlisted one is refused in read_query. The last line relies on
// parse_uri_link being entered only with the known schemes.
bool accepts_param(std::string_view scheme, std::string_view name) {
  if (scheme == "ss" || scheme == "trojan") return contains(kTrojanParams, name);
  if (scheme == "vless") return contains(kTrojanParams, name) || contains(kVlessExtraParams, name);
  if (scheme == "hy2" || scheme == "hysteria2") return contains(kHy2Params, name);
  return contains(kTuicParams, name);  // tuic
}

// The query of a URI link, decoded into the map. Pieces are read in order, so the first fault
// in the text decides the refusal.
[[nodiscard]] LinkResult<QueryMap> read_query(std::string_view query, std::string_view scheme) {
  QueryMap map;
  // Each round cuts off the text up to the next "&". For "a=1&&b" the pieces are "a=1", an empty
  // one that is skipped, and "b", whose value is empty.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first "=" separates, so "path=/x=y" has the value "/x=y".
    const std::size_t eq = piece.find('=');
    std::string raw_name(piece.substr(0, eq));
    std::string raw_value(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    // "+" must become a space before percent-decoding. In the other order an escaped plus would be
    // lost too: "a+b%2Bc" has to read as "a b+c".
    std::replace(raw_name.begin(), raw_name.end(), '+', ' ');
    std::replace(raw_value.begin(), raw_value.end(), '+', ' ');
    auto name = percent_decode(raw_name);
    if (!name) return std::unexpected(std::move(name.error()));
    auto value = percent_decode(raw_value);
    if (!value) return std::unexpected(std::move(value.error()));
    // The check uses the decoded name, so "%74ype" counts as "type" and cannot slip past the list
    // or the duplicate check below.
    if (!accepts_param(scheme, *name)) {
      // Only a few names are echoed; others may be anything a stranger wrote into the link.
      const bool echoed = *name == "type" || *name == "zero_rtt" || *name == "unknownParam";
      return share_refusal(texts::parameter_not_supported(echoed ? Message::verbatim(std::move(*name))
                                                                 : texts::unknown_query_parameter()));
    }
    // A repeated name is refused even if both values are equal or empty. Without this line emplace
    // would silently keep the first value.
    if (map.contains(*name)) return share_refusal(texts::duplicate_query_parameter());
    map.emplace(std::move(*name), std::move(*value));
  }
  return map;
}

// Completes an ss link that has an "@". The credentials come either as plain "cipher:password" or
// as one Base64 text in the user part; both are brought to the same "cipher:password" string and
// split once.
[[nodiscard]] LinkResult<> finish_ss(const url::Url& url, const QueryMap& query, ProxyEntry entry) {
  if (!query.empty()) return share_refusal(texts::ss_plugin_parameters());
  auto user = percent_decode(url.username());
  if (!user) return std::unexpected(std::move(user.error()));
  std::string credentials;
  if (!url.password().empty()) {
    auto password = percent_decode(url.password());
    if (!password) return std::unexpected(std::move(password.error()));
    credentials = fmt::format("{}:{}", *user, *password);
  } else {
    // The user part was percent-decoded first, so Base64 padding written as "%3D" is already "="
    // here.
    auto decoded = decode_base64_subscription(*user);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    credentials = std::move(*decoded);
  }
  // The first colon splits, so "aes-256-gcm:a:b" has the password "a:b". A colon at the start
  // means an empty cipher, one at the end an empty password; both are refused.
  const std::size_t colon = credentials.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == credentials.size()) {
    return share_refusal(texts::ss_missing_credentials());
  }
  entry.set("cipher", std::string_view(credentials).substr(0, colon));
  entry.set("password", std::string_view(credentials).substr(colon + 1));
  return entry;
}

// The password is the whole user part. The URL parser splits that part at a raw colon, so a colon
// in the password has to be written as "%3A": "pa%3Ass" gives "pa:ss", while "pa:ss" is refused.
[[nodiscard]] LinkResult<> finish_trojan(const url::Url& url, const QueryMap& query, ProxyEntry entry) {
  // Presence alone refuses the link, even with an empty value.
  if (any_query_param_present(query, {"encryption", "flow"})) return share_refusal(texts::trojan_encryption_or_flow());
  if (!url.password().empty()) return share_refusal(texts::trojan_unescaped_colon());
  auto password = percent_decode(url.username());
  if (!password) return std::unexpected(std::move(password.error()));
  if (password->empty()) return share_refusal(texts::trojan_missing_password());
  entry.set("password", std::move(*password));
  // An absent, empty or "tls" security is accepted here; other modes end the link before the
  // shared security step runs.
  const std::string_view security = param_or_empty(query, "security");
  if (!security.empty() && security != "tls") return share_refusal(texts::trojan_tls_only());
  // Both steps write into the entry in place, security before transport, so a link with faults in
  // both reports the security one.
  if (auto done = apply_security_options(query, "trojan", entry); !done) return std::unexpected(done.error());
  if (auto done = apply_uri_transport(query, entry); !done) return std::unexpected(done.error());
  return entry;
}

// The user part is the UUID, checked after decoding, and no password may follow it. "encryption"
// may be absent, empty or "none" and is not written to the entry.
[[nodiscard]] LinkResult<> finish_vless(const url::Url& url, const QueryMap& query, ProxyEntry entry) {
  auto uuid = percent_decode(url.username());
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  if (!is_valid_uuid(*uuid) || !url.password().empty()) return share_refusal(texts::invalid_vless_uuid());
  const std::string_view encryption = param_or_empty(query, "encryption");
  if (!encryption.empty() && encryption != "none") return share_refusal(texts::vless_encryption());
  entry.set("uuid", std::move(*uuid));
  if (auto done = apply_security_options(query, "vless", entry); !done) return std::unexpected(done.error());
  if (auto done = apply_uri_transport(query, entry); !done) return std::unexpected(done.error());
  return entry;
}

// Completes hy2 and hysteria2 links. Empty "sni", "insecure" and "obfs" values are treated like
// absent ones.
[[nodiscard]] LinkResult<> finish_hy2(const url::Url& url, const QueryMap& query, ProxyEntry entry) {
  auto password = percent_decode(url.username());
  if (!password) return std::unexpected(std::move(password.error()));
  // The password may itself contain a colon, at which the URL parser has split it, so the halves
  // are joined again: "user:pass@h" gives the password "user:pass". Each half is decoded on its
  // own before joining.
  if (!url.password().empty()) {
    auto second = percent_decode(url.password());
    if (!second) return std::unexpected(std::move(second.error()));
    *password = fmt::format("{}:{}", *password, *second);
  }
  if (password->empty()) return share_refusal(texts::hy2_missing_password());
  // Replaces the scheme text stored by parse_uri_link, so links written with "hy2" and "hysteria2"
  // give the same type.
  entry.set("type", "hysteria2");
  entry.set("password", std::move(*password));
  if (const std::string_view sni = param_or_empty(query, "sni"); !sni.empty()) {
    entry.set("sni", sni);
    entry.set("servername", sni);
  }
  if (const std::string_view insecure = param_or_empty(query, "insecure"); !insecure.empty()) {
    const auto flag = parse_flag(insecure);
    if (!flag) return share_refusal(texts::invalid_cert_verification());
    entry.set("skip-cert-verify", *flag);
  }
  const std::string_view obfs = param_or_empty(query, "obfs");
  const std::string_view obfs_password = param_or_empty(query, "obfs-password");
  if (!obfs.empty()) {
    if (obfs != "salamander") return share_refusal(texts::unsupported_hy2_obfs());
    if (obfs_password.empty()) return share_refusal(texts::hy2_missing_obfs_password());
    entry.set("obfs", "salamander");
    entry.set("obfs-password", obfs_password);
  } else if (!obfs_password.empty()) {
    return share_refusal(texts::hy2_obfs_password_without_obfs());
  }
  // query_param is used instead of param_or_empty so that "pinSHA256=" with no value is refused as
  // well.
  if (query_param(query, "pinSHA256")) return share_refusal(texts::hy2_pin_sha256());
  return entry;
}

// Accepts "uuid:password" with a raw colon, which the URL parser has split, or with an escaped
// one, which is split here after decoding.
[[nodiscard]] LinkResult<> finish_tuic(const url::Url& url, const QueryMap& query, ProxyEntry entry) {
  std::string uuid;
  std::string password;
  auto user = percent_decode(url.username());
  if (!user) return std::unexpected(std::move(user.error()));
  if (!url.password().empty()) {
    auto second = percent_decode(url.password());
    if (!second) return std::unexpected(std::move(second.error()));
    uuid = std::move(*user);
    password = std::move(*second);
  } else {
    // A valid UUID has no colon, so the first one ends it and later ones belong to the password:
    // "<uuid>%3Aa:b" aside, a fully escaped "a:b" password stays whole.
    const std::size_t colon = user->find(':');
    if (colon == std::string::npos) return share_refusal(texts::tuic_missing_password());
    uuid = user->substr(0, colon);
    password = user->substr(colon + 1);
  }
  if (!is_valid_uuid(uuid)) return share_refusal(texts::invalid_tuic_uuid());
  // Reached with an empty password when an escaped colon has nothing after it; a user part with no
  // colon at all was refused above.
  if (password.empty()) return share_refusal(texts::tuic_empty_password());
  entry.set("uuid", std::move(uuid));
  entry.set("password", std::move(password));

  if (const std::string_view sni = param_or_empty(query, "sni"); !sni.empty()) {
    entry.set("sni", sni);
    entry.set("servername", sni);
  }
  if (const std::string_view cc = param_or_empty(query, "congestion_control"); !cc.empty()) {
    if (cc != "cubic" && cc != "bbr") return share_refusal(texts::tuic_congestion_control());
    entry.set("congestion-controller", cc);
  }
  if (const std::string_view mode = param_or_empty(query, "udp_relay_mode"); !mode.empty()) {
    if (mode != "native" && mode != "quic") return share_refusal(texts::tuic_udp_relay_mode());
    entry.set("udp-relay-mode", mode);
  }
  // Splits at commas, trims each item and drops empty ones: "h3, ,spdy" gives h3 and spdy. A value
  // with nothing but commas and blanks leaves no item and is refused.
  if (std::string_view alpn = param_or_empty(query, "alpn"); !alpn.empty()) {
    yaml::Value items = yaml::Value::sequence();
    while (true) {
      const std::size_t comma = alpn.find(',');
      const std::string_view item = text::trim(alpn.substr(0, comma));
      if (!item.empty()) items.push_back(item);
      // Must come before remove_prefix: npos + 1 wraps to 0, so the text would never shrink and
      // the loop would not end.
      if (comma == std::string_view::npos) break;
      alpn.remove_prefix(comma + 1);
    }
    if (items.size() == 0) return share_refusal(texts::tuic_empty_alpn());
    entry.set("alpn", std::move(items));
  }

  // Three spellings of one switch: each given one must be valid, and they must agree.
  std::optional<bool> skip;
  // A conflict is only noted in the loop, so an invalid value in a later alias is reported first:
  // 1, 0 and "x" give the invalid-value refusal, 1, 0 and "1" the conflict. Unlike in finish_hy2,
  // an alias present with an empty value is invalid.
  bool conflict = false;
  for (std::string_view alias : {"insecure", "allow_insecure", "allowInsecure"}) {
    const auto value = query_param(query, alias);
    if (!value) continue;
    const auto flag = parse_flag(*value);
    if (!flag) return share_refusal(texts::invalid_cert_verification());
    if (skip && *skip != *flag) conflict = true;
    skip = flag;
  }
  if (conflict) return share_refusal(texts::conflicting_cert_aliases());
  // With no alias given the key stays unset instead of becoming false.
  if (skip) entry.set("skip-cert-verify", *skip);
  return entry;
}

// The server of a link as the URL parser reads it: host (IPv6 without brackets) and port.
struct Server {
  std::string host;
  std::uint16_t port = 0;
};

// Shared by the URL links and the legacy ss form, so that both apply the same host and port rules.
// Only hy2 and hysteria2 have a default port, 443; other schemes must name one.
[[nodiscard]] LinkResult<Server> server_of(const url::Url& url, std::string_view scheme) {
  const auto& host = url.host_record();
  if (!host || host->text.empty()) return share_refusal(texts::missing_server());
  // A view into the host record, which is why the result below takes its own copy of the text.
  std::string_view server = host->text;
  while (!server.empty() && server.front() == '[') server.remove_prefix(1);
  while (!server.empty() && server.back() == ']') server.remove_suffix(1);
  // 0 means that no usable port is known.
  std::uint16_t port = 0;
  if (url.port_number()) {
    port = *url.port_number();
  } else if (scheme == "hy2" || scheme == "hysteria2") {
    port = 443;
  }
  if (port == 0) return share_refusal(texts::invalid_port());
  return Server{std::string(server), port};
}

// The legacy ss form: everything between "://" and the fragment is the Base64 of
// "cipher:password@host:port". The decoded text is read as it stands: the password may hold any
// character, "@" included (the last "@" ends it), and nothing in it is percent-decoded.
[[nodiscard]] LinkResult<> parse_legacy_ss(std::string_view body, std::string_view fragment) {
  auto decoded = decode_base64_subscription(body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // For "aes-128-gcm:a@b@host:1234" the credentials are "aes-128-gcm:a@b" and the address is
  // "host:1234".
  const std::size_t at = decoded->rfind('@');
  if (at == std::string::npos) return share_refusal(texts::invalid_uri());
  const std::string_view credentials = std::string_view(*decoded).substr(0, at);
  const std::string_view address = std::string_view(*decoded).substr(at + 1);
  // Tested before the URL parser runs, so an empty host is reported as a missing server and not as
  // an invalid URI.
  if (address.empty() || address.front() == ':') return share_refusal(texts::missing_server());
  // The address alone goes through the URL parser, so that host and port follow the rules of every
  // other link; characters that would end the authority there are no part of an address.
  if (address.find_first_of("/?#\\") != std::string_view::npos) return share_refusal(texts::invalid_uri());
  auto url = url::Url::parse(fmt::format("ss://{}", address));
  if (!url) return share_refusal(texts::invalid_uri());
  auto server = server_of(*url, "ss");
  if (!server) return std::unexpected(std::move(server.error()));

  // The name is the decoded fragment even when empty; there is no fallback to the scheme as in
  // parse_uri_link.
  auto name = percent_decode(fragment);
  if (!name) return std::unexpected(std::move(name.error()));
  const std::size_t colon = credentials.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == credentials.size()) {
    return share_refusal(texts::ss_missing_credentials());
  }
  ProxyEntry entry = yaml::Value::mapping();
  entry.set("name", std::move(*name));
  entry.set("type", "ss");
  entry.set("server", server->host);
  entry.set("port", server->port);
  entry.set("cipher", credentials.substr(0, colon));
  entry.set("password", credentials.substr(colon + 1));
  return entry;
}

// Handles every scheme except vmess. The order of the checks decides which fault is reported:
// server and port, path, query, name, then the rules of the scheme.
[[nodiscard]] LinkResult<> parse_uri_link(std::string_view line, std::string_view scheme) {
  if (scheme == "ss") {
    // Skips the scheme and the three characters of "://".
    const std::string_view rest = line.substr(scheme.size() + 3);
    const std::size_t hash = rest.find('#');
    // "@" is searched only before the "#", so one in the link's name does not make a legacy link
    // look like the URL form.
    const std::string_view body = rest.substr(0, hash);
    if (body.find('@') == std::string_view::npos) {
      // The legacy form has no fragment of its own: an absent "#" gives an empty name.
      return parse_legacy_ss(body, hash == std::string_view::npos ? std::string_view{} : rest.substr(hash + 1));
    }
  }

  auto url = url::Url::parse(line);
  if (!url) return share_refusal(texts::invalid_uri());
  auto server = server_of(*url, scheme);
  if (!server) return std::unexpected(std::move(server.error()));

  // A lone "/" after the address is tolerated; a longer path is refused.
  if (const std::string path = url->pathname(); !path.empty() && path != "/") return share_refusal(texts::uri_path());

  auto query = read_query(url->query().value_or(std::string{}), scheme);
  if (!query) return std::unexpected(std::move(query.error()));

  // The scheme serves as the name of a link without a fragment.
  std::string name(scheme);
  if (url->fragment()) {
    auto decoded = percent_decode(*url->fragment());
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    name = std::move(*decoded);
  }

  // These four keys are common to the URL schemes; the finish functions add the rest.
  ProxyEntry entry = yaml::Value::mapping();
  entry.set("name", std::move(name));
  entry.set("type", scheme);
  entry.set("server", server->host);
  entry.set("port", server->port);

  if (scheme == "ss") return finish_ss(*url, *query, std::move(entry));
  if (scheme == "trojan") return finish_trojan(*url, *query, std::move(entry));
  if (scheme == "vless") return finish_vless(*url, *query, std::move(entry));
  if (scheme == "tuic") return finish_tuic(*url, *query, std::move(entry));
  return finish_hy2(*url, *query, std::move(entry));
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
  // The JSON parser stores negative integers as signed, so -1 ends up here and gives nothing.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  if (v.is_string()) return text::parse_plus_decimal(v.get_ref<const std::string&>(), UINT64_MAX);
  // Fractions such as 443.0 land here too, as do null, booleans, arrays and objects.
  return std::nullopt;
}

[[nodiscard]] LinkResult<> parse_vmess_link(std::string_view rest) {
  const std::string_view payload = rest.substr(0, rest.find('#'));
  auto decoded = decode_base64_subscription(payload);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // With exceptions off, malformed JSON yields a discarded value, which the next line turns into a
  // refusal.
  const nlohmann::json object = nlohmann::json::parse(*decoded, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) return share_refusal(texts::vmess_not_json());
  if (!object.is_object()) return share_refusal(texts::vmess_not_object());
  for (const auto& [key, value] : object.items()) {
    if (!contains(kVmessKeys, key)) return share_refusal(texts::vmess_extension_fields());
  }
  for (std::string_view key : kVmessTextKeys) {
    const auto it = object.find(key);
    if (it != object.end() && !it->is_string()) return share_refusal(texts::vmess_text_field_type());
  }
  // Gives nothing both for an absent key and for a value that is not a string, so a numeric "id"
  // or "add" is refused as missing.
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto missing_field = [](std::string_view field) { return share_refusal(texts::vmess_missing_field(field)); };

  const auto id = text_of("id");
  if (!id || id->empty()) return missing_field("id");
  if (!is_valid_uuid(*id)) return share_refusal(texts::invalid_vmess_uuid());

  // Stays empty if the key is absent or unreadable, so the check below covers those cases and the
  // range 1 to 65535 together. The number 443 and the texts "443" and "+443" are all accepted.
  std::optional<std::uint64_t> port;
  if (const auto it = object.find("port"); it != object.end()) port = vmess_unsigned(*it);
  if (!port || *port < 1 || *port > 65535) return share_refusal(texts::invalid_vmess_port());

  // Only an absent, empty or "none" header type is supported.
  if (const auto header = text_of("type"); header && !header->empty() && *header != "none") {
    return share_refusal(texts::vmess_header_type());
  }

  // An absent "aid" means 0; one that is present but unreadable is refused, not defaulted.
  std::uint64_t alter_id = 0;
  if (const auto it = object.find("aid"); it != object.end()) {
    const auto aid = vmess_unsigned(*it);
    if (!aid) return share_refusal(texts::invalid_vmess_alter_id());
    alter_id = *aid;
  }

  // Absent, empty and "none" mean no TLS, "tls" turns it on, and any other mode is refused.
  bool tls = false;
  if (const auto mode = text_of("tls"); mode && !mode->empty() && *mode != "none") {
    if (*mode != "tls") return share_refusal(texts::vmess_tls_mode());
    tls = true;
  }

  const auto server = text_of("add");
  if (!server || server->empty()) return missing_field("add");

  ProxyEntry entry = yaml::Value::mapping();
  // The fallback applies only when "ps" is absent; an empty "ps" gives an empty name. The cipher
  // from "scy" below works the same way.
  entry.set("name", text_of("ps").value_or("VMess"));
  entry.set("type", "vmess");
  entry.set("server", *server);
  entry.set("port", *port);
  entry.set("uuid", *id);
  entry.set("alterId", alter_id);
  entry.set("cipher", text_of("scy").value_or("auto"));
  entry.set("tls", tls);

  // Pairs of JSON key and entry key. An absent flag leaves its entry key unset; one that cannot be
  // read refuses the link.
  for (auto [json_key, entry_key] : {std::pair<std::string_view, std::string_view>{"allowInsecure", "skip-cert-verify"},
                                     std::pair<std::string_view, std::string_view>{"udp", "udp"}}) {
    const auto it = object.find(json_key);
    if (it == object.end()) continue;
    const auto flag = vmess_flag(*it);
    if (!flag) return share_refusal(texts::vmess_flag_type());
    entry.set(entry_key, *flag);
  }

  if (const auto sni = text_of("sni"); sni && !sni->empty()) entry.set("servername", *sni);

  const std::string net = text_of("net").value_or("tcp");
  // The temporary path and host strings live until the call returns, which is long enough for the
  // views passed in.
  if (auto done = apply_vmess_transport(net, text_of("path").value_or(""), text_of("host").value_or(""), entry);
      !done) {
    return std::unexpected(done.error());
  }
  return entry;
}

using text::is_hex_digit;

}  // namespace

[[nodiscard]] std::expected<ProxyEntry, CoreError> parse_share_link(std::string_view line) {
  const std::size_t sep = line.find("://");
  if (sep == std::string_view::npos) return share_refusal(texts::not_a_share_link());
  const std::string_view scheme = line.substr(0, sep);
  // The lambda gathers the results of all routes in one place, so that the sort below applies to
  // each accepted entry.
  LinkResult<> entry = [&]() -> LinkResult<> {
    if (scheme == "vmess") return parse_vmess_link(line.substr(sep + 3));
    if (scheme == "ss" || scheme == "trojan" || scheme == "vless" || scheme == "hy2" || scheme == "hysteria2" ||
        scheme == "tuic") {
      return parse_uri_link(line, scheme);
    }
    return share_refusal(texts::unsupported_scheme());
  }();
  // Makes the key order independent of the order in which the routes set their keys.
  if (entry) entry->sort_keys();
  return entry;
}

// Wraps the text library's decoder and turns its two error kinds into share-link refusals. The
// parameter "text" does not hide the namespace, because only namespaces and types are considered
// before "::".
[[nodiscard]] std::expected<std::string, CoreError> percent_decode(std::string_view text) {
  auto decoded = text::percent_decode(text);
  if (decoded) return std::move(*decoded);
  switch (decoded.error()) {
    case text::PercentDecodeError::not_utf8: return share_refusal(texts::invalid_utf8_escape());
    // Leaves the switch for the general refusal below, which also covers the end of the function.
    case text::PercentDecodeError::invalid_escape: break;
  }
  return share_refusal(texts::invalid_url_escape());
}

// Accepts 32 hex digits without dashes or the 36-character form with them. The text is only
// checked, not normalized, so the entry keeps the spelling of the link.
bool is_valid_uuid(std::string_view text) {
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), is_hex_digit);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Indexes of the dashes in the 8-4-4-4-12 grouping: 8, then 8+1+4 = 13, 18 and 23. Every other
    // place must hold a hex digit.
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

// Tells an absent parameter (nothing) from an empty one (an empty view). The view points into the
// map, so the map must outlive it.
std::optional<std::string_view> query_param(const QueryMap& query, std::string_view name) {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Use this where absent and empty mean the same, and query_param where the difference matters. The
// lifetime rule of query_param holds here too.
std::string_view param_or_empty(const QueryMap& query, std::string_view name) {
  return query_param(query, name).value_or(std::string_view{});
}

// Looks only at the names, so a parameter with an empty value counts as present.
bool any_query_param_present(const QueryMap& query, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return query.contains(n); });
}

}  // namespace velmoran::core::share_links
