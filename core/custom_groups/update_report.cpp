#include "core/custom_groups/update_report.h"

#include <fmt/format.h>

#include "core/store/store_edits.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::groups {

std::expected<void, std::string> apply_update_and_check_groups(StoreSchema& working, const FetchedContent& fetched,
                                                               const GroupsRender& render) {
  if (auto set = set_profile_content(working.profiles, fetched.profile_id, fetched.content, fetched.updated_at,
                                     fetched.traffic);
      !set)
    return std::unexpected(std::move(set.error()));
  auto report = render(working, fetched.profile_id, !fetched.safe_mode);
  if (!report) return std::unexpected(std::move(report.error()));
  return {};
}

std::optional<std::map<std::string, yaml::Value>> index_proxies_by_name(std::string_view config) {
  auto doc = yaml::read(config);
  if (!doc) return std::nullopt;
  const yaml::Value& top = doc->untagged();
  const yaml::Value* proxies = top.is_mapping() ? top.find("proxies") : nullptr;
  if (!proxies || !proxies->untagged().is_sequence()) return std::nullopt;
  std::map<std::string, yaml::Value> index;
  for (const auto& element : proxies->untagged().items()) {
    const yaml::Value& node = element.untagged();
    const yaml::Value* name = node.is_mapping() ? node.find("name") : nullptr;
    if (!name || !name->untagged().is_string()) return std::nullopt;
    index.insert_or_assign(*name->untagged().as_string(), node);
  }
  return index;
}

std::string summarize_names(std::span<const std::string> names, bool english) {
  const std::size_t shown = std::min<std::size_t>(names.size(), 5);
  const std::string joined = fmt::format("{}", fmt::join(names.first(shown), english ? ", " : "、"));
  if (names.size() <= 5) return joined;
  return english ? fmt::format("{} and {} more", joined, names.size() - 5)
                 : fmt::format("{} 等共 {} 个", joined, names.size());
}

std::string custom_group_report_lines(std::span<const GroupDegradation> report, bool english) {
  std::string out;
  for (const auto& entry : report) {
    if (!out.empty()) out += '\n';
    const std::string list = summarize_names(entry.missing, english);
    const std::string& name = entry.group_name;
    if (entry.skipped && entry.missing.empty())
      out += english ? fmt::format("\"{}\": name filter matched no nodes; skipped this group", name)
                     : fmt::format("「{}」：名称过滤未匹配到节点，已暂时跳过该组", name);
    else if (entry.skipped)
      out += english ? fmt::format("\"{}\": all selected nodes are missing ({}); skipped this group", name, list)
                     : fmt::format("「{}」：全部指定节点已失效（{}），已暂时跳过该组", name, list);
    else
      out += english ? fmt::format("\"{}\": skipped {} missing node(s) ({}); kept remaining available nodes", name,
                                   entry.missing.size(), list)
                     : fmt::format("「{}」：已跳过 {} 个失效节点（{}），保留其余可用节点", name, entry.missing.size(), list);
  }
  return out;
}

}  // namespace velmoran::core::groups
