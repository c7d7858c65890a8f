/*
 * Holds the wording of refusals as compile-time constants, Chinese first and English second. The
 * number in `Text<N>` matches the count of `{}` in both translations, so a placeholder added to
 * one language must be added to the other and to N. Texts can nest: a refusal of one link is
 * framed, then becomes the last argument of `line_failed`, which is framed again. The last two
 * constants are shown without the frame and so name the supported formats themselves. The tests
 * compare whole messages, so a change of wording here has to be made there too.
 */
#pragma once
// The texts of share-subscription refusals, each once in Chinese and English. A refusal is the
// frame `subscription_refusal` around one detail text; it reaches the user as a Network error.
#include "core/base/message.h"

namespace velmoran::core::share_links::texts {

// The one argument is the detail. In a list error the closing parenthesis appears twice, once for
// the failed link and once for the list. The protocol list here is repeated in
// `unsupported_scheme`, so a new protocol means editing both constants in both languages.
inline constexpr Text<1> subscription_refusal{
    "分享订阅：{}（支持 ss/vmess/trojan/vless/hy2/tuic；TCP/WS/gRPC 仅限对应协议；不支持的参数不会被忽略）",
    "Share subscription: {} (supported: ss/vmess/trojan/vless/hy2/tuic; TCP/WS/gRPC per protocol; unsupported "
    "parameters are not ignored)"};

// A whole subscription that decodes to bytes which are not UTF-8, such as `abcd`, is answered with
// `unrecognized_format`, not with this text.
inline constexpr Text<0> payload_not_utf8{"Base64 内容不是 UTF-8", "Base64 payload is not valid UTF-8"};
inline constexpr Text<0> invalid_base64{"无效 Base64 编码", "invalid Base64 encoding"};
inline constexpr Text<0> reality_missing_pbk{"vless REALITY 缺少 pbk（public-key）",
                                             "vless REALITY missing pbk (public-key)"};
inline constexpr Text<0> reality_spx_unsupported{"vless REALITY spx 参数暂不支持",
                                                 "vless REALITY spx parameter is not supported"};
inline constexpr Text<0> reality_invalid_pbk{"vless REALITY pbk 无效", "invalid vless REALITY pbk"};
// Length has a text of its own because a key can be well-formed Base64 and still decode to the
// wrong size; 32 bytes take 43 characters without padding.
inline constexpr Text<0> reality_invalid_pbk_length{"vless REALITY pbk 长度无效", "invalid vless REALITY pbk length"};
inline constexpr Text<0> reality_invalid_sid{"vless REALITY sid 无效", "invalid vless REALITY sid"};
inline constexpr Text<0> conflicting_aliases{"URI 别名参数互相冲突", "conflicting URI alias parameters"};
inline constexpr Text<0> reality_params_without_reality{"pbk/sid/spx 仅支持 REALITY",
                                                        "pbk/sid/spx are only supported for REALITY"};
inline constexpr Text<0> vless_flow_requires_tls{"vless flow/fp 需要 TLS 或 REALITY",
                                                 "vless flow/fp requires TLS or REALITY"};
inline constexpr Text<0> vless_vision_requires_tcp{"vless vision 仅支持 TCP 传输",
                                                   "vless vision only supports TCP transport"};
inline constexpr Text<0> unsupported_vless_flow{"vless flow 暂不支持", "unsupported vless flow"};
// The refusal says outright that nothing is downgraded: dropping an unknown security mode would
// leave a node that connects without the protection its link asked for.
inline constexpr Text<0> unsupported_security_mode{
    "security 暂不支持（REALITY 仅 vless），不会降级为明文",
    "unsupported security mode (REALITY requires vless); refusing plaintext fallback"};
inline constexpr Text<0> invalid_cert_verification{"证书校验参数无效", "invalid certificate verification parameter"};
inline constexpr Text<0> service_name_without_grpc{"serviceName 仅支持 gRPC", "serviceName is only supported for gRPC"};
inline constexpr Text<0> grpc_host_or_path{"gRPC Host/path 暂不支持，请使用 serviceName",
                                           "gRPC Host/path is not supported; use serviceName"};
inline constexpr Text<0> vmess_grpc_host{"vmess gRPC Host 暂不支持", "vmess gRPC Host is unsupported"};
inline constexpr Text<0> tcp_host_or_path{"TCP 携带未支持的 Host/path 伪装",
                                          "TCP carries unsupported Host/path obfuscation"};
inline constexpr Text<0> unsupported_transport{"传输类型暂不支持", "unsupported transport type"};
inline constexpr Text<0> unknown_query_parameter{"未知查询参数", "unknown query parameter"};
// The argument is the parameter's name, inserted unchanged in both languages.
inline constexpr Text<1> parameter_not_supported{"该协议参数 {} 暂不支持", "protocol parameter {} is not supported"};
inline constexpr Text<0> duplicate_query_parameter{"重复的 URI 查询参数", "duplicate URI query parameter"};
inline constexpr Text<0> ss_plugin_parameters{"ss 插件/传输参数暂不支持",
                                              "ss plugin/transport parameters are not supported"};
inline constexpr Text<0> ss_missing_credentials{"ss 缺少加密方法或密码", "ss missing cipher or password"};
inline constexpr Text<0> trojan_encryption_or_flow{"trojan 不支持 encryption/flow 参数",
                                                   "trojan does not support encryption/flow parameters"};
// In the user part of a URI a colon separates user from password, so a password `a:b` has to be
// written `a%3Ab`.
inline constexpr Text<0> trojan_unescaped_colon{"trojan 密码中的冒号需要 URL 转义",
                                                "colon in trojan password must be URL-escaped"};
inline constexpr Text<0> trojan_missing_password{"trojan 缺少密码", "trojan missing password"};
inline constexpr Text<0> trojan_tls_only{"trojan 仅支持 TLS", "trojan only supports TLS"};
inline constexpr Text<0> invalid_vless_uuid{"vless UUID 无效", "invalid vless UUID"};
inline constexpr Text<0> vless_encryption{"vless encryption 暂不支持", "vless encryption is not supported"};
inline constexpr Text<0> hy2_missing_password{"hy2 缺少认证密码", "hy2 missing authentication password"};
inline constexpr Text<0> unsupported_hy2_obfs{"hy2 obfs 暂不支持", "unsupported hy2 obfs"};
// Together with the next text this makes the two parameters a pair: salamander needs its password,
// and the password needs salamander.
inline constexpr Text<0> hy2_missing_obfs_password{"hy2 obfs=salamander 缺少 obfs-password",
                                                   "hy2 obfs=salamander missing obfs-password"};
inline constexpr Text<0> hy2_obfs_password_without_obfs{"hy2 obfs-password 需要 obfs=salamander",
                                                        "hy2 obfs-password requires obfs=salamander"};
inline constexpr Text<0> hy2_pin_sha256{"hy2 pinSHA256（证书指纹固定）暂不支持",
                                        "hy2 pinSHA256 (certificate pinning) is not supported"};
// An absent password and one that is present but empty are told apart; the empty case has its own
// text below.
inline constexpr Text<0> tuic_missing_password{"tuic 缺少 password", "tuic missing password"};
inline constexpr Text<0> invalid_tuic_uuid{"tuic UUID 无效", "invalid tuic UUID"};
inline constexpr Text<0> tuic_empty_password{"tuic 密码不能为空", "tuic password cannot be empty"};
inline constexpr Text<0> tuic_congestion_control{"tuic congestion_control 暂不支持",
                                                 "tuic congestion_control is not supported"};
inline constexpr Text<0> tuic_udp_relay_mode{"tuic udp_relay_mode 暂不支持", "tuic udp_relay_mode is not supported"};
inline constexpr Text<0> tuic_empty_alpn{"tuic alpn 为空", "tuic alpn is empty"};
inline constexpr Text<0> conflicting_cert_aliases{"URI 证书校验别名参数互相冲突",
                                                  "conflicting certificate verification alias parameters in URI"};
inline constexpr Text<0> invalid_uri{"URI 结构无效", "invalid URI syntax"};
inline constexpr Text<0> missing_server{"缺少服务器地址", "missing server host"};
inline constexpr Text<0> invalid_port{"缺少端口或端口无效", "missing or invalid port"};
// A path written after the port, as in `h:443/ws`, belongs in the query instead, as `?path=%2Fws`.
inline constexpr Text<0> uri_path{"URI 路径未通过 path 查询参数指定",
                                  "URI path must be passed via the `path` query parameter"};
inline constexpr Text<0> vmess_not_json{"vmess Base64 不是有效 JSON", "vmess Base64 is not valid JSON"};
// Kept apart from `vmess_not_json` because `[1]` is valid JSON and yet has no fields to read.
inline constexpr Text<0> vmess_not_object{"vmess JSON 必须是对象", "vmess JSON must be an object"};
inline constexpr Text<0> vmess_extension_fields{"vmess 含暂不支持的扩展字段",
                                                "vmess contains unsupported extension fields"};
inline constexpr Text<0> vmess_text_field_type{"vmess 文本字段类型错误", "vmess string field has invalid type"};
// The argument is the field's name. A missing `ps` is no such error: the node is then named
// `VMess`.
inline constexpr Text<1> vmess_missing_field{"vmess 缺少字段 {}", "vmess missing field {}"};
inline constexpr Text<0> invalid_vmess_uuid{"vmess UUID 无效", "invalid vmess UUID"};
inline constexpr Text<0> invalid_vmess_port{"vmess 端口无效", "invalid vmess port"};
inline constexpr Text<0> vmess_header_type{"vmess 传输伪装 type 暂不支持", "unsupported vmess transport header type"};
// The text uses the name of the configuration key, while the link itself carries `aid`: `"aid":2`
// becomes `alterId: 2`.
inline constexpr Text<0> invalid_vmess_alter_id{"vmess alterId 无效", "invalid vmess alterId"};
inline constexpr Text<0> vmess_tls_mode{"vmess TLS 类型暂不支持", "unsupported vmess TLS mode"};
inline constexpr Text<0> vmess_flag_type{"vmess 布尔字段类型错误", "vmess boolean field has invalid type"};
inline constexpr Text<0> not_a_share_link{"节点不是分享链接", "line is not a share link"};
inline constexpr Text<0> unsupported_scheme{
    "未支持的 URI 协议；当前支持 ss/vmess/trojan/vless/hy2(hysteria2)/tuic",
    "unsupported URI scheme (supported: ss/vmess/trojan/vless/hy2(hysteria2)/tuic)"};
// An escape can be well formed and still fail here: `%FF` is valid hex, but the byte 0xFF does not
// occur in UTF-8. `%ZZ` is not an escape at all, which is the case of the next text.
inline constexpr Text<0> invalid_utf8_escape{"无效 UTF-8 转义", "invalid UTF-8 escape sequence"};
inline constexpr Text<0> invalid_url_escape{"无效 URL 转义", "invalid URL escape sequence"};
// The number is written out and must be kept equal to `kMaxListNodes`. Blank lines do not count
// towards it.
inline constexpr Text<0> too_many_nodes{"节点数量超过 4096", "node count exceeds 4096"};
inline constexpr Text<3> line_failed{"{} 第 {} 行解析失败：{}", "{} line {} failed to parse: {}"};
// Also the answer to empty text, to whitespace alone and to a lone byte-order mark.
inline constexpr Text<0> empty_list{"列表没有节点", "list contains no nodes"};
// The size is written out and must follow `kMaxContentBytes`, 8 * 1024 * 1024 bytes. Content of
// exactly that size is accepted; one byte more is refused.
inline constexpr Text<0> content_too_large{"内容超过 8 MiB", "content exceeds 8 MiB"};
// An outbound with `protocol` where sing-box has `type` leads here, even when a `proxies` list
// stands beside it.
inline constexpr Text<0> native_v2ray{
    "检测到 V2Ray 原生 JSON，暂不支持其配置语义；请使用分享链接列表",
    "Detected native V2Ray JSON, which is not supported; use a share-link list instead"};
// Meant for text that reads as YAML but resembles no configuration, such as `just: a mapping` or
// `[1, 2]`. Text that fails as YAML, such as `a: b: c`, keeps the reader's error instead.
inline constexpr Text<0> unrecognized_format{
    "无法识别格式；支持 Clash YAML、sing-box JSON、Base64 和分享链接列表",
    "unrecognized format; supported: Clash YAML, sing-box JSON, Base64, and share-link lists"};
// Comes from checking profile content directly, for example `a: [`; converting a subscription
// reports the YAML error itself.
inline constexpr Text<0> invalid_profile_syntax{
    "Clash YAML/JSON 配置语法无效；支持 Clash YAML、sing-box JSON、Base64 与分享链接列表",
    "Invalid Clash YAML/JSON syntax; supports Clash YAML, sing-box JSON, Base64, and share-link lists"};
// Covers a recognised key of the wrong shape, such as `proxies: {a: 1}`, and a configuration with
// `proxy-providers` alone. An empty `proxies: []` is a list and passes.
inline constexpr Text<0> unknown_profile{
    "Clash YAML/未知配置：缺少 proxies 列表；支持 Clash YAML、sing-box JSON、Base64 与分享链接列表",
    "Unknown config or Clash YAML missing `proxies` list; supports Clash YAML, sing-box JSON, Base64, and share-link "
    "lists"};

}  // namespace velmoran::core::share_links::texts
