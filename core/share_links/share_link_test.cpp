// test-label: profiles
#include "core/share_links/share_link.h"

#include <gtest/gtest.h>

#include <string>

#include "core/share_links/test_support.h"

namespace velmoran::core::share_links {
namespace {

using test_support::b64;
using test_support::kPublicKey;
using test_support::kUuid;
using test_support::parse_to_yaml;
using test_support::vmess;
using test_support::wrapped;

const std::string U(kUuid);

// One accepted link and the whole YAML text its entry must give. The match is exact, so the keys
// stand in ascending byte order at every level and the text ends with a line break. For example
// `server`, `servername`, `skip-cert-verify`, `sni` is the right order, because "se" < "sk" <
// "sn". A key that the link must not produce is checked simply by its absence here.
struct EntryCase {
  std::string link;
  std::string yaml;
};

// EXPECT_EQ lets the remaining cases run after a mismatch. The link is printed because the
// reported source position is inside this helper and would not tell which case failed. A link that
// is refused shows up as "ERR ..." text in place of the YAML.
void expect_entries(const std::vector<EntryCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(parse_to_yaml(c.link), c.yaml) << c.link;
}

// Covers both ss layouts: an "@" in the link itself marks the standard one, otherwise the whole
// body is Base64. The first colon ends the cipher, so "aes-256-gcm:pa:ss" gives password "pa:ss".
// The empty name of a legacy link without a fragment matters to convert_list, which replaces it
// with "Node" before making names unique, while a standard link arrives there already named "ss".
TEST(ShareLinkEntry, Shadowsocks) {
  expect_entries({
      // Standard form: Base64 user part holding "cipher:password"; the password keeps later colons.
      {"ss://" + b64("aes-256-gcm:pa:ss") + "@1.2.3.4:8388#HK%20A",
       "cipher: aes-256-gcm\nname: HK A\npassword: pa:ss\nport: 8388\nserver: \"1.2.3.4\"\ntype: ss\n"},
      // Plain user:password, percent-decoded; IPv6 without brackets; no fragment names it "ss".
      {"ss://chacha20-ietf-poly1305:p%40ss@[::1]:443",
       "cipher: chacha20-ietf-poly1305\nname: ss\npassword: p@ss\nport: 443\nserver: \"::1\"\ntype: ss\n"},
      // Legacy form, all Base64: no fragment gives an empty name.
      {"ss://" + b64("aes-128-gcm:secret@host.example:1234"),
       "cipher: aes-128-gcm\nname: \"\"\npassword: secret\nport: 1234\nserver: host.example\ntype: ss\n"},
      // Legacy form with a fragment: "+" stays in the name, escapes are decoded.
      {"ss://" + b64("aes-128-gcm:secret@host.example:1234") + "#L%2B1+x",
       "cipher: aes-128-gcm\nname: L+1+x\npassword: secret\nport: 1234\nserver: host.example\ntype: ss\n"},
      // An empty query ("?" and "&" only) is no parameter.
      {"ss://aes-128-gcm:pw@h:1?&#N1", "cipher: aes-128-gcm\nname: N1\npassword: pw\nport: 1\nserver: h\ntype: ss\n"},
  });
}

// Pins which separator counts. In "aes-128-gcm:p/a?s#s%@w@[2001:db8::1]:443" the first colon ends
// the cipher and the last "@" ends the password, leaving "p/a?s#s%@w"; stopping at the first "@"
// would cut the password short and spoil the host. Likewise "a%41b" must not become "aAb",
// although the standard form does decode its plain user part ("p%40ss" becomes "p@ss").
TEST(ShareLinkEntry, LegacyShadowsocksPasswordIsTakenAsItStands) {
  // The decoded payload is not a URL: escapes stay, and "/", "?", "#", "%" and "@" belong to the
  // password, which the last "@" ends.
  expect_entries({
      {"ss://" + b64("aes-128-gcm:a%41b@h.example:8388") + "#Nm",
       "cipher: aes-128-gcm\nname: Nm\npassword: a%41b\nport: 8388\nserver: h.example\ntype: ss\n"},
      {"ss://" + b64("aes-128-gcm:p/a?s#s%@w@[2001:db8::1]:443") + "#Nm",
       "cipher: aes-128-gcm\nname: Nm\npassword: p/a?s#s%@w\nport: 443\nserver: \"2001:db8::1\"\ntype: ss\n"},
      {"ss://" + b64("chacha20:x:y@10.0.0.1:1"),
       "cipher: chacha20\nname: \"\"\npassword: x:y\nport: 1\nserver: \"10.0.0.1\"\ntype: ss\n"},
  });
  // Payloads that decode well but hold a bad address or bad credentials. Port 0 and a missing port
  // share one text, whereas 70000, being above 65535, already fails as URI syntax. An empty cipher
  // (":pw@...") and a missing colon also share a text, so neither half of the pair may be absent.
  struct Case {
    std::string payload;
    std::string_view error;
  } cases[] = {
      {"aes-128-gcm:pw", "invalid URI syntax"},  // no server at all
      {"aes-128-gcm:pw@h.example", "missing or invalid port"},
      {"aes-128-gcm:pw@h.example:0", "missing or invalid port"},
      {"aes-128-gcm:pw@h.example:70000", "invalid URI syntax"},
      {"aes-128-gcm:pw@:8388", "missing server host"},
      {"aes-128-gcm:pw@h/x:8388", "invalid URI syntax"},  // the address ends at the port
      {":pw@h.example:1", "ss missing cipher or password"},
      {"aes-128-gcm@h.example:1", "ss missing cipher or password"},
  };
  // The payload is printed instead of the link, which would be unreadable Base64. The fragment
  // "#N" is well formed, so the refusal can come only from the encoded part.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_to_yaml("ss://" + b64(c.payload) + "#N"), "ERR " + wrapped(c.error)) << c.payload;
  }
}

// The server name goes into both `sni` and `servername`, whether it came from sni or peer. No
// `tls` key is expected for trojan, and type=tcp adds no `network`. `skip-cert-verify` appears
// only when one of its parameters has a non-empty value, so a link without them differs from one
// that says false. The aliases are compared as written: 1 with 1 agrees here, but 1 with true is a
// conflict in the refusal table.
TEST(ShareLinkEntry, Trojan) {
  expect_entries({
      {"trojan://pa%3Ass@Example.COM:443?sni=a.example&allowInsecure=1&type=ws&path=%2Fws&host=cdn.example#T1",
       "name: T1\nnetwork: ws\npassword: pa:ss\nport: 443\nserver: Example.COM\nservername: a.example\n"
       "skip-cert-verify: true\nsni: a.example\ntype: trojan\nws-opts:\n  headers:\n    Host: cdn.example\n"
       "  path: /ws\n"},
      // peer alone names the server; gRPC takes serviceName.
      {"trojan://pw@h.example:443?type=grpc&serviceName=svc&peer=p.example&security=tls",
       "grpc-opts:\n  grpc-service-name: svc\nname: trojan\nnetwork: grpc\npassword: pw\nport: 443\n"
       "server: h.example\nservername: p.example\nsni: p.example\ntype: trojan\n"},
      {"trojan://pw@h:443?type=grpc&serviceName=",
       "grpc-opts:\n  grpc-service-name: \"\"\nname: trojan\nnetwork: grpc\npassword: pw\nport: 443\nserver: h\n"
       "type: trojan\n"},
      // "+" and %20 in a value are spaces; empty pieces are skipped; an empty security is plain TLS.
      {"trojan://pw@h:443?&&sni=a+b%20c&security=&",
       "name: trojan\npassword: pw\nport: 443\nserver: h\nservername: a b c\nsni: a b c\ntype: trojan\n"},
      // Equal aliases agree; an empty allowInsecure yields to skip-cert-verify.
      {"trojan://pw@h:443?sni=s&peer=s&allowInsecure=&skip-cert-verify=false&type=tcp",
       "name: trojan\npassword: pw\nport: 443\nserver: h\nservername: s\nskip-cert-verify: false\nsni: s\n"
       "type: trojan\n"},
      {"trojan://pw@h:443?allowInsecure=1&skip-cert-verify=1",
       "name: trojan\npassword: pw\nport: 443\nserver: h\nskip-cert-verify: true\ntype: trojan\n"},
  });
}

// Unlike trojan, vless writes `tls` in each of these entries: true for tls and reality, false for
// none. The padded key makes the query piece "pbk=<key>=", so name and value must be split at the
// first "=" and the last one dropped as padding. An empty sid or fp adds no key, yet "fp=" without
// TLS is refused, because there its mere presence counts. The UUID keeps the case and the form it
// was given in.
TEST(ShareLinkEntry, Vless) {
  expect_entries({
      // REALITY with a padded key: stored unpadded.
      {"vless://" + U + "@[2001:db8::1]:443?security=reality&pbk=" + std::string(kPublicKey) +
           "=&sid=0123abcd&fp=chrome&flow=xtls-rprx-vision&sni=www.example.com&encryption=none#R",
       "client-fingerprint: chrome\nflow: xtls-rprx-vision\nname: R\nport: 443\nreality-opts:\n  public-key: " +
           std::string(kPublicKey) +
           "\n  short-id: \"0123abcd\"\nserver: \"2001:db8::1\"\nservername: www.example.com\n"
           "sni: www.example.com\ntls: true\ntype: vless\nuuid: " +
           U + "\n"},
      // REALITY without sid: no short-id.
      {"vless://" + U + "@h:443?security=reality&pbk=" + std::string(kPublicKey) + "&sid=",
       "name: vless\nport: 443\nreality-opts:\n  public-key: " + std::string(kPublicKey) +
           "\nserver: h\ntls: true\ntype: vless\nuuid: " + U + "\n"},
      // security=none is accepted for vless: tls false. WebSocket without a path gets "/".
      {"vless://" + U + "@h:80?security=none&type=ws",
       "name: vless\nnetwork: ws\nport: 80\nserver: h\ntls: false\ntype: vless\nuuid: " + U +
           "\nws-opts:\n  path: /\n"},
      // TLS with an empty fp sets no fingerprint; vision over plain TCP.
      {"vless://B831381D63244D53AD4F8CDA48B30811@h:443?security=tls&fp=&flow=xtls-rprx-vision&type=tcp",
       "flow: xtls-rprx-vision\nname: vless\nport: 443\nserver: h\ntls: true\ntype: vless\n"
       "uuid: B831381D63244D53AD4F8CDA48B30811\n"},
  });
}

// A raw colon in the user part belongs to the password here, so "user:pass" is stored whole;
// trojan refuses the same spelling. Only a missing port falls back to 443, since "h:0" is refused.
// An empty insecure is skipped, whereas tuic rejects it as an invalid value.
TEST(ShareLinkEntry, Hysteria2) {
  expect_entries({
      // user:password joined; no port means 443.
      {"hy2://user:pass@h?sni=s&insecure=0&obfs=salamander&obfs-password=op#H",
       "name: H\nobfs: salamander\nobfs-password: op\npassword: user:pass\nport: 443\nserver: h\nservername: s\n"
       "skip-cert-verify: false\nsni: s\ntype: hysteria2\n"},
      // Long scheme name; empty insecure and obfs are ignored.
      {"hysteria2://p%20w@h:8443?insecure=&obfs=",
       "name: hysteria2\npassword: p w\nport: 8443\nserver: h\ntype: hysteria2\n"},
  });
}

TEST(ShareLinkEntry, Tuic) {
  // Shared by the first two cases to prove that both spellings of the credentials give the same
  // entry. The alpn value decodes to "h3, ,spdy"; its middle piece is blank and is dropped, which
  // leaves two items.
  const std::string full =
      "alpn:\n  - h3\n  - spdy\ncongestion-controller: bbr\nname: T\npassword: pw\nport: 443\nserver: h\n"
      "servername: s\nskip-cert-verify: true\nsni: s\ntype: tuic\nudp-relay-mode: quic\nuuid: " +
      U + "\n";
  // Here insecure=1 and allowInsecure=true agree, so the tuic aliases are compared by their
  // boolean meaning and not by their text as for trojan. The fragment "#T" must stay last, since
  // whatever follows "#" is the name.
  const std::string query =
      "?alpn=h3,%20,spdy&congestion_control=bbr&udp_relay_mode=quic&insecure=1&allowInsecure=true&sni=s#T";
  // The last case holds the edge values: an empty alpn adds no key, while "alpn=," is refused
  // because it is given but yields no item. allow_insecure=0 still writes `skip-cert-verify:
  // false`, and with no fragment the entry is named "tuic".
  expect_entries({
      {"tuic://" + U + ":pw@h:443" + query, full},
      // UUID and password in the user part, the colon escaped: the same entry.
      {"tuic://" + U + "%3Apw@h:443" + query, full},
      {"tuic://" + U + ":pw@h:1?alpn=&allow_insecure=0&udp_relay_mode=native&congestion_control=cubic",
       "congestion-controller: cubic\nname: tuic\npassword: pw\nport: 1\nserver: h\nskip-cert-verify: false\n"
       "type: tuic\nudp-relay-mode: native\nuuid: " +
           U + "\n"},
  });
}

// The link body is Base64 of a JSON object, and the name comes from its `ps` field, not from the
// fragment. Numbers may be given as text, even with one leading plus: "+443" gives 443 and "7"
// gives 7. Absent and empty differ: no `ps` gives "VMess" and no `scy` gives auto, but empty ones
// are kept as empty texts. An empty `sni` or `host` adds nothing. Only `servername` is written for
// the server name, without the `sni` key that trojan adds.
TEST(ShareLinkEntry, Vmess) {
  expect_entries({
      {vmess(R"({"v":"2","ps":"V1","add":"v.example","port":"+443","id":")" + U +
             R"(","aid":"7","scy":"aes-128-gcm","net":"ws","type":"none","host":"h.example","path":"/p",)"
             R"("tls":"tls","sni":"s.example","allowInsecure":"1","udp":true})") +
           "#ignored",
       "alterId: 7\ncipher: aes-128-gcm\nname: V1\nnetwork: ws\nport: 443\nserver: v.example\n"
       "servername: s.example\nskip-cert-verify: true\ntls: true\ntype: vmess\nudp: true\nuuid: " +
           U + "\nws-opts:\n  headers:\n    Host: h.example\n  path: /p\n"},
      // Defaults: name VMess, alterId 0, cipher auto, tls off; gRPC takes the path as service name.
      {vmess(R"({"add":"a","port":443,"id":")" + U + R"(","net":"grpc","path":"svc"})"),
       "alterId: 0\ncipher: auto\ngrpc-opts:\n  grpc-service-name: svc\nname: VMess\nnetwork: grpc\nport: 443\n"
       "server: a\ntls: false\ntype: vmess\nuuid: " +
           U + "\n"},
      // Empty ps and scy are kept; "1" is a boolean text; ws with empty path and host.
      {vmess(R"({"ps":"","scy":"","add":"a","port":1,"id":")" + U +
             R"(","aid":0,"udp":"1","tls":"none","net":"ws","path":"","host":"","sni":""})"),
       "alterId: 0\ncipher: \"\"\nname: \"\"\nnetwork: ws\nport: 1\nserver: a\ntls: false\ntype: vmess\nudp: true\n"
       "uuid: " +
           U + "\nws-opts:\n  path: /\n"},
  });
}

// Refusals with their English details; the first failing check decides.
TEST(ShareLinkRefusal, EveryCheckHasItsText) {
  // Valid credentials, so that the ss cases built on them get past the user part and fail at their
  // query parameters.
  const std::string ss_user = b64("aes-128-gcm:pw");
  // A link that lacks only its query, so a case appends just the parameters it tests. It sets no
  // security, which is why adding "fp=" alone already fails for want of TLS or REALITY.
  const std::string vl = "vless://" + U + "@h:443?";
  // A std::string so that substr(0, 42) plus one character builds a key of 43 characters, as long
  // as a proper one but with a bad ending. 43 characters carry 258 bits for a 256-bit key, so the
  // final character has two unused bits, and these must be zero.
  const std::string key(kPublicKey);
  const std::string tu = "tuic://" + U + ":pw@h:443?";
  // Adds the braces, so cases pass bare fields joined by commas. vmess() is called directly where
  // the JSON itself is broken or is not an object.
  auto vm = [](const std::string& fields) { return vmess("{" + fields + "}"); };
  const std::string id = R"("id":")" + U + R"(")";
  // The fields a vmess link cannot do without. A case adds one bad field with its own leading
  // comma: `,"aid":-1` gives {"add":"a","port":443,"id":"...","aid":-1}. `id` is kept apart for
  // the cases that leave out or spoil `add` or `port`.
  const std::string base = R"("add":"a","port":443,)" + id;
  // Links with two faults fix the order of the checks, so moving a check can change a text. For
  // vmess, an unknown field is reported before port 0. For tuic, insecure=1, allow_insecure=0 and
  // allowInsecure=yes give the invalid-value text and not the conflict, so values are validated
  // before they are compared.
  struct Case {
    // Some numbers are chosen to catch wrap-around. Port "18446744073709551617" is 2^64 + 1 and
    // would become the valid port 1 in 64 bits; alterId "18446744073709551616" is 2^64 and would
    // become 0. The sid values fail for an odd count (7 digits), for length (18 digits) and for a
    // character that is not hexadecimal.
    std::string link;
    // The bare English detail; wrapped() supplies the text around it. hy2 and tuic name the
    // offending parameter, while the other schemes use the general "unknown query parameter"
    // wording.
    std::string detail;
  } cases[] = {
      {"example.com:443", "line is not a share link"},
      {"http://example.com", "unsupported URI scheme (supported: ss/vmess/trojan/vless/hy2(hysteria2)/tuic)"},
      {"Trojan://pw@h:443", "unsupported URI scheme (supported: ss/vmess/trojan/vless/hy2(hysteria2)/tuic)"},
      {"VMESS://e30", "unsupported URI scheme (supported: ss/vmess/trojan/vless/hy2(hysteria2)/tuic)"},
      {"trojan://pw@h:65536", "invalid URI syntax"},
      {"trojan://pw@:443", "invalid URI syntax"},
      {"trojan:///x", "missing server host"},
      {"trojan://pw@h", "missing or invalid port"},
      {"trojan://pw@h:0", "missing or invalid port"},
      {"tuic://" + U + ":pw@h", "missing or invalid port"},
      {"hy2://pw@h:0", "missing or invalid port"},
      {"trojan://pw@h:443/ws", "URI path must be passed via the `path` query parameter"},
      {"trojan://pw@h:443?sni=%zz", "invalid URL escape sequence"},
      {"trojan://pw@h:443?sni=%ff", "invalid UTF-8 escape sequence"},
      {"trojan://pw@h:443#%E4", "invalid UTF-8 escape sequence"},
      {"trojan://p%g0@h:443", "invalid URL escape sequence"},
      {"trojan://pw@h:443?plugin=x", "protocol parameter unknown query parameter is not supported"},
      {"trojan://pw@h:443?Sni=x", "protocol parameter unknown query parameter is not supported"},
      {"hy2://pw@h?type=ws", "protocol parameter type is not supported"},
      {"hy2://pw@h?zero_rtt=1", "protocol parameter zero_rtt is not supported"},
      {"tuic://" + U + ":pw@h:1?unknownParam", "protocol parameter unknownParam is not supported"},
      // The unknown name is met before the bad escape that follows it.
      {"trojan://pw@h:443?x=1&sni=%zz", "protocol parameter unknown query parameter is not supported"},
      {"trojan://pw@h:443?sni=a&sni=a", "duplicate URI query parameter"},
      {"trojan://pw@h:443?sn%69=a&sni=b", "duplicate URI query parameter"},
      // ss
      {"ss://" + ss_user + "@h:1?plugin=obfs", "protocol parameter unknown query parameter is not supported"},
      {"ss://" + ss_user + "@h:1?type=tcp", "ss plugin/transport parameters are not supported"},
      {"ss://" + b64("aes-128-gcm") + "@h:1", "ss missing cipher or password"},
      {"ss://" + b64(":pw") + "@h:1", "ss missing cipher or password"},
      {"ss://" + b64("aes:") + "@h:1", "ss missing cipher or password"},
      {"ss://!!@h:1", "invalid Base64 encoding"},
      {"ss://not*base64", "invalid Base64 encoding"},
      {"ss://" + b64("\xc3\x28") + "@h:1", "Base64 payload is not valid UTF-8"},
      // trojan
      {"trojan://pw@h:443?flow=", "trojan does not support encryption/flow parameters"},
      {"trojan://pw@h:443?encryption=none", "trojan does not support encryption/flow parameters"},
      {"trojan://p:w@h:443", "colon in trojan password must be URL-escaped"},
      {"trojan://@h:443", "trojan missing password"},
      {"trojan://pw@h:443?security=none", "trojan only supports TLS"},
      {"trojan://pw@h:443?security=reality", "trojan only supports TLS"},
      // vless
      {"vless://not-a-uuid@h:443", "invalid vless UUID"},
      {"vless://" + U + ":x@h:443", "invalid vless UUID"},
      {vl + "encryption=aes", "vless encryption is not supported"},
      {vl + "security=tls&pbk=" + key, "pbk/sid/spx are only supported for REALITY"},
      {vl + "sid=", "pbk/sid/spx are only supported for REALITY"},
      {vl + "flow=xtls-rprx-vision&security=none", "vless flow/fp requires TLS or REALITY"},
      {vl + "fp=", "vless flow/fp requires TLS or REALITY"},
      {vl + "security=xtls&fp=chrome", "vless flow/fp requires TLS or REALITY"},
      {vl + "security=tls&flow=xtls-rprx-vision&type=ws", "vless vision only supports TCP transport"},
      {vl + "security=tls&flow=xtls-rprx-direct", "unsupported vless flow"},
      {vl + "security=xtls", "unsupported security mode (REALITY requires vless); refusing plaintext fallback"},
      {vl + "security=reality", "vless REALITY missing pbk (public-key)"},
      {vl + "security=reality&pbk=" + key + "&spx=/", "vless REALITY spx parameter is not supported"},
      {vl + "security=reality&pbk=" + key.substr(0, 42) + "!", "invalid vless REALITY pbk"},
      {vl + "security=reality&pbk=" + key.substr(0, 42) + "9", "invalid vless REALITY pbk"},  // non-zero unused bits
      {vl + "security=reality&pbk=AAEC", "invalid vless REALITY pbk length"},
      {vl + "security=reality&pbk=" + key + "&sid=0123456", "invalid vless REALITY sid"},
      {vl + "security=reality&pbk=" + key + "&sid=012345678901234567", "invalid vless REALITY sid"},
      {vl + "security=reality&pbk=" + key + "&sid=0g", "invalid vless REALITY sid"},
      // security options and transports shared by trojan and vless
      {vl + "sni=a&peer=b", "conflicting URI alias parameters"},
      {"trojan://pw@h:443?allowInsecure=1&skip-cert-verify=true", "conflicting URI alias parameters"},
      {"trojan://pw@h:443?allowInsecure=yes", "invalid certificate verification parameter"},
      {vl + "skip-cert-verify=TRUE", "invalid certificate verification parameter"},
      {"trojan://pw@h:443?serviceName=s", "serviceName is only supported for gRPC"},
      {"trojan://pw@h:443?type=grpc&path=/x", "gRPC Host/path is not supported; use serviceName"},
      {vl + "type=grpc&host=x&serviceName=s", "gRPC Host/path is not supported; use serviceName"},
      {"trojan://pw@h:443?host=x", "TCP carries unsupported Host/path obfuscation"},
      {vl + "type=tcp&path=/a", "TCP carries unsupported Host/path obfuscation"},
      {"trojan://pw@h:443?type=quic", "unsupported transport type"},
      {vl + "type=WS", "unsupported transport type"},
      // hy2
      {"hy2://@h", "hy2 missing authentication password"},
      {"hy2://pw@h?insecure=yes", "invalid certificate verification parameter"},
      {"hy2://pw@h?obfs=plain", "unsupported hy2 obfs"},
      {"hy2://pw@h?obfs=salamander&obfs-password=", "hy2 obfs=salamander missing obfs-password"},
      {"hy2://pw@h?obfs-password=x", "hy2 obfs-password requires obfs=salamander"},
      {"hysteria2://pw@h?pinSHA256=", "hy2 pinSHA256 (certificate pinning) is not supported"},
      // tuic
      {"tuic://" + U + "@h:443", "tuic missing password"},
      {"tuic://" + U + ":@h:443", "tuic missing password"},
      {"tuic://not-a-uuid:pw@h:443", "invalid tuic UUID"},
      {"tuic://" + U + "%3A@h:443", "tuic password cannot be empty"},
      {tu + "congestion_control=reno", "tuic congestion_control is not supported"},
      {tu + "udp_relay_mode=x", "tuic udp_relay_mode is not supported"},
      {tu + "alpn=,", "tuic alpn is empty"},
      {tu + "alpn=%20,+", "tuic alpn is empty"},
      {tu + "insecure=", "invalid certificate verification parameter"},
      {tu + "insecure=1&allow_insecure=0", "conflicting certificate verification alias parameters in URI"},
      {tu + "insecure=1&allow_insecure=0&allowInsecure=yes", "invalid certificate verification parameter"},
      // vmess
      {"vmess://!!", "invalid Base64 encoding"},
      {"vmess://" + b64("\xff\xfe"), "Base64 payload is not valid UTF-8"},
      {vmess("{"), "vmess Base64 is not valid JSON"},
      {vmess("{} x"), "vmess Base64 is not valid JSON"},
      {vmess("[]"), "vmess JSON must be an object"},
      {vm(base + R"(,"fp":"chrome")"), "vmess contains unsupported extension fields"},
      {vm(R"("fp":"chrome","port":0)"), "vmess contains unsupported extension fields"},
      {vm(base + R"(,"ps":1)"), "vmess string field has invalid type"},
      {vm(base + R"(,"tls":true)"), "vmess string field has invalid type"},
      {vm(R"("add":"a","port":443)"), "vmess missing field id"},
      {vm(R"("add":"a","port":443,"id":"")"), "vmess missing field id"},
      {vm(R"("add":"a","port":443,"id":7)"), "vmess missing field id"},
      {vm(R"("add":"a","port":443,"id":"{)" + U + R"(}")"), "invalid vmess UUID"},
      {vm(R"("add":"a",)" + id), "invalid vmess port"},
      {vm(R"("add":"a","port":0,)" + id), "invalid vmess port"},
      {vm(R"("add":"a","port":443.5,)" + id), "invalid vmess port"},
      {vm(R"("add":"a","port":-1,)" + id), "invalid vmess port"},
      {vm(R"("add":"a","port":"65536",)" + id), "invalid vmess port"},
      {vm(R"("add":"a","port":"",)" + id), "invalid vmess port"},
      {vm(R"("add":"a","port":"+",)" + id), "invalid vmess port"},
      {vm(R"("add":"a","port":"++1",)" + id), "invalid vmess port"},
      {vm(R"("add":"a","port":"18446744073709551617",)" + id), "invalid vmess port"},
      {vm(R"("add":"a","port":true,)" + id), "invalid vmess port"},
      {vm(base + R"(,"type":"http")"), "unsupported vmess transport header type"},
      {vm(base + R"(,"aid":"")"), "invalid vmess alterId"},
      {vm(base + R"(,"aid":-1)"), "invalid vmess alterId"},
      {vm(base + R"(,"aid":"18446744073709551616")"), "invalid vmess alterId"},
      {vm(base + R"(,"tls":"xtls")"), "unsupported vmess TLS mode"},
      {vm(R"("port":443,)" + id), "vmess missing field add"},
      {vm(R"("add":"","port":443,)" + id), "vmess missing field add"},
      {vm(base + R"(,"udp":1)"), "vmess boolean field has invalid type"},
      {vm(base + R"(,"allowInsecure":"yes")"), "vmess boolean field has invalid type"},
      {vm(base + R"(,"net":"grpc","host":"x")"), "vmess gRPC Host is unsupported"},
      {vm(base + R"(,"path":"/x")"), "TCP carries unsupported Host/path obfuscation"},
      {vm(base + R"(,"net":"kcp")"), "unsupported transport type"},
  };
  // No language is passed, so the default applies, and it must give the English texts. For vmess
  // the printed link is Base64, so a failing case is easier to find by the detail in the expected
  // text.
  for (const auto& c : cases) EXPECT_EQ(parse_to_yaml(c.link), "ERR " + wrapped(c.detail)) << c.link;
}

// Repeats a few refusals in Chinese, mixing fixed texts with those that have a name filled in: a
// parameter name such as `type` and a JSON field such as `id` stay untranslated inside the
// sentence.
TEST(ShareLinkRefusal, ChineseTextsFollowTheLanguage) {
  // The closing hint that follows the detail in each of these refusals. It is part of the exact
  // comparison, full-width punctuation included.
  const std::string tail = "（支持 ss/vmess/trojan/vless/hy2/tuic；TCP/WS/gRPC 仅限对应协议；不支持的参数不会被忽略）";
  struct Case {
    std::string link;
    std::string detail;
  } cases[] = {
      {"trojan:///x", "缺少服务器地址"},
      {"trojan://pw@h:443?plugin=x", "该协议参数 未知查询参数 暂不支持"},
      {"hy2://pw@h?type=ws", "该协议参数 type 暂不支持"},
      {vmess(R"({"port":443})"), "vmess 缺少字段 id"},
      {"vless://" + U + "@h:443?security=reality&pbk=AAEC", "vless REALITY pbk 长度无效"},
      {"ss://!!@h:1", "无效 Base64 编码"},
  };
  // The whole message is spelled out here instead of going through wrapped(), so this loop also
  // pins the frame: the "network: " prefix, the Chinese heading, the detail and then the hint.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_to_yaml(c.link, Language::Chinese), "ERR network: 分享订阅：" + c.detail + tail) << c.link;
  }
}

// Shows that length and the number of dashes are not enough. "b831381-d6324-..." has 36 characters
// and four dashes, but its first dash is at offset 7 instead of 8; the form with a trailing dash
// also has 36 and four, at 12, 17, 22 and 35. The braced form is refused for its 38 characters,
// and a 32-character text still fails if one character is not hexadecimal.
TEST(ShareLinkHelpers, UuidForms) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"b831381D63244d53AD4F8cda48b30811", true},
      {"b831381d-6324-4d53-ad4f-8cda48b30811", true},
      {"B831381D-6324-4D53-AD4F-8CDA48B30811", true},
      {"b831381-d6324-4d53-ad4f-8cda48b30811", false},  // one dash moved by one place
      {"{b831381d-6324-4d53-ad4f-8cda48b30811}", false},
      {"b831381d6324-4d53-ad4f-8cda48b30811-", false},
      {"b831381d63244d53ad4f8cda48b3081g", false},
      {"b831381d63244d53ad4f8cda48b3081", false},
      {"", false},
  };
  // The validator is called directly, so a failure here points at the form of the UUID and not at
  // a scheme's own parsing. The empty case prints no text after its failure.
  for (const auto& c : cases) EXPECT_EQ(is_valid_uuid(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace velmoran::core::share_links
