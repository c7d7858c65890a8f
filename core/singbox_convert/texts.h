/*
 * Bilingual templates for what the user reads when a profile cannot be converted. The number in
 * Text<N> is the count of {} slots, and both wordings carry that many slots in the same order, so
 * one list of arguments serves both languages; a new slot means changing N and both strings
 * together. Some entries are full sentences, while others are fragments worded to sit in a slot of
 * a longer one, such as a refused field in node_field or a reason in group_field. Rewording a
 * fragment therefore means reading it inside its frame.
 */
#pragma once
// The texts of the conversion's refusals, each once in Chinese and English.
#include "core/base/message.h"

namespace velmoran::core::singbox::texts {

// The frames of ConvertError::message(), by kind.
inline constexpr Text<1> unsupported_proxy_type{"不支持的代理类型：{}", "Unsupported proxy type: {}"};
inline constexpr Text<1> unsupported_rule_type{"不支持的规则类型：{}", "Unsupported rule type: {}"};
inline constexpr Text<0> missing_proxies{"配置缺少 proxies 段", "Configuration is missing `proxies`"};
inline constexpr Text<1> parse_failed{"解析失败：{}", "Parse failed: {}"};
// The first slot takes the affected sections and the second the advice. The stop between them
// belongs to the frame, so a fragment put in the first slot needs no stop of its own.
inline constexpr Text<2> drops_semantics{"切换到 sing-box 会丢失以下配置的解析语义：{}。{}",
                                         "Switching to sing-box would drop resolution semantics for: {}. {}"};

// Top-level sections that sing-box cannot carry with the same meaning.
inline constexpr Text<0> dns_section{"dns（自定义 DNS 上游与分域名解析）",
                                     "dns (custom DNS upstreams & domain routing)"};
inline constexpr Text<0> hosts_section{"hosts（本地域名映射）", "hosts (local host mappings)"};
inline constexpr Text<0> sniffer_section{"sniffer（域名嗅探）", "sniffer (domain sniffing)"};
inline constexpr Text<0> tun_section{"tun（内核自带 TUN 配置）", "tun (inline core TUN config)"};
// Worded for the second slot of drops_semantics. With hosts_section in the first, the English
// reads "... semantics for: hosts (local host mappings). Keep using mihomo, or remove these
// sections ...".
inline constexpr Text<0> sections_advice{"请保持 mihomo 内核，或在订阅中移除这些段后重试",
                                         "Keep using mihomo, or remove these sections from the profile and retry"};

// Names of nodes and groups.
inline constexpr Text<1> proxy_name_reserved{"节点名「{}」保留或为空，不能作为出站标识",
                                             "Proxy name \"{}\" is empty or reserved"};
inline constexpr Text<1> duplicate_proxy_name{"重复的节点名称或与保留出站重名「{}」",
                                              "Duplicate or reserved proxy name \"{}\""};
// The quotes around the slot keep an empty name visible: it shows as "" instead of leaving a gap
// in the sentence.
inline constexpr Text<1> group_name_reserved{"策略组名「{}」保留或为空",
                                             "Policy group name \"{}\" is empty or reserved"};
inline constexpr Text<1> duplicate_group_name{"重复的策略组名「{}」", "Duplicate policy group name \"{}\""};

// Rules.
inline constexpr Text<1> rules_section_type{"rules 段类型错误：期望列表，实际 {}",
                                            "Invalid `rules` section type: expected list, got {}"};
// The first slot is the entry's number and the second the reason, so 3 with missing_target gives
// "rules entry 3: missing target outbound".
inline constexpr Text<2> rule_entry{"rules 第 {} 条：{}", "rules entry {}: {}"};
// The same prefix as rule_entry without the colon and the reason, for naming a place alone. Keep
// the two wordings in step.
inline constexpr Text<1> rule_position{"rules 第 {} 条", "rules entry {}"};
// Starts in lower case in English, like the reasons after it down to invalid_dst_port, because it
// is worded to follow the colon of rule_entry.
inline constexpr Text<1> expected_string_rule{"期望字符串规则，实际 {}", "expected string rule, got {}"};
inline constexpr Text<0> missing_rule_type{"缺少规则类型", "missing rule type"};
inline constexpr Text<0> missing_target{"缺少目标出站", "missing target outbound"};
inline constexpr Text<0> undefined_target{"目标出站未定义", "target outbound is not defined"};
inline constexpr Text<0> extra_rule_params{"包含当前无法等价转换的额外参数（例如 no-resolve）",
                                           "contains unsupported extra parameters (such as no-resolve)"};
inline constexpr Text<0> match_not_last{"MATCH 必须位于最后，且只能出现一次",
                                        "MATCH must appear only once and at the end"};
inline constexpr Text<0> missing_payload{"缺少匹配参数", "missing rule payload"};
inline constexpr Text<0> invalid_geoip_payload{"GEOIP 参数无效", "invalid GEOIP payload"};
inline constexpr Text<0> invalid_geosite_payload{"GEOSITE 参数无效", "invalid GEOSITE payload"};
inline constexpr Text<0> invalid_dst_port{"DST-PORT 端口无效", "invalid DST-PORT port"};
// The three rule-set texts begin with a capital in English, so they read as sentences of their own
// and not as the tail of rule_entry.
inline constexpr Text<0> invalid_geoip_rule_set{"规则集 GEOIP 参数包含非法字符", "Invalid GEOIP rule-set payload"};
inline constexpr Text<0> invalid_geosite_rule_set{"规则集 GEOSITE 参数包含非法字符",
                                                  "Invalid GEOSITE rule-set payload"};
inline constexpr Text<0> invalid_local_rule_set{"本地规则集标签包含非法字符", "Invalid local rule-set tag"};

// Nodes: the node's name, its type and the refused field.
inline constexpr Text<3> node_field{"节点「{}」（{}）的 {} 无法等价转换，请使用 mihomo 内核",
                                    "Node \"{}\" ({}) field `{}` cannot be converted equivalently; use mihomo"};
// Returned by build_ws_transport as the field text. It has no slot, so the message does not tell
// which key was unknown.
inline constexpr Text<0> ws_opts_unknown_field{"ws-opts（未知字段）", "ws-opts (unknown field)"};

// Policy groups: the group's name first.
inline constexpr Text<4> group_field{
    "策略组「{}」字段 {} = {}：sing-box 无等价表达（{}）；请继续使用 mihomo 或修改源配置",
    "Policy group \"{}\" field `{} = {}` has no sing-box equivalent ({}); keep using mihomo or edit the profile"};
// The first of the short reasons that fit the last slot of group_field, inside its brackets. They
// carry no group name and no final stop, since the frame supplies both.
inline constexpr Text<0> no_health_check{"sing-box selector 无健康检查字段",
                                         "sing-box selector has no health-check fields"};
inline constexpr Text<0> no_empty_fallback{"sing-box 策略组无空组回退字段",
                                           "sing-box policy groups have no empty-fallback field"};
// This reason names a limit of the converter, where the two before it name a field that sing-box
// lacks. Keep that difference when adding a reason, as it tells the user which side the obstacle
// is on.
inline constexpr Text<0> no_exclusion_filters{"转换器无法保留成员排除规则",
                                              "converter cannot preserve member exclusion filters"};
inline constexpr Text<0> no_provider_expansion{"转换器无法展开节点提供者", "converter cannot expand proxy providers"};
inline constexpr Text<0> no_max_failed_times{"sing-box 策略组无失败次数触发重测字段",
                                             "sing-box policy groups have no max-failed-times field"};
inline constexpr Text<0> no_test_timeout{"sing-box 策略组无逐组测速超时字段",
                                         "sing-box policy groups have no per-group test timeout field"};
inline constexpr Text<0> providers_outside_model{
    "节点提供者不在转换模型内，成员集合无法等价展开",
    "proxy providers are outside the conversion model; member set cannot be expanded equivalently"};
inline constexpr Text<0> include_all_providers{
    "成员来源含提供者节点，转换器无法等价展开",
    "member list includes provider proxies that cannot be expanded equivalently"};
inline constexpr Text<0> filter_outside_model{"成员过滤规则不在转换模型内",
                                              "member filter rules are outside the conversion model"};
inline constexpr Text<0> no_group_udp_toggle{"sing-box 策略组无逐组 UDP 开关",
                                             "sing-box policy groups have no per-group UDP toggle"};
inline constexpr Text<0> no_expected_status{"sing-box urltest 无健康状态码判定字段",
                                            "sing-box urltest has no expected-status health check field"};
inline constexpr Text<0> no_lazy_toggle{"sing-box urltest 无按需测速开关",
                                        "sing-box urltest has no lazy probing toggle"};
// Unlike its neighbours, this reason describes what mihomo does, because the difference lies in
// its behaviour and not in a field that the profile sets.
inline constexpr Text<0> empty_group_fallback{"没有已声明节点时 mihomo 使用空组回退",
                                              "mihomo falls back on empty groups when no proxies are declared"};
inline constexpr Text<2> invalid_default_selected{
    "策略组「{}」的 default-selected={} 非法：必须是成员名称",
    "Policy group \"{}\" has invalid default-selected={}: must be a member name"};
// The group's name, how it sets the tolerance, the sing-box version.
inline constexpr Text<3> zero_tolerance{
    "策略组「{}」的 {}：sing-box {} 会改用 50ms，无法等价保留零容差；请继续使用 mihomo，或在源配置中显式设置 "
    "1..65535ms "
    "的正 tolerance",
    "Policy group \"{}\" uses {}, which sing-box {} coerces to 50ms; keep using mihomo or set an explicit positive "
    "tolerance (1..65535ms)"};
// Fits the second slot of zero_tolerance, for a group that sets no value: "uses unset tolerance
// (mihomo defaults to 0ms), which sing-box ... coerces to 50ms".
inline constexpr Text<0> unset_tolerance{"tolerance 未配置（mihomo 默认 0ms）",
                                         "unset tolerance (mihomo defaults to 0ms)"};
// By this wording 0 is a valid tolerance and 65536 is not. A zero has its own text,
// zero_tolerance, which is why that one advises 1..65535 and this one says 0..65535.
inline constexpr Text<2> invalid_tolerance{
    "策略组「{}」的 tolerance={} 非法：必须是 0..65535 的整数（毫秒）",
    "Policy group \"{}\" has invalid tolerance={}: must be an integer in 0..65535 ms"};
// The third slot is the upper bound in seconds. It is passed in and not written into the text, so
// the message follows whatever limit the caller checks against.
inline constexpr Text<3> invalid_interval{
    "策略组「{}」的 interval={} 非法：必须是 0..{} 的整数（秒）",
    "Policy group \"{}\" has invalid interval={}: must be an integer in 0..{} seconds"};
inline constexpr Text<1> no_members{"策略组「{}」没有成员", "Policy group \"{}\" has no members"};
// The group comes first and the member second. Both are plain names, so swapped arguments would
// still give a believable but wrong message.
inline constexpr Text<2> unknown_member{"策略组「{}」引用了不存在的成员「{}」",
                                        "Policy group \"{}\" references unknown member \"{}\""};
// The adjacent literals join into one string, so the space at the end of the first English piece
// is what separates the dash from "keep".
inline constexpr Text<2> no_equivalent_group_type{
    "策略组「{}」类型 {}：sing-box 无等价转换，降级会失去自动选路语义；请继续使用 mihomo 或修改源配置",
    "Policy group \"{}\" type `{}` has no sing-box equivalent; fallback would drop automatic selection semantics — "
    "keep using mihomo or update the profile"};
// Names only the type, not the group, so a message built from it must say elsewhere which group is
// meant.
inline constexpr Text<1> group_type{"组类型 {}", "group type {}"};

}  // namespace velmoran::core::singbox::texts
