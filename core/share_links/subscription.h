#pragma once
// Recognising the text of a configuration source (a fetched subscription, pasted text, a file)
// and turning it into the profile content that the store keeps.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/yaml/value.h"

namespace velmoran::core::share_links {

// Largest text accepted, in bytes.
inline constexpr std::size_t kMaxContentBytes = 8 * 1024 * 1024;
// Most entries one share-link list may hold.
inline constexpr std::size_t kMaxListNodes = 4096;
// The one selection group of a converted list, in every language.
inline constexpr std::string_view kListGroupName = "节点选择";

// A Clash YAML or sing-box JSON configuration comes back byte for byte; a Base64 text or a
// list of share links (one per line) becomes a small Clash configuration with one selection
// group and one catch-all rule. A native V2Ray configuration is refused. Every result has
// passed check_profile_content. Text that is not YAML is refused with the reader's error, unless
// it is a share-link list (its first line begins with a scheme and "://") or Base64.
[[nodiscard]] std::expected<std::string, CoreError> parse_subscription_content(std::string_view content);

// The profile content with what was learnt on the way, so that callers read the text only once:
// the document as the YAML reader reads `content`, and the node names of check_profile_content.
struct ConvertedContent {
  std::string content;
  yaml::Value document;
  std::vector<std::string> names;
};
[[nodiscard]] std::expected<ConvertedContent, CoreError> convert_subscription_content(std::string_view content);

// The node names of profile content: the `tag`s of a sing-box `outbounds` list, else the
// `name`s of a Clash `proxies` list (elements without one are skipped); refused when the text
// is not YAML or has neither list.
[[nodiscard]] std::expected<std::vector<std::string>, CoreError> check_profile_content(std::string_view content);
// The same check on a document already read.
[[nodiscard]] std::expected<std::vector<std::string>, CoreError> check_profile_document(const yaml::Value& document);

}  // namespace velmoran::core::share_links
