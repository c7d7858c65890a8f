#include "core/singbox_convert/proxies.h"

#include <array>
#include <initializer_list>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "core/singbox_convert/transport_tls.h"
#include "core/singbox_convert/texts.h"
#include "core/text/unicode.h"

namespace velmoran::core::singbox {

namespace {

enum class TlsMode { Off, On };

// Whether an undeclared key carries a setting: true, any number, a non-empty string, list or
// mapping. `encryption: none` says "no encryption" and carries nothing.
bool is_set(const ClashProxy& node, std::string_view key) {
  const Json* v = node.find_extra(key);
  if (!v) return false;
  switch (v->type()) {
    case Json::value_t::boolean: return v->get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return true;
    case Json::value_t::string: {
      const auto& s = v->get_ref<const std::string&>();
      return !s.empty() && !(key == "encryption" && s == "none");
    }
    case Json::value_t::array:
    case Json::value_t::object: return !v->empty();
    default: return false;
  }
}

// Keys without a sing-box equivalent, by node type, in test order.
constexpr std::string_view kSsKeys[] = {"plugin", "plugin-opts", "client-fingerprint"};
constexpr std::string_view kVmessKeys[] = {"global-padding", "authenticated-length", "encryption"};
constexpr std::string_view kVlessKeys[] = {"flow", "encryption"};
constexpr std::string_view kTrojanKeys[] = {"ss-opts", "grpc-opts", "encryption", "flow"};
constexpr std::string_view kHysteria2Keys[] = {"obfs", "obfs-password", "ports",    "hop-interval",
                                               "cwnd", "udp-mtu",       "sni-guard"};
constexpr std::string_view kTuicKeys[] = {
    "token", "ip", "disable-sni", "fast-open", "max-open-streams", "max-udp-relay-packet-size", "request-timeout"};
constexpr std::string_view kHttpKeys[] = {"headers"};

std::span<const std::string_view> type_keys(std::string_view type) {
  if (type == "ss") return kSsKeys;
  if (type == "vmess") return kVmessKeys;
  if (type == "vless") return kVlessKeys;
  if (type == "trojan") return kTrojanKeys;
  if (type == "hysteria2") return kHysteria2Keys;
  if (type == "tuic") return kTuicKeys;
  if (type == "http") return kHttpKeys;
  return {};
}

constexpr std::array<std::string_view, 13> kTlsOnKeys = {
    "name-cert-verify", "fingerprint",        "certificate", "private-key",     "ca",
    "ca-str",           "client-fingerprint", "ech-opts",    "shadow-tls-opts", "restls-opts",
    "jls-opts",         "tlsmirror-opts",     "reality-opts"};
constexpr std::array<std::string_view, 4> kTlsOffKeys = {"client-fingerprint", "fingerprint", "ech-opts",
                                                         "reality-opts"};

// The TLS mode of the node, or the refused field "tls".
[[nodiscard]] std::expected<TlsMode, std::string_view> tls_mode(const ClashProxy& node) {
  const std::string& t = node.type;
  if (t == "ss" || t == "socks5") {
    if (node.tls == true) return std::unexpected("tls");
    return TlsMode::Off;
  }
  if (t == "trojan" || t == "hysteria2" || t == "tuic") {
    if (node.tls == false) return std::unexpected("tls");
    return TlsMode::On;
  }
  if (t == "vmess" || t == "vless" || t == "http") return node.tls == true ? TlsMode::On : TlsMode::Off;
  return TlsMode::Off;
}

// A multiplexer that is switched off, or not given at all.
bool smux_off(const Json* smux) {
  if (!smux || smux->is_null()) return true;
  if (smux->is_boolean()) return !smux->get<bool>();
  if (!smux->is_object()) return false;
  if (smux->empty()) return true;
  auto enabled = smux->find("enabled");
  return enabled != smux->end() && enabled->is_boolean() && !enabled->get<bool>();
}

// A credential that was given and is not empty.
bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

bool is_aead_method(std::string_view m) {
  return m == "chacha20-ietf-poly1305" || m == "aes-128-gcm" || m == "aes-256-gcm";
}

// The value of a tuic option that must be one of a few texts: nothing when absent or null.
[[nodiscard]] std::expected<std::optional<std::string>, std::string_view> one_of(
    const ClashProxy& node, std::string_view key, std::initializer_list<std::string_view> allowed) {
  const Json* v = node.find_extra(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) {
    for (auto a : allowed)
      if (v->get_ref<const std::string&>() == a) return std::string(a);
  }
  return std::unexpected(key);
}

// The tuic-only keys of the outbound.
[[nodiscard]] std::expected<void, std::string_view> add_tuic(const ClashProxy& node, yaml::Value& out) {
  if (!node.uuid || node.uuid->empty()) return std::unexpected("uuid");
  put(out, "uuid", *node.uuid);
  if (node.password && !node.password->empty()) put(out, "password", *node.password);

  auto congestion = one_of(node, "congestion-controller", {"new_reno", "cubic", "bbr"});
  if (!congestion) return std::unexpected(congestion.error());
  if (*congestion) put(out, "congestion_control", **congestion);

  auto relay = one_of(node, "udp-relay-mode", {"quic", "native"});
  if (!relay) return std::unexpected(relay.error());
  if (*relay) put(out, "udp_relay_mode", **relay);

  if (const Json* v = node.find_extra("reduce-rtt"); v && !v->is_null()) {
    if (!v->is_boolean()) return std::unexpected("reduce-rtt");
    if (v->get<bool>()) put(out, "zero_rtt_handshake", true);
  }
  if (const Json* v = node.find_extra("heartbeat-interval"); v && !v->is_null()) {
    auto n = json_uint(*v);
    if (!n || *n == 0) return std::unexpected("heartbeat-interval");
    put(out, "heartbeat", fmt::format("{}ms", *n));
  }
  return {};
}

// The shadowsocks-only keys of the outbound.
[[nodiscard]] std::expected<void, std::string_view> add_shadowsocks(const ClashProxy& node, yaml::Value& out) {
  // No guess at a method or a password: the server decides both.
  if (!node.cipher || node.cipher->empty()) return std::unexpected("cipher");
  if (!node.password || node.password->empty()) return std::unexpected("password");
  const std::string& method = *node.cipher;
  put(out, "method", method);
  put(out, "password", *node.password);
  const Json* uot = node.find_extra("udp-over-tcp");
  std::optional<bool> udp_over_tcp;
  if (uot && !uot->is_null()) {
    if (!uot->is_boolean()) return std::unexpected("udp-over-tcp");
    udp_over_tcp = uot->get<bool>();
  }
  if (is_aead_method(method))
    put(out, "udp_over_tcp", udp_over_tcp.value_or(false));
  else if (udp_over_tcp == true)
    return std::unexpected("udp-over-tcp");
  return {};
}

}  // namespace

ConvertError refuse_node_field(const ClashProxy& node, Message field) {
  return ConvertError::parse(texts::node_field(node.name, node.type, std::move(field)));
}

[[nodiscard]] std::expected<std::optional<std::uint64_t>, ConvertError> parse_bandwidth_mbps(const ClashProxy& node,
                                                                                             std::string_view key) {
  const Json* v = node.find_extra(key);
  if (!v || v->is_null()) return std::nullopt;
  std::optional<std::uint64_t> mbps;
  if (v->is_number_integer()) {
    mbps = json_uint(*v);
  } else if (v->is_string()) {
    const std::string_view trimmed = text::trim(v->get_ref<const std::string&>());
    const std::string lower = ascii_lower(trimmed);
    std::string_view number = trimmed;
    std::uint64_t factor = 1;
    for (auto [suffix, f] : {std::pair{std::string_view("mbps"), 1}, {"m", 1}, {"gbps", 1000}, {"g", 1000}}) {
      if (lower.ends_with(suffix)) {
        number = trimmed.substr(0, trimmed.size() - suffix.size());
        factor = static_cast<std::uint64_t>(f);
        break;
      }
    }
    if (auto n = parse_plain_u64(text::trim(number))) {
      if (*n <= std::numeric_limits<std::uint64_t>::max() / factor) mbps = *n * factor;
    }
  }
  if (!mbps || *mbps == 0) return std::unexpected(refuse_node_field(node, Message::verbatim(std::string(key))));
  return mbps;
}

[[nodiscard]] std::expected<yaml::Value, ConvertError> convert_clash_proxy(ClashProxy&& node) {
  auto refuse = [&](std::string_view field) {
    return std::unexpected(refuse_node_field(node, Message::verbatim(std::string(field))));
  };

  // Transport.
  auto transport = build_ws_transport(node);
  if (!transport) return std::unexpected(refuse_node_field(node, std::move(transport.error())));

  // TLS mode.
  auto mode = tls_mode(node);
  if (!mode) return refuse(mode.error());
  const bool tls_on = *mode == TlsMode::On;

  // 3, 4. Chained dialing and multiplexing have no equivalent.
  if (is_set(node, "dialer-proxy")) return refuse("dialer-proxy");
  if (!smux_off(node.find_extra("smux"))) return refuse("smux");

  // Fields of the type, then of the TLS mode.
  for (auto key : type_keys(node.type))
    if (is_set(node, key)) return refuse(key);
  if (tls_on) {
    for (auto key : kTlsOnKeys)
      if (is_set(node, key)) return refuse(key);
  } else {
    for (auto key : kTlsOffKeys)
      if (is_set(node, key)) return refuse(key);
  }

  // Shadowsocks UDP over TCP speaks version 2 only.
  if (node.type == "ss") {
    const Json* v = node.find_extra("udp-over-tcp-version");
    if (v && !v->is_null() && !(json_int(*v) == 2)) return refuse("udp-over-tcp-version");
  }

  // ALPN and TLS options.
  auto alpn = check_alpn(node, tls_on);
  if (!alpn) return refuse(alpn.error());
  std::optional<yaml::Value> tls;
  if (tls_on) tls = build_tls_options(node, *transport, *alpn);

  // 8, 9. The outbound by type. The node's texts move into it once nothing refuses them any more:
  // the name last, as every refusal names the node.
  yaml::Value out = json_object(10);  // room for the members of nearly every outbound
  put(out, "server", std::move(node.server));
  put(out, "server_port", node.port);
  const std::string& t = node.type;
  if (t == "ss") {
    put(out, "type", "shadowsocks");
    if (auto r = add_shadowsocks(node, out); !r) return refuse(r.error());
  } else if (t == "vmess") {
    put(out, "type", "vmess");
    if (!present(node.uuid)) return refuse("uuid");
    put(out, "uuid", std::move(*node.uuid));
    put(out, "security", std::move(node.cipher).value_or("auto"));
    put(out, "alter_id", node.alterId ? *node.alterId : node.alter_id.value_or(0));
  } else if (t == "vless") {
    put(out, "type", "vless");
    if (!present(node.uuid)) return refuse("uuid");
    put(out, "uuid", std::move(*node.uuid));
  } else if (t == "trojan") {
    put(out, "type", "trojan");
    if (!present(node.password)) return refuse("password");
    put(out, "password", *node.password);
  } else if (t == "hysteria2") {
    put(out, "type", "hysteria2");
    if (!present(node.password)) return refuse("password");
    put(out, "password", *node.password);
    for (auto [key, target] : {std::pair{"up", "up_mbps"}, {"down", "down_mbps"}}) {
      auto mbps = parse_bandwidth_mbps(node, key);
      if (!mbps) return std::unexpected(std::move(mbps.error()));
      if (*mbps) put(out, target, **mbps);
    }
  } else if (t == "tuic") {
    put(out, "type", "tuic");
    if (auto r = add_tuic(node, out); !r) return refuse(r.error());
  } else if (t == "socks5" || t == "http") {
    put(out, "type", t == "socks5" ? "socks" : "http");
    if (t == "socks5") put(out, "version", "5");
    if (node.username) put(out, "username", *node.username);
    if (node.password) put(out, "password", *node.password);
  } else {
    return std::unexpected(ConvertError::unsupported_proxy_type(Message::verbatim(node.type)));
  }
  if (*transport) put(out, "transport", std::move(**transport));
  if (tls) put(out, "tls", std::move(*tls));

  // A node without UDP stays without it.
  if (node.udp == false && t != "http") put(out, "network", "tcp");
  put(out, "tag", std::move(node.name));
  return out;
}

}  // namespace velmoran::core::singbox
