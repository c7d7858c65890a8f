#include "core/emoji/flag_emoji.h"

#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::emoji {

namespace {

struct Region {
  std::string_view label;  // for readers of the table; matching does not use it
  std::vector<std::string_view> keywords;
  std::string_view flag;
};

// The order of the rows and of the keywords is part of the behaviour: the first match wins.
const std::array<Region, 21>& regions() {
  static const std::array<Region, 21> table = {{
      {"香港", {"HK", "Hong Kong", "港"}, "🇭🇰"},      {"台湾", {"TW", "Taiwan", "台"}, "🇹🇼"},
      {"日本", {"JP", "Japan", "日"}, "🇯🇵"},          {"韩国", {"KR", "Korea", "韩"}, "🇰🇷"},
      {"新加坡", {"SG", "Singapore", "狮城"}, "🇸🇬"},  {"美国", {"US", "USA", "United States", "洛杉矶", "美"}, "🇺🇸"},
      {"英国", {"UK", "United Kingdom", "英"}, "🇬🇧"}, {"德国", {"DE", "Germany", "德"}, "🇩🇪"},
      {"法国", {"FR", "France", "法"}, "🇫🇷"},         {"加拿大", {"CA", "Canada", "加"}, "🇨🇦"},
      {"澳大利亚", {"AU", "Australia", "澳"}, "🇦🇺"},  {"俄罗斯", {"RU", "Russia", "俄"}, "🇷🇺"},
      {"印度", {"IN", "India", "印"}, "🇮🇳"},          {"泰国", {"TH", "Thailand", "泰"}, "🇹🇭"},
      {"越南", {"VN", "Vietnam", "越"}, "🇻🇳"},        {"菲律宾", {"PH", "Philippines", "菲"}, "🇵🇭"},
      {"马来西亚", {"MY", "Malaysia", "马"}, "🇲🇾"},   {"土耳其", {"TR", "Turkey", "土"}, "🇹🇷"},
      {"巴西", {"BR", "Brazil", "巴"}, "🇧🇷"},         {"阿根廷", {"AR", "Argentina", "阿"}, "🇦🇷"},
      {"荷兰", {"NL", "Netherlands", "荷"}, "🇳🇱"},
  }};
  return table;
}

// The keywords in lower case, in table order, computed once.
const std::vector<std::pair<std::string, std::string_view>>& lowered_keywords() {
  static const auto list = [] {
    std::vector<std::pair<std::string, std::string_view>> out;
    for (const auto& r : regions())
      for (auto k : r.keywords) out.emplace_back(text::to_lower(k), r.flag);
    return out;
  }();
  return list;
}

bool is_regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// Old name to new name; the first rename of a name wins.
using Renames = std::unordered_map<std::string, std::string>;

void rename_in(yaml::Value& v, const Renames& renames) {
  yaml::Value& item = v.untagged();
  const std::string* s = item.as_string();
  if (!s) return;
  if (auto it = renames.find(*s); it != renames.end()) item = yaml::Value(it->second);
}

}  // namespace

bool has_flag(std::string_view name) {
  bool previous = false;
  for (std::size_t pos = 0; pos < name.size();) {
    const bool current = is_regional_indicator(text::next_code_point(name, pos));
    if (current && previous) return true;
    previous = current;
  }
  return false;
}

std::string_view flag_for_name(std::string_view name) {
  if (name.empty()) return {};
  const std::string lower = text::to_lower(name);
  for (const auto& [keyword, flag] : lowered_keywords()) {
    if (lower.find(keyword) != std::string::npos) return flag;
  }
  return {};
}

void enrich_flag_emoji(yaml::Value& doc) {
  yaml::Value& top = doc.untagged();

  Renames renames;
  yaml::Value* proxies = top.is_mapping() ? top.find("proxies") : nullptr;
  if (proxies && proxies->untagged().is_sequence()) {
    for (auto& element : proxies->untagged().items()) {
      yaml::Value& node = element.untagged();
      if (!node.is_mapping()) continue;
      yaml::Value* name = node.find("name");
      if (!name || !name->untagged().is_string()) continue;
      const std::string& old_name = *name->untagged().as_string();
      if (has_flag(old_name)) continue;
      const std::string_view flag = flag_for_name(old_name);
      if (flag.empty()) continue;
      std::string enriched;
      enriched.reserve(flag.size() + 1 + old_name.size());
      enriched.append(flag).append("|").append(old_name);
      renames.try_emplace(old_name, enriched);  // the first rename of a name wins
      name->untagged() = yaml::Value(std::move(enriched));
    }
  }

  yaml::Value* groups = top.is_mapping() ? top.find("proxy-groups") : nullptr;
  if (!renames.empty() && groups && groups->untagged().is_sequence()) {
    for (auto& element : groups->untagged().items()) {
      yaml::Value& group = element.untagged();
      if (!group.is_mapping()) continue;
      if (yaml::Value* members = group.find("proxies"); members && members->untagged().is_sequence()) {
        for (auto& member : members->untagged().items()) rename_in(member, renames);
      }
      if (yaml::Value* selected = group.find("default-selected")) rename_in(*selected, renames);
    }
  }
}

std::expected<std::string, std::string> enrich_flag_emoji(std::string_view config) {
  auto doc = yaml::read(config);
  if (!doc) return std::unexpected(doc.error().text());
  enrich_flag_emoji(*doc);
  auto text = yaml::write(*doc);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

}  // namespace velmoran::core::emoji
