// test-label: singbox
// Node conversion: what each accepted node becomes, and the field that refuses each other node.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/singbox_convert/test_support.h"

namespace velmoran::core::singbox {
namespace {

using testing::compact;
using testing::document;

struct NodeCase {
  const char* what;
  const char* node;      // one entry of `proxies`, flow style
  const char* outbound;  // the first outbound, compact, keys in byte order
};

TEST(ProxyConversion, AcceptedNodes) {
  const NodeCase cases[] = {
      {"ss with an AEAD cipher: udp_over_tcp off by default",
       "{name: a, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: p}",
       R"({"method":"aes-128-gcm","password":"p","server":"s.example","server_port":8388,"tag":"a","type":"shadowsocks","udp_over_tcp":false})"},
      {"ss with an AEAD cipher carries udp-over-tcp; version 2, empty plugin, null tls pass",
       "{name: a, type: ss, server: s, port: 1, cipher: chacha20-ietf-poly1305, password: p, udp-over-tcp: true, "
       "udp-over-tcp-version: 2, plugin: '', tls: null}",
       R"({"method":"chacha20-ietf-poly1305","password":"p","server":"s","server_port":1,"tag":"a","type":"shadowsocks","udp_over_tcp":true})"},
      {"ss with another method has no udp_over_tcp key",
       "{name: a, type: ss, server: s, port: 1, cipher: aes-256-cfb, password: p, udp-over-tcp: false}",
       R"({"method":"aes-256-cfb","password":"p","server":"s","server_port":1,"tag":"a","type":"shadowsocks"})"},
      {"vmess: alterId wins over alter_id, security auto, udp false gives tcp",
       "{name: v, type: vmess, server: s, port: 443, uuid: u, alterId: 2, alter_id: 5, udp: false}",
       R"({"alter_id":2,"network":"tcp","security":"auto","server":"s","server_port":443,"tag":"v","type":"vmess","uuid":"u"})"},
      {"vmess with alter_id only and a cipher",
       "{name: v, type: vmess, server: s, port: 1, uuid: u, alter_id: 5, cipher: aes-128-gcm}",
       R"({"alter_id":5,"security":"aes-128-gcm","server":"s","server_port":1,"tag":"v","type":"vmess","uuid":"u"})"},
      {"vmess over ws without ws-opts: path / and Host from the server; servername before sni",
       "{name: v, type: vmess, server: s, port: 1, uuid: u, tls: true, network: ws, servername: a, sni: b}",
       R"({"alter_id":0,"security":"auto","server":"s","server_port":1,"tag":"v","tls":{"enabled":true,"insecure":false,"server_name":"a"},"transport":{"headers":{"Host":"s"},"path":"/","type":"ws"},"type":"vmess","uuid":"u"})"},
      {"vmess ws headers: Host in any case, other names lowered; early data off passes",
       "{name: v, type: vmess, server: s, port: 1, uuid: u, network: ws, ws-opts: {path: /ray, headers: {HOST: front, "
       "X-Id: A}, "
       "max-early-data: 0, early-data-header-name: '', v2ray-http-upgrade: false, v2ray-http-upgrade-fast-open: "
       "false}}",
       R"({"alter_id":0,"security":"auto","server":"s","server_port":1,"tag":"v","transport":{"headers":{"Host":"front","x-id":"A"},"path":"/ray","type":"ws"},"type":"vmess","uuid":"u"})"},
      {"vless TLS over ws without a server name takes the Host header; smux off, flow empty, encryption none",
       "{name: l, type: vless, server: s, port: 1, uuid: u, tls: true, network: ws, ws-opts: {path: ray, headers: "
       "{Host: cdn}}, "
       "smux: {enabled: false, protocol: h2mux}, flow: '', encryption: none, skip-cert-verify: true}",
       R"({"server":"s","server_port":1,"tag":"l","tls":{"enabled":true,"insecure":true,"server_name":"cdn"},"transport":{"headers":{"Host":"cdn"},"path":"ray","type":"ws"},"type":"vless","uuid":"u"})"},
      {"vless ws: an empty Host is dropped for the server, an empty path leaves /",
       "{name: l, type: vless, server: s, port: 1, uuid: u, network: ws, ws-opts: {path: '', headers: {Host: ''}}}",
       R"({"server":"s","server_port":1,"tag":"l","transport":{"headers":{"Host":"s"},"path":"/","type":"ws"},"type":"vless","uuid":"u"})"},
      {"vless ws path /a:b",
       "{name: l, type: vless, server: s, port: 1, uuid: u, network: ws, ws-opts: {path: '/a:b'}}",
       R"({"server":"s","server_port":1,"tag":"l","transport":{"headers":{"Host":"s"},"path":"/a:b","type":"ws"},"type":"vless","uuid":"u"})"},
      {"ws header keys read as JSON keys: 1 and '1' are one header, the later value kept",
       "{name: l, type: vless, server: s, port: 1, uuid: u, network: ws, ws-opts: {headers: {1: a, '1': b}}}",
       R"({"server":"s","server_port":1,"tag":"l","transport":{"headers":{"1":"b","Host":"s"},"path":"/","type":"ws"},"type":"vless","uuid":"u"})"},
      {"ws headers given as a tagged text: one header named by the tag",
       "{name: l, type: vless, server: s, port: 1, uuid: u, network: ws, ws-opts: {headers: !x-tag v}}",
       R"({"server":"s","server_port":1,"tag":"l","transport":{"headers":{"!x-tag":"v","Host":"s"},"path":"/","type":"ws"},"type":"vless","uuid":"u"})"},
      {"tcp network adds no transport and ws-opts is not read",
       "{name: l, type: vless, server: s, port: 1, uuid: u, network: tcp, ws-opts: {junk: 1}}",
       R"({"server":"s","server_port":1,"tag":"l","type":"vless","uuid":"u"})"},
      {"trojan: TLS without tls key, sni before servername, alpn list kept",
       "{name: t, type: trojan, server: s, port: 443, password: p, sni: b, servername: a, alpn: [h2, http/1.1], "
       "encryption: none}",
       R"({"password":"p","server":"s","server_port":443,"tag":"t","tls":{"alpn":["h2","http/1.1"],"enabled":true,"insecure":false,"server_name":"b"},"type":"trojan"})"},
      {"trojan without server name gets the server; empty alpn adds nothing; unknown keys are ignored",
       "{name: t, type: trojan, server: s, port: 443, password: p, alpn: [], x-note: 1}",
       R"({"password":"p","server":"s","server_port":443,"tag":"t","tls":{"enabled":true,"insecure":false,"server_name":"s"},"type":"trojan"})"},
      {"hysteria2 bandwidths in text form",
       "{name: h, type: hysteria2, server: s, port: 1, password: p, up: 100 Mbps, down: 1g}",
       R"({"down_mbps":1000,"password":"p","server":"s","server_port":1,"tag":"h","tls":{"enabled":true,"insecure":false,"server_name":"s"},"type":"hysteria2","up_mbps":100})"},
      {"hysteria2 bandwidths as a number and with short suffixes",
       "{name: h, type: hysteria2, server: s, port: 1, password: p, up: 100, down: ' +2 GBPS '}",
       R"({"down_mbps":2000,"password":"p","server":"s","server_port":1,"tag":"h","tls":{"enabled":true,"insecure":false,"server_name":"s"},"type":"hysteria2","up_mbps":100})"},
      {"hysteria2 with 100m up and no down",
       "{name: h, type: hysteria2, server: s, port: 1, password: p, up: 100m, down: null}",
       R"({"password":"p","server":"s","server_port":1,"tag":"h","tls":{"enabled":true,"insecure":false,"server_name":"s"},"type":"hysteria2","up_mbps":100})"},
      {"tuic with every option",
       "{name: q, type: tuic, server: s, port: 1, uuid: u, password: p, congestion-controller: bbr, udp-relay-mode: "
       "native, "
       "reduce-rtt: true, heartbeat-interval: 10000}",
       R"({"congestion_control":"bbr","heartbeat":"10000ms","password":"p","server":"s","server_port":1,"tag":"q","tls":{"enabled":true,"insecure":false,"server_name":"s"},"type":"tuic","udp_relay_mode":"native","uuid":"u","zero_rtt_handshake":true})"},
      {"tuic with an empty password and reduce-rtt false writes neither",
       "{name: q, type: tuic, server: s, port: 1, uuid: u, password: '', reduce-rtt: false, congestion-controller: "
       "null}",
       R"({"server":"s","server_port":1,"tag":"q","tls":{"enabled":true,"insecure":false,"server_name":"s"},"type":"tuic","uuid":"u"})"},
      {"socks5: an empty username present is written, an absent password is not; udp false gives tcp",
       "{name: k, type: socks5, server: s, port: 1080, username: '', udp: false}",
       R"({"network":"tcp","server":"s","server_port":1080,"tag":"k","type":"socks","username":"","version":"5"})"},
      {"http with TLS keeps UDP unrestricted",
       "{name: w, type: http, server: s, port: 8080, username: u, password: p, tls: true, udp: false}",
       R"({"password":"p","server":"s","server_port":8080,"tag":"w","tls":{"enabled":true,"insecure":false,"server_name":"s"},"type":"http","username":"u"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto doc = document(fmt::format("proxies: [{}]", c.node));
    ASSERT_TRUE(doc.contains("outbounds"));
    EXPECT_EQ(compact(doc["outbounds"][0]), c.outbound);
  }
}

struct FieldCase {
  const char* node;
  const char* type;
  const char* field;
};

TEST(ProxyConversion, RefusedFieldIsTheFirstInStepOrder) {
  const FieldCase cases[] = {
      // transport
      {"{type: vless, network: grpc}", "vless", "network"},
      {"{type: trojan, network: ws}", "trojan", "network"},
      {"{type: vmess, network: ws, ws-opts: [1]}", "vmess", "ws-opts"},
      {"{type: vmess, network: ws, ws-opts: {path: '/ray?ed=2048'}}", "vmess", "ws-opts.path"},
      {"{type: vmess, network: ws, ws-opts: {path: 'a:b'}}", "vmess", "ws-opts.path"},
      {"{type: vmess, network: ws, ws-opts: {path: //x}}", "vmess", "ws-opts.path"},
      {"{type: vmess, network: ws, ws-opts: {path: /a%20b}}", "vmess", "ws-opts.path"},
      {"{type: vmess, network: ws, ws-opts: {path: \"/a\\u0085\"}}", "vmess", "ws-opts.path"},
      {"{type: vmess, network: ws, ws-opts: {path: null}}", "vmess", "ws-opts.path"},
      {"{type: vmess, network: ws, ws-opts: {max-early-data: 2048}}", "vmess", "ws-opts.max-early-data"},
      {"{type: vmess, network: ws, ws-opts: {early-data-header-name: Sec-WebSocket-Protocol}}", "vmess",
       "ws-opts.early-data-header-name"},
      {"{type: vmess, network: ws, ws-opts: {v2ray-http-upgrade: true}}", "vmess", "ws-opts.v2ray-http-upgrade"},
      {"{type: vmess, network: ws, ws-opts: {headers: {Upgrade: x}}}", "vmess", "ws-opts.headers"},
      {"{type: vmess, network: ws, ws-opts: {headers: {Sec-WebSocket-Key: x}}}", "vmess", "ws-opts.headers"},
      {"{type: vmess, network: ws, ws-opts: {headers: {Host: a, host: b}}}", "vmess", "ws-opts.headers"},
      {"{type: vmess, network: ws, ws-opts: {headers: {X-Token: a, x-token: b}}}", "vmess", "ws-opts.headers"},
      {"{type: vmess, network: ws, ws-opts: {headers: {'a b': x}}}", "vmess", "ws-opts.headers"},
      {"{type: vmess, network: ws, ws-opts: {headers: {X-A: \"a\\nb\"}}}", "vmess", "ws-opts.headers"},
      {"{type: vmess, network: ws, ws-opts: {headers: {X-A: 1}}}", "vmess", "ws-opts.headers"},
      {"{type: vmess, network: ws, ws-opts: {foo: 1}}", "vmess", "ws-opts (unknown field)"},
      // ws-opts keys are checked in their byte order, whatever the order written
      {"{type: vmess, network: ws, ws-opts: {path: '?', foo: 1}}", "vmess", "ws-opts (unknown field)"},
      {"{type: vmess, network: ws, ws-opts: {max-early-data: 1, headers: {Upgrade: x}}}", "vmess", "ws-opts.headers"},
      {"{type: vmess, network: ws, ws-opts: !t {path: /a}}", "vmess", "ws-opts (unknown field)"},
      {"{type: vmess, network: ws, ws-opts: {headers: !t {a: b}}}", "vmess", "ws-opts.headers"},
      // TLS mode
      {"{type: trojan, tls: false}", "trojan", "tls"},
      {"{type: ss, tls: true}", "ss", "tls"},
      // chained dialing and multiplexing, checked before the type's own fields
      {"{type: wireguard, dialer-proxy: relay}", "wireguard", "dialer-proxy"},
      {"{type: ss, smux: {protocol: h2mux}, plugin: obfs}", "ss", "smux"},
      {"{type: ss, smux: {enabled: true}}", "ss", "smux"},
      {"{type: ss, smux: true}", "ss", "smux"},
      // fields of the type, then of the TLS mode
      {"{type: ss, plugin: obfs}", "ss", "plugin"},
      {"{type: ss, client-fingerprint: chrome}", "ss", "client-fingerprint"},
      {"{type: vmess, global-padding: true}", "vmess", "global-padding"},
      {"{type: vmess, authenticated-length: true}", "vmess", "authenticated-length"},
      {"{type: vless, flow: xtls-rprx-vision}", "vless", "flow"},
      {"{type: vless, encryption: auto}", "vless", "encryption"},
      {"{type: vless, reality-opts: {public-key: k}}", "vless", "reality-opts"},
      {"{type: vless, tls: true, reality-opts: {public-key: k}}", "vless", "reality-opts"},
      {"{type: trojan, grpc-opts: {grpc-service-name: x}, flow: x}", "trojan", "grpc-opts"},
      {"{type: hysteria2, obfs: salamander}", "hysteria2", "obfs"},
      {"{type: hysteria2, ports: 1000-2000}", "hysteria2", "ports"},
      {"{type: tuic, max-open-streams: 0}", "tuic", "max-open-streams"},
      {"{type: http, headers: {X: y}}", "http", "headers"},
      {"{type: trojan, fingerprint: abc, certificate: c}", "trojan", "fingerprint"},
      {"{type: vmess, tls: true, ech-opts: {enable: true}}", "vmess", "ech-opts"},
      {"{type: socks5, fingerprint: abc}", "socks5", "fingerprint"},
      // shadowsocks UDP over TCP
      {"{type: ss, udp-over-tcp-version: 1}", "ss", "udp-over-tcp-version"},
      {"{type: ss, cipher: aes-128-gcm, password: p, udp-over-tcp: yes-please}", "ss", "udp-over-tcp"},
      {"{type: ss, cipher: aes-256-cfb, password: p, udp-over-tcp: true}", "ss", "udp-over-tcp"},
      // credentials are never guessed
      {"{type: ss, password: p}", "ss", "cipher"},
      {"{type: ss, cipher: '', password: p}", "ss", "cipher"},
      {"{type: ss, cipher: aes-128-gcm}", "ss", "password"},
      {"{type: ss, cipher: aes-128-gcm, password: ''}", "ss", "password"},
      {"{type: vmess}", "vmess", "uuid"},
      {"{type: vless, uuid: ''}", "vless", "uuid"},
      {"{type: trojan}", "trojan", "password"},
      {"{type: hysteria2, password: ''}", "hysteria2", "password"},
      // ALPN
      {"{type: trojan, alpn: [h2, '']}", "trojan", "alpn"},
      {"{type: trojan, alpn: h2}", "trojan", "alpn"},
      {"{type: vmess, alpn: [h2]}", "vmess", "alpn"},
      {"{type: wireguard, alpn: [h2]}", "wireguard", "alpn"},
      // bandwidth and tuic options
      {"{type: hysteria2, password: p, up: 0}", "hysteria2", "up"},
      {"{type: hysteria2, password: p, down: 1.5 gbps}", "hysteria2", "down"},
      {"{type: hysteria2, password: p, up: 100 kbps}", "hysteria2", "up"},
      {"{type: hysteria2, password: p, up: -5}", "hysteria2", "up"},
      {"{type: hysteria2, password: p, up: 1.5}", "hysteria2", "up"},
      {"{type: hysteria2, password: p, up: 18446744073709551615 gbps}", "hysteria2", "up"},
      {"{type: tuic}", "tuic", "uuid"},
      {"{type: tuic, uuid: u, congestion-controller: reno}", "tuic", "congestion-controller"},
      {"{type: tuic, uuid: u, udp-relay-mode: QUIC}", "tuic", "udp-relay-mode"},
      {"{type: tuic, uuid: u, reduce-rtt: 'true'}", "tuic", "reduce-rtt"},
      {"{type: tuic, uuid: u, heartbeat-interval: 10s}", "tuic", "heartbeat-interval"},
      {"{type: tuic, uuid: u, heartbeat-interval: 0}", "tuic", "heartbeat-interval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    // name, server and port are added in front; the case's own keys follow.
    std::string node = c.node;
    node.insert(1, "name: n, server: s, port: 1, ");
    EXPECT_EQ(testing::refusal(fmt::format("proxies: [{}]", node)),
              fmt::format("Parse failed: Node \"n\" ({}) field `{}` cannot be converted equivalently; use mihomo",
                          c.type, c.field));
  }
}

TEST(ProxyConversion, UnsupportedTypesAreExactLowerCaseNames) {
  for (const char* type : {"wireguard", "shadowsocks", "socks", "Socks5", "VMess"}) {
    SCOPED_TRACE(type);
    auto r = testing::convert(fmt::format("proxies: [{{name: n, type: {}, server: s, port: 1}}]", type));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ConvertError::unsupported_proxy_type(Message::verbatim(type)));
  }
}

}  // namespace
}  // namespace velmoran::core::singbox
