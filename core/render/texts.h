/*
 * Holds compile-time constants, each pairing a Chinese wording with its English one, in that
 * order. The number given to Text equals the count of {} placeholders in each of the two wordings,
 * and the arguments fill both in the same order. A placeholder added, dropped or moved must
 * therefore change in both strings, and a changed count in the type as well. Limits quoted in the
 * wordings, such as the number of upstreams, are plain text and do not follow the code that
 * enforces them.
 */
#pragma once
// The texts of the render pipeline, each once in Chinese and English: render errors, override
// and script failures, and the application's DNS settings.
#include "core/base/message.h"

namespace velmoran::core::render::texts {

// Render errors. The first three are English in both languages.
inline constexpr Text<0> no_active_profile{"no active profile", "no active profile"};
inline constexpr Text<1> active_profile_missing{"active profile {} missing", "active profile {} missing"};
inline constexpr Text<1> invalid_yaml{"invalid yaml: {}", "invalid yaml: {}"};
inline constexpr Text<0> invalid_config_syntax{"配置语法无效", "Invalid config syntax"};
// Native sing-box configs are JSON with a schema of their own, while mihomo reads the Clash YAML
// schema, so the text offers another core or another profile.
inline constexpr Text<0> native_singbox_on_mihomo{
    "mihomo 无法加载原生 sing-box 配置；请切换到 sing-box 内核，或导入 Clash/mihomo 订阅",
    "mihomo cannot load native sing-box configs; switch to sing-box or import a Clash/mihomo profile"};
inline constexpr Text<0> native_singbox_custom_dns{
    "原生 sing-box 配置暂不支持应用级自定义 DNS；请沿用订阅自带的 DNS",
    "Native sing-box configs do not support app-level custom DNS yet; inherit the profile's DNS"};
// The override's name, its failure.
inline constexpr Text<2> override_failed{"覆写「{}」失败：{}", "Override \"{}\" failed: {}"};

// Overrides and scripts.
inline constexpr Text<0> merge_not_a_mapping{"合并覆写的顶层必须是 YAML 映射",
                                             "Top level of a merge override must be a YAML mapping"};
inline constexpr Text<1> js_runtime_error{"JS 运行错误：{}", "JS runtime error: {}"};
inline constexpr Text<0> script_execution_failed{"脚本执行失败（请检查语法或配置字段）",
                                                 "Script execution failed (check syntax or config fields)"};
// The fixed text, then the script's own exception on a line of its own: with the line of the
// script it names, or without.
inline constexpr Text<3> script_exception_at_line{"{}\n第 {} 行：{}", "{}\nline {}: {}"};
inline constexpr Text<2> script_exception{"{}\n{}", "{}\n{}"};
inline constexpr Text<0> not_an_object{"脚本必须返回对象（main(config) -> config）",
                                       "Script must return an object (main(config) -> config)"};
inline constexpr Text<1> json_conversion_failed{"JSON 转换失败：{}", "JSON conversion failed: {}"};
inline constexpr Text<0> configuration_conversion_failed{"配置转换失败", "Configuration conversion failed"};
// The five seconds are written into both wordings, so a different time limit needs both edited.
inline constexpr Text<0> script_timed_out{"执行超时（5 秒），脚本已终止",
                                          "Execution timed out (5s); script terminated"};
// One wording covers five kinds of limit and has no placeholder, so the user is not told which of
// them was hit.
inline constexpr Text<0> script_budget_exceeded{
    "脚本超出执行预算（输入/循环/递归/内存/输出限制），已被终止",
    "Script exceeded execution budget (input/loop/recursion/memory/output limit) and was terminated"};
inline constexpr Text<0> script_worker_failed{"脚本工作进程失败，未在主进程内重试",
                                              "Script worker process failed and was not retried in-process"};

// The application's DNS settings.
inline constexpr Text<0> too_many_upstreams{"每类 DNS 上游最多 8 条", "At most 8 DNS upstreams per category"};
inline constexpr Text<0> empty_upstream{"DNS 上游不能为空", "DNS upstream cannot be empty"};
inline constexpr Text<0> unsupported_upstream_protocol{"不支持的 DNS 上游协议（支持 https/tls/udp）",
                                                       "Unsupported DNS upstream protocol (supported: https/tls/udp)"};
inline constexpr Text<0> unsupported_upstream_parts{
    "DNS 上游包含不支持的空白、凭据、查询参数或片段",
    "DNS upstream contains unsupported whitespace, credentials, query parameters, or fragments"};
inline constexpr Text<0> invalid_upstream_address{"DNS 上游地址或端口无效", "Invalid DNS upstream address or port"};
// An IPv6 address has colons of its own, so brackets are what separate it from a port, as in
// [2001:db8::1]:853.
inline constexpr Text<0> upstream_without_server{
    "DNS 上游缺少有效服务器地址（IPv6 请使用方括号）",
    "DNS upstream is missing a valid server address (wrap IPv6 in brackets)"};
inline constexpr Text<0> upstream_port_range{"DNS 上游端口必须在 1–65535 范围内",
                                             "DNS upstream port must be within 1–65535"};
// DNS over HTTPS is addressed by a URL, which can hold a path such as /dns-query; tls and udp
// upstreams have only a server and a port.
inline constexpr Text<0> path_without_https{"仅 HTTPS DNS 支持路径", "Paths are only supported for HTTPS DNS"};
inline constexpr Text<0> upstream_required{"自定义 DNS 至少需要一个上游（代理业务或直连业务）",
                                           "Custom DNS requires at least one upstream (proxy or direct)"};
// The loop meant here: a node's host name has to be resolved before the node can carry traffic, so
// a resolver reached only through that node could never answer the first query.
inline constexpr Text<0> proxy_dns_loop{"代理 DNS 需要直连或节点引导上游，避免循环依赖",
                                        "Proxy DNS requires a direct or bootstrap upstream to avoid resolution loops"};
inline constexpr Text<0> singbox_bootstrap{
    "sing-box 暂不支持独立节点引导上游；请先清空该项或沿用订阅",
    "sing-box does not support separate bootstrap upstreams yet; clear bootstrap DNS or inherit profile DNS"};
// One of each kind is the condition: by this wording two proxy upstreams without a direct one are
// as unacceptable as two of both.
inline constexpr Text<0> singbox_one_of_each{
    "sing-box 自定义 DNS 需要代理和直连上游各一条，暂不支持多上游",
    "sing-box custom DNS requires one proxy upstream and one direct upstream; multiple upstreams are not supported "
    "yet"};
// An upstream given by host name would itself need a DNS answer before it could be asked for one.
inline constexpr Text<0> singbox_direct_ip{"sing-box 直连 DNS 必须使用 IP 地址，避免解析上游自身的循环依赖",
                                           "sing-box direct DNS must use an IP address to avoid resolution loops"};
inline constexpr Text<0> invalid_dns_syntax{"DNS 配置语法无效", "Invalid DNS configuration syntax"};
inline constexpr Text<0> no_match_target{"无法确定 DNS 可用的 MATCH 出站目标",
                                         "Could not determine a valid MATCH outbound target for DNS"};

}  // namespace velmoran::core::render::texts
