#include "core/emoji/flag_emoji.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/text/name_list.h"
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

// How a keyword is looked for in a lower-cased name.
enum class Pass {
  Name,       // full names and multi-character keywords: a substring (ASCII ones as whole words)
  Code,       // two-letter ASCII codes: whole words only
  Character,  // single characters (Chinese): a substring, looked for last
};

struct Keyword {
  std::string text;  // lower case
  Pass pass;
  bool ascii;
  std::string_view flag;
};

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Every keyword, with the region's full name (its label) as one more name, in lower case.
const std::vector<Keyword>& keywords() {
  static const auto list = [] {
    std::vector<Keyword> out;
    auto add = [&](std::string_view k, std::string_view flag) {
      const bool ascii = is_ascii(k);
      const Pass pass = ascii ? (k.size() <= 2 ? Pass::Code : Pass::Name)
                              : (text::code_point_count(k) > 1 ? Pass::Name : Pass::Character);
      out.push_back({text::to_lower(k), pass, ascii, flag});
    };
    for (const auto& r : regions()) {
      add(r.label, r.flag);
      for (auto k : r.keywords) add(k, r.flag);
    }
    return out;
  }();
  return list;
}

// The keywords by their first byte, each bucket in list order, so that one walk over a name finds
// every keyword it holds instead of one search of the name per keyword.
struct KeywordIndex {
  std::array<std::vector<std::uint16_t>, 256> by_first;
};

const KeywordIndex& keyword_index() {
  static const KeywordIndex index = [] {
    KeywordIndex out;
    const auto& list = keywords();
    for (std::size_t i = 0; i < list.size(); ++i)
      out.by_first[static_cast<unsigned char>(list[i].text.front())].push_back(static_cast<std::uint16_t>(i));
    return out;
  }();
  return index;
}

// Place names outside the table that hold a table keyword ("澳门" holds 澳, "印度尼西亚" holds 印度):
// they are taken out of the name before it is matched.
constexpr std::string_view kOtherPlaces[] = {"澳门", "印度尼西亚", "印尼", "阿联酋", "巴基斯坦"};

// Whether one of those places starts with the character: a name without any such character holds
// none of them.
bool starts_other_place(char32_t cp) {
  static const auto firsts = [] {
    std::array<char32_t, std::size(kOtherPlaces)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::size_t pos = 0;
      out[i] = text::next_code_point(kOtherPlaces[i], pos);
    }
    return out;
  }();
  return std::find(firsts.begin(), firsts.end(), cp) != firsts.end();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// The text without white space around it. Most fields start and end with a printable ASCII byte,
// which no white space is: those are answered as they are, without decoding.
std::string_view trimmed(std::string_view s) {
  auto printable = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && u != 0x20 && !(u >= 0x09 && u <= 0x0D);
  };
  if (s.empty() || (printable(s.front()) && printable(s.back()))) return s;
  return text::trim(s);
}

// Old name to new name; the first rename of a name wins. Looked up with views of the rule lines.
// Both are views: of the document's names, which stay as they are until every reference has
// followed, and of the new names, held until then.
class Renames {
 public:
  explicit Renames(std::pmr::memory_resource* memory) : map_(memory) {}
  void add(std::string_view old_name, std::string_view new_name) {
    if (map_.try_emplace(old_name, new_name).second) lengths_ |= length_bit(old_name.size());
  }
  // The new name of `name`, or null.
  const std::string_view* find(std::string_view name) const {
    if ((lengths_ & length_bit(name.size())) == 0) return nullptr;
    const auto it = map_.find(name);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool empty() const { return map_.empty(); }

 private:
  // Most names looked up (the policies of rules: groups, DIRECT) are no renamed node's; the set of
  // the renamed names' lengths turns most of them away without hashing.
  static std::uint64_t length_bit(std::size_t size) { return std::uint64_t{1} << (size % 64); }

  std::pmr::unordered_map<std::string_view, std::string_view, text::TextHash, text::TextEqual> map_;
  std::uint64_t lengths_ = 0;
};
using Names = std::pmr::unordered_set<std::string_view, text::TextHash, text::TextEqual>;

void rename_in(yaml::Value& v, const Renames& renames) {
  yaml::Value& item = v.untagged();
  const std::string* s = item.as_string();
  if (!s) return;
  if (const std::string_view* renamed = renames.find(*s)) item = yaml::Value(std::string(*renamed));
}

// The policy of a rule line is its last field, or the one before a trailing "no-resolve" or "src".
// A SUB-RULE line ends in the name of a block of sub-rules instead, which is no node.
void rename_rule(yaml::Value& v, const Renames& renames) {
  yaml::Value& item = v.untagged();
  const std::string* line = item.as_string();
  if (!line) return;
  const std::string_view rule = *line;
  if (trimmed(rule).starts_with("SUB-RULE,")) return;
  const std::size_t last_comma = rule.rfind(',');
  if (last_comma == std::string_view::npos) return;
  std::size_t b = last_comma + 1, e = rule.size();
  const std::string_view last = trimmed(rule.substr(b));
  if (last == "no-resolve" || last == "src") {
    // The field before it, when the line has one after its first field.
    const std::size_t before = last_comma == 0 ? std::string_view::npos : rule.rfind(',', last_comma - 1);
    if (before != std::string_view::npos) {
      b = before + 1;
      e = last_comma;
    }
  }
  const std::string_view raw = rule.substr(b, e - b);
  const std::string_view name = trimmed(raw);
  const std::string_view* renamed = renames.find(name);
  if (!renamed) return;
  const std::size_t lead = static_cast<std::size_t>(name.data() - raw.data());
  std::string out = *line;
  out.replace(b + lead, name.size(), *renamed);
  item = yaml::Value(std::move(out));
}

// The names of the elements of one list of the document (`proxies`, `proxy-groups`) that a new
// name could meet: every new name holds a flag, so a name without one is left out.
void add_flagged_names(yaml::Value& top, std::string_view list, Names& names) {
  yaml::Value* items = top.find(list);
  if (!items || !items->untagged().is_sequence()) return;
  for (auto& element : items->untagged().items()) {
    yaml::Value& item = element.untagged();
    if (!item.is_mapping()) continue;
    if (yaml::Value* name = item.find("name"); name && name->untagged().is_string()) {
      const std::string& text = *name->untagged().as_string();
      if (has_flag(text)) names.insert(text);
    }
  }
}

// How many elements a list has; 0 when `list` is missing or no list.
std::size_t list_size(yaml::Value* list) {
  return list && list->untagged().is_sequence() ? list->untagged().items().size() : 0;
}

// Each element of a list; nothing when `list` is missing or no list.
template <class F>
void each_item(yaml::Value* list, F&& f) {
  if (!list || !list->untagged().is_sequence()) return;
  for (auto& item : list->untagged().items()) f(item);
}

// A mapping's `proxy`: the node or group a listener or a tunnel sends its traffic through.
void rename_proxy_key(yaml::Value& element, const Renames& renames) {
  yaml::Value& item = element.untagged();
  if (!item.is_mapping()) return;
  if (yaml::Value* proxy = item.find("proxy")) rename_in(*proxy, renames);
}

// A tunnel written as one line, "network,address,target[,proxy]".
void rename_tunnel_line(yaml::Value& element, const Renames& renames) {
  yaml::Value& item = element.untagged();
  const std::string* line = item.as_string();
  if (!line) return;
  std::size_t comma = std::string::npos;
  for (int i = 0; i < 3; ++i) {
    comma = line->find(',', comma + 1);  // npos + 1 is 0
    if (comma == std::string::npos) return;
  }
  const std::string_view raw = std::string_view(*line).substr(comma + 1);
  const std::string_view name = trimmed(raw);
  const std::string_view* renamed = renames.find(name);
  if (!renamed) return;
  std::string out = *line;
  out.replace(comma + 1 + static_cast<std::size_t>(name.data() - raw.data()), name.size(), *renamed);
  item = yaml::Value(std::move(out));
}

}  // namespace

bool has_flag(std::string_view name) {
  // Every regional indicator starts with these three bytes: a name without them, as most are, is
  // answered without decoding.
  if (name.find("\xF0\x9F\x87") == std::string_view::npos) return false;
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
  // The lower-cased name. Only ASCII letters and the Chinese keywords take part in matching, and
  // no character outside ASCII lowers to either but U+0130 and U+212A (to "i" and "k"): any other
  // name is matched the same with its ASCII letters lowered alone, with no allocation.
  char small[256];
  std::string held;
  std::string_view lower;
  // One walk lowers the name, checks it and notes whether it may hold one of the other places.
  bool simple = name.size() <= sizeof small;
  bool ascii = true;
  bool may_hold_place = false;
  for (std::size_t pos = 0; simple && pos < name.size();) {
    const char c = name[pos];
    if (static_cast<unsigned char>(c) < 0x80) {
      small[pos++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      continue;
    }
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(name, pos);
    simple = cp != text::kInvalidCodePoint && cp != 0x130 && cp != 0x212A;
    ascii = false;
    may_hold_place = may_hold_place || starts_other_place(cp);
    std::copy(name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(pos),
              small + start);
  }
  if (simple) {
    lower = std::string_view(small, name.size());
  } else {
    held = text::to_lower(name);
    lower = held;
    ascii = is_ascii(held);
    may_hold_place = true;
  }
  if (!ascii && may_hold_place) {
    for (std::string_view place : kOtherPlaces) {
      if (lower.find(place) == std::string_view::npos) continue;
      if (lower.data() != held.data()) held.assign(lower);
      for (std::size_t at = held.find(place); at != std::string::npos; at = held.find(place, at))
        held.replace(at, place.size(), " ");
      lower = held;
    }
  }
  // The first keyword of the list found in each pass; the earliest pass with one wins.
  const std::vector<Keyword>& list = keywords();
  const KeywordIndex& index = keyword_index();
  constexpr std::size_t kNone = SIZE_MAX;
  std::size_t best[3] = {kNone, kNone, kNone};
  const std::size_t n = lower.size();
  for (std::size_t at = 0; at < n; ++at) {
    for (const std::uint16_t k : index.by_first[static_cast<unsigned char>(lower[at])]) {
      const Keyword& keyword = list[k];
      std::size_t& found = best[static_cast<int>(keyword.pass)];
      if (k >= found) continue;
      const std::string_view word = keyword.text;
      if (n - at < word.size() || lower.compare(at, word.size(), word) != 0) continue;
      if (keyword.ascii) {
        const std::size_t after = at + word.size();
        if (at > 0 && is_ascii_letter(lower[at - 1])) continue;
        if (after < n && is_ascii_letter(lower[after])) continue;
      }
      found = k;
    }
  }
  for (const std::size_t k : best)
    if (k != kNone) return list[k].flag;
  return {};
}

std::vector<std::string_view> enrich_flag_emoji(yaml::Value& doc, std::span<const std::string> checked_groups) {
  yaml::Value& top = doc.untagged();

  yaml::Value* proxies = top.is_mapping() ? top.find("proxies") : nullptr;
  // These two only grow and go at once: their elements come from one arena, not one allocation each.
  std::pmr::monotonic_buffer_resource arena;
  Renames renames(&arena);
  Names taken(&arena);
  // Each renamed node's name and its new text, given to the node once every reference follows.
  std::vector<std::pair<yaml::Value*, std::string>> new_names;
  // The checked group names that a node's new name meets.
  std::vector<std::string_view> met;
  if (proxies) {
    add_flagged_names(top, "proxies", taken);
    add_flagged_names(top, "proxy-groups", taken);
    // Room for every new name too, so that the set is never rebuilt.
    taken.reserve(taken.size() + list_size(proxies));
    for (const std::string& name : checked_groups) taken.erase(name);
  }
  if (proxies && proxies->untagged().is_sequence()) {
    // At most one a node: the texts never move, so the views of them stay valid.
    new_names.reserve(proxies->untagged().items().size());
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
      // A new name that another node or a group already has (or that an earlier rename gave) would
      // make two proxies of one name, which the engine refuses: such a node keeps its name.
      const std::string_view held = new_names.emplace_back(&name->untagged(), std::move(enriched)).second;
      if (!taken.insert(held).second) {
        new_names.pop_back();
        continue;
      }
      renames.add(old_name, held);  // the first rename of a name wins
      for (const std::string& group : checked_groups)
        if (group == held) met.push_back(group);
    }
  }
  const auto give_new_names = [&] {
    for (auto& [name, text] : new_names) *name = yaml::Value(std::move(text));
    return met;
  };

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
  if (renames.empty()) return give_new_names();
  // Every other reference follows the new names: a node's chain through another node, the proxy of
  // each listener and tunnel, and the policy of each rule and sub-rule.
  each_item(proxies, [&](yaml::Value& element) {
    yaml::Value& node = element.untagged();
    if (!node.is_mapping()) return;
    if (yaml::Value* dialer = node.find("dialer-proxy")) rename_in(*dialer, renames);
  });
  each_item(top.find("listeners"), [&](yaml::Value& listener) { rename_proxy_key(listener, renames); });
  each_item(top.find("tunnels"), [&](yaml::Value& tunnel) {
    rename_proxy_key(tunnel, renames);
    rename_tunnel_line(tunnel, renames);
  });
  auto rename_rules = [&](yaml::Value* list) {
    each_item(list, [&](yaml::Value& rule) { rename_rule(rule, renames); });
  };
  rename_rules(top.find("rules"));
  if (yaml::Value* blocks = top.find("sub-rules"); blocks && blocks->untagged().is_mapping()) {
    for (auto& entry : blocks->untagged().entries()) rename_rules(&entry.value);
  }
  return give_new_names();
}

[[nodiscard]] std::expected<std::string, std::string> enrich_flag_emoji(std::string_view config) {
  auto doc = yaml::read(config);
  if (!doc) return std::unexpected(doc.error().text());
  (void)enrich_flag_emoji(*doc);
  auto text = yaml::write(*doc);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

}  // namespace velmoran::core::emoji
