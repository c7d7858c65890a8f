/*
 * Defines message templates as constants, with the Chinese wording first and the English second.
 * The number in Text<N> equals the count of {} placeholders in each wording, and the caller passes
 * that many arguments, as in texts::dns_rcode(std::to_string(code)). The placeholders carry no
 * names or indexes, so both wordings have to use the arguments in the same order. The DNS check
 * uses these texts both as notes inside its result and as the message of a failed one.
 */
#pragma once
// The diagnosis' user-visible texts, each once in Chinese and English.
#include "core/base/message.h"

namespace velmoran::app::diagnose::texts {

using core::Text;

// A probe's reply of an error status, after its URL (the same in both languages).
inline constexpr Text<2> probe_status_code{"{}: status code {}", "{}: status code {}"};

// The checks.
inline constexpr Text<0> core_running{"内核进程运行中", "Core process is running"};
inline constexpr Text<0> core_stopped{"内核未运行", "Core is not running"};
inline constexpr Text<0> core_starting{"内核正在启动", "Core is starting"};
inline constexpr Text<0> controller_missing{"运行中但控制器信息缺失", "Running, but controller info is missing"};
inline constexpr Text<1> listener_ok{"127.0.0.1:{} 可连接", "127.0.0.1:{} reachable"};
inline constexpr Text<1> invalid_proxy{"proxy 配置错误：{}", "Invalid proxy settings: {}"};
// The 204 is part of the wording, so the text fits only a probe that got exactly that status.
inline constexpr Text<0> proxied_ok{"经混合端口显式 HTTP 代理访问测试站点成功（HTTP 204）",
                                    "Test endpoint reached via explicit mixed HTTP proxy (HTTP 204)"};
inline constexpr Text<1> probe_status{"探测返回 HTTP {}", "Probe returned HTTP {}"};
inline constexpr Text<1> proxied_failed{"经内核访问外网失败：{}", "Failed to reach endpoint through core: {}"};
inline constexpr Text<1> dns_ok{"解析正常（{}）", "Resolved ({})"};
inline constexpr Text<1> dns_failed{"系统 DNS 解析失败：{}", "System DNS lookup failed: {}"};

// The system-proxy row.
inline constexpr Text<0> inspect_failed{"系统代理读取失败，无法验证端点", "Failed to inspect system proxy settings"};
inline constexpr Text<0> off_tun_ready{"系统代理已关闭，Velmoran 的 TUN 接管已就绪",
                                       "System proxy is off; Velmoran TUN capture is ready"};
inline constexpr Text<0> off_explicit{"系统代理未开启；仍可通过混合端口使用显式代理",
                                      "System proxy is off; explicit proxy is still available on the mixed port"};
inline constexpr Text<0> not_in_use{"系统代理未使用", "System proxy not in use"};
inline constexpr Text<1> configured{"系统代理端点指向本应用 :{}；未验证浏览器是否使用该设置",
                                    "System proxy points to Velmoran :{}; browser usage not verified"};
inline constexpr Text<2> partial{"仅部分网络服务指向本应用 :{}（{}）",
                                 "Only some network services point to Velmoran :{} ({})"};
inline constexpr Text<1> part_configured{"已配置：{}", "configured: {}"};
inline constexpr Text<1> part_partial{"部分开启：{}", "partial: {}"};
inline constexpr Text<1> part_off{"未配置：{}", "off: {}"};
// The Chinese mark is full width and needs no space; the English one brings its own, so callers
// add none.
inline constexpr Text<0> separator{"；", "; "};
inline constexpr Text<1> automatic{"检测到自动代理设置（{}），无法确认流量经过本应用",
                                   "Automatic proxy configuration detected ({}); cannot confirm traffic routes through "
                                   "Velmoran"};
// Argument order: the subject that opens the sentence, the port after the colon, then the affected
// services in brackets.
inline constexpr Text<3> not_all{"{} 未全部指向本应用 :{}（异常服务：{}）",
                                 "{} not all pointing to Velmoran :{} (affected: {})"};
inline constexpr Text<0> tun_ready{"Velmoran 的 TUN 接管已就绪", "Velmoran TUN capture is ready"};
inline constexpr Text<0> tun_inactive{"TUN 已开启，但 Velmoran 的捕获路由或适配器未就绪",
                                      "TUN is enabled, but Velmoran's capture route or adapter is not ready"};
inline constexpr Text<0> tun_unknown{"无法验证 Velmoran 的 TUN 接管状态",
                                     "Unable to verify Velmoran TUN capture state"};

// The DNS diagnosis.
inline constexpr Text<0> dns_busy{"DNS 检查仍在进行，请稍后重试", "DNS check is still running; try again shortly"};
inline constexpr Text<0> dns_empty{"请输入要检查的域名", "Enter a domain to inspect"};
inline constexpr Text<0> dns_ip{"请输入域名，不是 IP 地址", "Enter a domain, not an IP address"};
// The 253 mirrors the size() >= 254 test in normalize_dns_domain; the two have to change together.
inline constexpr Text<0> dns_too_long{"域名过长（最多 253 个字符）", "Domain is too long (max 253 characters)"};
inline constexpr Text<0> dns_ascii{"仅支持 ASCII 主机名；国际化域名请填写 punycode",
                                   "Only ASCII hostnames are supported; enter punycode for IDN"};
// For a fixed set of characters searched in the whole name; dns_label_chars covers whatever else
// fails inside a label, such as '!'.
inline constexpr Text<0> dns_chars{"域名包含不支持的字符", "Domain contains unsupported characters"};
inline constexpr Text<0> dns_label_chars{"域名含不支持的字符", "Domain contains unsupported characters"};
inline constexpr Text<0> dns_empty_label{"域名存在空标签", "Domain contains an empty label"};
inline constexpr Text<0> dns_label_long{"域名标签过长（每段最多 63 个字符）",
                                        "Domain label is too long (max 63 characters per label)"};
inline constexpr Text<0> dns_hyphen{"域名标签不能以连字符开头或结尾",
                                    "Domain labels cannot start or end with a hyphen"};
inline constexpr Text<0> dns_type{"仅支持 A 或 AAAA 记录", "Only A or AAAA records are supported"};
inline constexpr Text<0> dns_changing{"配置正在切换，请稍后重试", "Configuration is changing; try again shortly"};
// Comes after both lookups have run, while dns_changing refuses the check before either starts.
inline constexpr Text<0> dns_discarded{"配置或内核已变化，本次结果已丢弃",
                                       "Configuration or core changed; result discarded"};
// A note and not a failure: the check still returns its JSON, with the verdict kernel_unavailable.
inline constexpr Text<0> dns_core_stopped{"内核未运行，只记录了系统解析结果",
                                          "Core is not running; recorded only the OS lookup"};
// Concerns the system path alone, and a running engine is still asked; dns_busy refuses the whole
// check.
inline constexpr Text<0> dns_previous_lookup{"此前系统解析仍未返回，请稍后重试",
                                             "Previous OS lookup is still running; try again shortly"};
// The 5 repeats the wait in system_path and has to follow it.
inline constexpr Text<0> dns_system_timeout{"系统解析器在 5 秒内没有返回结果",
                                            "System resolver did not return within 5 seconds"};
inline constexpr Text<0> dns_system_empty{"系统解析器没有返回地址", "System resolver returned no addresses"};
inline constexpr Text<0> dns_not_found{"系统解析器未返回该主机名的地址（NXDOMAIN 与无记录无法区分）",
                                       "System resolver returned no address for host (NXDOMAIN and no-record cannot be "
                                       "distinguished)"};
// The resolver itself reported a timeout; dns_system_timeout is for one still silent when the wait
// ends.
inline constexpr Text<0> dns_timed_out{"系统解析器超时", "System resolver timed out"};
inline constexpr Text<0> dns_temporary{"系统解析器暂时无法解析，请稍后重试",
                                       "System resolver failed temporarily; try again shortly"};
inline constexpr Text<0> dns_lookup_failed{"系统解析失败", "System lookup failed"};
inline constexpr Text<0> dns_note_separator{"：", ": "};
// Also shown when an endpoint exists but its port could not be tied to the engine, as diagnose_dns
// drops it then.
inline constexpr Text<0> dns_no_controller{"内核运行中但没有可用的控制器信息",
                                           "Core is running but controller details are unavailable"};
// For valid JSON without a usable integer Status; malformed JSON gets a fixed English note in
// engine_path.
inline constexpr Text<0> dns_unrecognized{"内核返回了无法识别的 DNS 报文",
                                          "Core returned an unrecognized DNS response"};
inline constexpr Text<1> dns_rcode{"内核返回 RCODE {}", "Core returned RCODE {}"};
inline constexpr Text<1> dns_no_answer{"内核返回 RCODE 0，但没有 {} 应答",
                                       "Core returned RCODE 0 without any {} answer"};

}  // namespace velmoran::app::diagnose::texts
