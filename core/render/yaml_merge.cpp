#include "core/render/yaml_merge.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace velmoran::core::render {

namespace {

// The entry of `mapping` under `key`: text keys compare as text (tags on keys looked through),
// other keys by value.
yaml::Value* find_entry(yaml::Value& mapping, const yaml::Value& key) {
  if (const std::string* text = key.untagged().as_string()) return mapping.find(*text);
  for (auto& e : mapping.entries())
    if (e.key == key) return &e.value;
  return nullptr;
}

yaml::Value& entry_or_insert(yaml::Value& mapping, const yaml::Value& key, yaml::Value fresh) {
  if (yaml::Value* v = find_entry(mapping, key)) return *v;
  return mapping.set_entry(key, std::move(fresh));
}

// The items a value adds to a joined list: none for null, a sequence's items, else the value.
std::size_t item_count(const yaml::Value& v) {
  if (v.is_null()) return 0;
  return v.is_sequence() ? v.items().size() : 1;
}

void append_items(std::vector<yaml::Value>& out, const yaml::Value& v) {
  if (v.is_null()) return;
  if (v.is_sequence()) {
    out.insert(out.end(), v.items().begin(), v.items().end());
    return;
  }
  out.push_back(v);
}

// The same for a value of the target, which the joined list replaces: its items move.
void move_items(std::vector<yaml::Value>& out, yaml::Value& v) {
  if (v.is_null()) return;
  if (v.is_sequence()) {
    std::move(v.items().begin(), v.items().end(), std::back_inserter(out));
    return;
  }
  out.push_back(std::move(v));
}

}  // namespace

void deep_merge_yaml(yaml::Value& target, const yaml::Value& patch) {
  if (!patch.is_mapping()) {
    target = patch;
    return;
  }
  if (!target.is_mapping()) target = yaml::Value::mapping();
  for (const auto& [key, value] : patch.entries()) {
    const std::string* text = key.untagged().as_string();
    if (text && text->starts_with('+')) {
      const std::string name = text->substr(1);
      yaml::Value* existing = target.find(name);
      yaml::Value joined = yaml::Value::sequence();
      joined.items().reserve(item_count(value) + (existing ? item_count(*existing) : 0));
      append_items(joined.items(), value);
      if (existing) move_items(joined.items(), *existing);
      target.set(name, std::move(joined));
    } else if (value.is_mapping()) {
      deep_merge_yaml(entry_or_insert(target, key, yaml::Value::mapping()), value);
    } else {
      entry_or_insert(target, key, yaml::Value()) = value;
    }
  }
}

[[nodiscard]] std::expected<std::string, yaml::Error> merge_yaml_text(std::string_view config,
                                                                      const yaml::Value& patch) {
  auto doc = yaml::read(config);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!patch.is_null()) deep_merge_yaml(*doc, patch);
  return yaml::write(*doc);
}

}  // namespace velmoran::core::render
