#include "core/share_links/subscription.h"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/share_links/helpers.h"
#include "core/share_links/share_link.h"
#include "core/text/unicode.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::share_links {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view clean(std::string_view text) {
  text = text::trim(text);
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text::trim(text);
}

// Unique node names within one list: the base name, else "<base> (2)", "<base> (3)", ...
// skipping the names that the generated configuration itself uses.
class NameAllocator {
 public:
  std::string take(const std::string& base) {
    // `next` remembers where the search for this base stopped: the base itself and every
    // "<base> (k)" below it are taken (names are never released), so the search resumes there.
    auto [next, fresh] = next_counter_.try_emplace(base, 2);
    std::uint64_t counter = next->second;
    std::string candidate = fresh ? base : fmt::format("{} ({})", base, counter++);
    while (is_reserved(candidate) || used_.contains(candidate)) candidate = fmt::format("{} ({})", base, counter++);
    next->second = counter;
    used_.insert(candidate);
    return candidate;
  }

 private:
  static bool is_reserved(std::string_view name) {
    return name == "DIRECT" || name == "REJECT" || name == kListGroupName;
  }
  std::unordered_set<std::string> used_;
  std::unordered_map<std::string, std::uint64_t> next_counter_;
};

[[nodiscard]] std::expected<ConvertedContent, CoreError> convert_list(std::string_view list, std::string_view kind) {
  yaml::Value proxies = yaml::Value::sequence();
  yaml::Value names = yaml::Value::sequence();
  std::vector<std::string> name_list;
  NameAllocator allocator;
  std::size_t line_number = 0;
  while (true) {
    ++line_number;
    const std::size_t lf = list.find('\n');
    const std::string_view line = text::trim(list.substr(0, lf));
    if (!line.empty()) {
      if (proxies.size() >= kMaxListNodes) return share_refusal(texts::too_many_nodes());
      auto entry = parse_share_link(line);
      if (!entry) {
        return share_refusal(texts::line_failed(kind, line_number, entry.error().message()));
      }
      const yaml::Value* own = entry->find("name");
      const std::string* own_name = own ? own->untagged().as_string() : nullptr;
      std::string name = allocator.take(own_name && !own_name->empty() ? *own_name : std::string("Node"));
      names.push_back(name);
      name_list.push_back(name);
      entry->set("name", std::move(name));
      proxies.push_back(std::move(*entry));
    }
    if (lf == std::string_view::npos) break;
    list.remove_prefix(lf + 1);
  }
  if (proxies.size() == 0) return share_refusal(texts::empty_list());

  yaml::Value group = yaml::Value::mapping();
  group.set("name", kListGroupName);
  group.set("proxies", std::move(names));
  group.set("type", "select");
  yaml::Value groups = yaml::Value::sequence();
  groups.push_back(std::move(group));
  yaml::Value rules = yaml::Value::sequence();
  rules.push_back(fmt::format("MATCH,{}", kListGroupName));

  yaml::Value config = yaml::Value::mapping();
  config.set("proxies", std::move(proxies));
  config.set("proxy-groups", std::move(groups));
  config.set("rules", std::move(rules));
  auto text = yaml::write(config);
  if (!text) return std::unexpected(CoreError(YamlError{text.error().text()}));
  // The writer's text reads back as this very document (every value reads back as itself), and the
  // document has its `proxies` sequence: the content check is the names collected above, without
  // reading the text again.
  return ConvertedContent{std::move(*text), std::move(config), std::move(name_list)};
}

// A share-link list really is one when its first line begins with a URI scheme and "://"; text
// that only mentions a link somewhere (a comment of a configuration) is not.
bool starts_like_link_list(std::string_view cleaned) {
  const std::size_t sep = cleaned.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::size_t lf = cleaned.find('\n');
  if (lf != std::string_view::npos && lf < sep) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(cleaned[0])) return false;
  for (char c : cleaned.substr(0, sep)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Text of nothing but the characters of both Base64 alphabets, padding and the blanks the decoder
// skips. YAML cannot read a mapping from it (it has no ':', '?' or '{'), let alone a configuration:
// when it decodes, it is a Base64 body whatever the reader would say, and a large body need not be
// read as one long scalar first.
bool only_base64_characters(std::string_view text) {
  for (const char c : text) {
    const bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alphanumeric && c != '+' && c != '/' && c != '-' && c != '_' && c != '=' && c != ' ' && c != '\t' &&
        c != '\n' && c != '\f' && c != '\r')
      return false;
  }
  return true;
}

// A configuration of its own: a mapping with `proxies`, `proxy-providers` or `outbounds`.
bool is_configuration(const yaml::Value& doc) {
  const yaml::Value& top = doc.untagged();
  return top.is_mapping() && (top.contains("proxies") || top.contains("proxy-providers") || top.contains("outbounds"));
}

// A V2Ray configuration: an `outbounds` list with an element that has a `protocol` key.
bool is_native_v2ray(const yaml::Value& doc) {
  const yaml::Value* outbounds = doc.untagged().find("outbounds");
  if (!outbounds || !outbounds->untagged().is_sequence()) return false;
  for (const yaml::Value& item : outbounds->untagged().items()) {
    const yaml::Value& element = item.untagged();
    if (element.is_mapping() && element.contains("protocol")) return true;
  }
  return false;
}

// The texts under `field` of the mappings in a list.
std::vector<std::string> names_in(const yaml::Value& list, std::string_view field) {
  std::vector<std::string> names;
  for (const yaml::Value& item : list.items()) {
    const yaml::Value& element = item.untagged();
    if (!element.is_mapping()) continue;
    const yaml::Value* value = element.find(field);
    if (!value) continue;
    if (const std::string* text = value->untagged().as_string()) names.push_back(*text);
  }
  return names;
}

}  // namespace

[[nodiscard]] std::expected<ConvertedContent, CoreError> convert_subscription_content(std::string_view content) {
  if (content.size() > kMaxContentBytes) return share_refusal(texts::content_too_large());
  const std::string_view cleaned = clean(content);
  if (only_base64_characters(cleaned)) {
    if (auto decoded = decode_base64_subscription(cleaned)) return convert_list(*decoded, "Base64");
  }

  // Detection reads the cleaned text; the content check reads the content as given. When cleaning
  // took only blanks and line breaks off the end (as from nearly every file), both readings have
  // the same keys and the content's own reading serves for both: a large configuration is read
  // once. Only when that reading fails is the cleaned text read on its own.
  bool read_as_given = cleaned.size() == content.size();
  std::expected<yaml::Value, yaml::Error> doc = std::unexpected(yaml::Error{});
  if (!read_as_given && cleaned.data() == content.data() &&
      content.substr(cleaned.size()).find_first_not_of(" \t\r\n") == std::string_view::npos) {
    doc = yaml::read(content);
    read_as_given = doc.has_value();
  }
  if (!read_as_given || !doc) doc = yaml::read(cleaned);
  if (doc && is_configuration(*doc)) {
    if (is_native_v2ray(*doc)) return share_refusal(texts::native_v2ray());
    // The content is the text as given: read as it stands, as every later reader will.
    if (!read_as_given) {
      doc = yaml::read(content);
      if (!doc) return std::unexpected(CoreError::network(texts::invalid_profile_syntax()));
    }
    auto names = check_profile_document(*doc);
    if (!names) return std::unexpected(names.error());
    return ConvertedContent{std::string(content), std::move(*doc), std::move(*names)};
  }

  const bool link_list = cleaned.find("://") != std::string_view::npos;
  if (!doc && (!link_list || !starts_like_link_list(cleaned))) {
    // Not YAML and not a list of links: unless it is Base64, the reader's error says what is wrong.
    auto decoded = decode_base64_subscription(cleaned);
    if (!decoded) return std::unexpected(CoreError(YamlError{doc.error().text()}));
    return convert_list(*decoded, "Base64");
  }
  if (link_list) return convert_list(cleaned, "URI");

  auto decoded = decode_base64_subscription(cleaned);
  if (!decoded) return share_refusal(texts::unrecognized_format());
  return convert_list(*decoded, "Base64");
}

[[nodiscard]] std::expected<std::string, CoreError> parse_subscription_content(std::string_view content) {
  auto converted = convert_subscription_content(content);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return std::move(converted->content);
}

[[nodiscard]] std::expected<std::vector<std::string>, CoreError> check_profile_document(const yaml::Value& document) {
  const yaml::Value& top = document.untagged();
  if (top.is_mapping()) {
    if (const yaml::Value* outbounds = top.find("outbounds"); outbounds && outbounds->untagged().is_sequence()) {
      return names_in(outbounds->untagged(), "tag");
    }
    if (const yaml::Value* proxies = top.find("proxies"); proxies && proxies->untagged().is_sequence()) {
      return names_in(proxies->untagged(), "name");
    }
  }
  return std::unexpected(CoreError::network(texts::unknown_profile()));
}

[[nodiscard]] std::expected<std::vector<std::string>, CoreError> check_profile_content(std::string_view content) {
  auto doc = yaml::read(content);
  if (!doc) {
    return std::unexpected(CoreError::network(texts::invalid_profile_syntax()));
  }
  return check_profile_document(*doc);
}

}  // namespace velmoran::core::share_links
