/*
 * Indexes a configuration's nodes by name and words the report on degraded groups; the two parts
 * share no state. For the report, custom_group_report_lines picks a text per entry and has
 * summarize_names shorten the missing names. Everything stays a Message, so the language is chosen
 * only when the report is written.
 */
#include "core/custom_groups/update_report.h"

#include "core/custom_groups/texts.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::groups {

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
    // One unusable node discards the whole index, since a partial one would give wrong node
    // counts.
    if (!name || !name->untagged().is_string()) return std::nullopt;
    // Stores a copy, as the parsed document ends with this function.
    index.insert_or_assign(*name->untagged().as_string(), node);
  }
  return index;
}

Message summarize_names(std::span<const std::string> names) {
  // Capping at the size keeps first() within the span when there are fewer than five names.
  const std::size_t shown = std::min<std::size_t>(names.size(), 5);
  std::vector<Message> items;
  for (const auto& name : names.first(shown)) items.push_back(Message::verbatim(name));
  Message joined = Message::list(std::move(items));
  if (names.size() <= 5) return joined;
  return texts::more_names(std::move(joined), names.size() - 5, names.size());
}

Message custom_group_report_lines(std::span<const GroupDegradation> report) {
  std::vector<Message> lines;
  for (const auto& entry : report) {
    const std::string& name = entry.group_name;
    // Skipped with nothing missing means that a filter matched no node; a skipped group with
    // missing names had lost all its chosen ones.
    if (entry.skipped && entry.missing.empty())
      lines.push_back(texts::filter_skipped(name));
    else if (entry.skipped)
      lines.push_back(texts::all_missing_skipped(name, summarize_names(entry.missing)));
    else
      lines.push_back(texts::missing_skipped(name, entry.missing.size(), summarize_names(entry.missing)));
  }
  return Message::list(std::move(lines), texts::line_break);
}

}  // namespace velmoran::core::groups
