/*
 * Holds message texts as compile-time constants that yield a message when called. The number in
 * Text<N> is how many arguments the call takes, and the Chinese wording comes first, the English
 * second. Plain {} placeholders take the arguments in order; numbered ones are needed where the
 * languages order or choose them differently, as in nodes_missing, where Chinese puts the name
 * first and English the count. Changing a placeholder therefore means checking both wordings and
 * the callers' argument order. Tests compare many of these texts literally.
 */
#pragma once
// The texts of custom groups, each once in Chinese and English: the refusals of the checks, the
// render step and the dialog, and the lines of the update report.
#include "core/base/message.h"

namespace velmoran::core::groups::texts {

// The stored list of groups.
inline constexpr Text<0> too_many_groups{"自定义组最多 32 个", "At most 32 custom groups"};
// Also the preview's answer to a draft that takes another group's name; it then sits in the
// resolution with empty lists.
inline constexpr Text<0> invalid_identity{"组名无效或重复", "Invalid or duplicate group identity/name"};
inline constexpr Text<0> selection_too_large{"成员选择过大", "Group selection too large"};
inline constexpr Text<0> distinct_nodes_required{"请选择不重复的具体节点", "Select distinct concrete nodes"};
inline constexpr Text<0> filter_required{"请输入名称过滤条件", "Name filter is required"};
inline constexpr Text<0> invalid_test_url{"测试地址无效", "Invalid test URL"};
// Only the English wording spells out the limits. The upper tolerance bound, 65535, is the largest
// value a 16-bit unsigned field can hold.
inline constexpr Text<0> url_test_out_of_range{"自动测试参数超出双内核共同范围",
                                               "URL-test requires HTTP(S), interval 30..86400s, tolerance 1..65535ms"};

// The source configuration and the members of one group (the group's name first).
inline constexpr Text<0> clash_inline_only{"首版仅支持 Clash 格式内联节点",
                                           "Only Clash-format inline proxies are supported"};
inline constexpr Text<0> node_without_name{"节点缺少名称", "Node has no name"};
// A refusal here, whereas index_proxies_by_name accepts equal names and keeps the last node.
inline constexpr Text<0> duplicate_node_names{"来源节点名称重复", "Duplicate node names"};
inline constexpr Text<1> conflicts_with_group{"自定义组「{}」与订阅分组重名，请修改自定义组名称后重新更新",
                                              "Custom group \"{}\" conflicts with a subscription group of the same "
                                              "name; rename the custom group and update again"};
inline constexpr Text<1> conflicts_with_node{"自定义组「{}」与订阅节点重名，请修改自定义组名称后重新更新",
                                             "Custom group \"{}\" conflicts with a subscription node of the same name; "
                                             "rename the custom group and update again"};
inline constexpr Text<1> filter_matched_nothing{
    "自定义组「{}」按当前过滤条件未匹配到可用节点",
    "Custom group \"{}\" matched no available nodes with the current filter"};
inline constexpr Text<1> unsupported_members{
    "自定义组「{}」包含不支持的成员（不支持嵌套组或 DIRECT 候选）",
    "Custom group \"{}\" contains unsupported members (nested groups and DIRECT are not supported)"};
// The group's name, how many of its nodes are missing.
inline constexpr Text<2> nodes_missing{"自定义组「{0}」有 {1} 个节点已不在当前订阅中",
                                       "{1} node(s) in custom group \"{0}\" are missing from the current subscription"};
inline constexpr Text<1> no_candidates{"自定义组「{}」解析后没有候选节点",
                                       "Custom group \"{}\" has no candidate nodes"};

// The render step.
inline constexpr Text<0> invalid_source_configuration{"来源配置无效", "Invalid source configuration"};
inline constexpr Text<0> invalid_source_groups{"来源策略组格式无效", "Invalid source groups"};
inline constexpr Text<0> group_serialization_failed{"策略组编码失败", "Group serialization failed"};
inline constexpr Text<0> native_without_outbounds{"原生 sing-box 配置缺少 outbounds 数组或 route 对象",
                                                  "Native sing-box config has no outbounds array or route object"};
inline constexpr Text<1> conflicts_with_native_outbound{
    "自定义组「{}」与原生 sing-box 出站重名，请修改自定义组名称后重新更新",
    "Custom group \"{}\" conflicts with a native sing-box outbound; rename the custom group and update again"};
inline constexpr Text<0> invalid_outbounds{"outbounds 格式无效", "Invalid outbounds"};
inline constexpr Text<0> invalid_rendered_source{"渲染后配置无效", "Invalid rendered source"};
// Flags change node names: "HK 1" becomes "🇭🇰|HK 1". A group of exactly that name is free before
// the flags are added and taken afterwards, so a clash can first appear at this point.
inline constexpr Text<1> conflicts_after_flags{
    "旗帜补全后自定义组「{}」与订阅节点或分组重名，请修改自定义组名称后重新更新",
    "Custom group \"{}\" conflicts with a subscription node or group after flag enrichment; rename the custom group "
    "and update again"};

// The dialog's source and preview.
inline constexpr Text<0> source_unusable{"当前来源无法解析或不是 Clash 内联节点配置",
                                         "Current profile cannot be parsed or is not a Clash inline proxy config"};
// Has the same Chinese wording as invalid_source_configuration; only the English tells the two
// apart.
inline constexpr Text<0> invalid_source_profile{"来源配置无效", "Invalid source profile"};
// Belongs to a single group whose profile is not the active one, so it can appear while the view
// as a whole has no error.
inline constexpr Text<0> source_inactive{"来源未激活或已移除", "Source is inactive or removed"};
// Answers a preview whose token no longer matches, and also one whose draft belongs to a profile
// other than the active one.
inline constexpr Text<0> source_changed{"来源已变化，请刷新", "Source changed; please reload"};
// Carried in a resolution with empty lists when the source loaded but the render of the draft
// group gave nothing.
inline constexpr Text<0> cannot_render_equivalently{
    "当前内核不能等价渲染此组或现有配置", "Current core cannot render this group or configuration equivalently"};

// Saving the list of groups.
inline constexpr Text<0> groups_changed{"来源或组列表已变化，请刷新", "Source or groups changed; please reload"};
inline constexpr Text<0> source_references_group{
    "来源配置可能仍引用此组，不能删除或重命名",
    "Source configuration still references this group and cannot remove or rename it"};
inline constexpr Text<0> rules_reference_group{
    "组仍被分流规则引用，不能删除或重命名",
    "Group is still referenced by routing rules and cannot be removed or renamed"};
inline constexpr Text<0> activate_source_first{"请先激活该组来源", "Activate this group's source profile first"};
inline constexpr Text<0> could_not_apply{"自定义组无法应用，原配置保留",
                                         "Custom group could not be applied; existing configuration preserved"};

// The update report: one line per degraded group (its name first), and the names of missing
// nodes, at most five, then how many more (English) or how many in all (Chinese).
inline constexpr Text<1> filter_skipped{"「{}」：名称过滤未匹配到节点，已暂时跳过该组",
                                        "\"{}\": name filter matched no nodes; skipped this group"};
// The second argument is itself a message, the summary of the missing names, so it follows the
// same language as the line around it.
inline constexpr Text<2> all_missing_skipped{"「{}」：全部指定节点已失效（{}），已暂时跳过该组",
                                             "\"{}\": all selected nodes are missing ({}); skipped this group"};
// Takes the name, the full count and the summary, in that order. The count is not capped at five:
// seven missing nodes give "skipped 7" even though five are named.
inline constexpr Text<3> missing_skipped{"「{}」：已跳过 {} 个失效节点（{}），保留其余可用节点",
                                         "\"{}\": skipped {} missing node(s) ({}); kept remaining available nodes"};
// The arguments are the joined names, the number left over and the total. Each language leaves one
// of them unused, so the placeholders must be numbered: seven names end in "and 2 more" in English
// but state a total of 7 in Chinese.
inline constexpr Text<3> more_names{"{0} 等共 {2} 个", "{0} and {1} more"};
// The same in both languages, but kept as a text because it is passed as the separator when the
// report lines are joined.
inline constexpr Text<0> line_break{"\n", "\n"};

}  // namespace velmoran::core::groups::texts
