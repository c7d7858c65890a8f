/*
 * Parses the trimmed text and answers with the parser's own spelling of the URL; unreadable text
 * and a URL of the wrong kind get different messages.
 */
#include "core/rule_sets/rule_set_url.h"

#include "core/rule_sets/texts.h"
#include "core/text/unicode.h"
#include "core/url/url.h"

namespace velmoran::core::rules {

[[nodiscard]] Result<std::string> validate_rule_set_url(std::string_view text) {
  auto url = url::Url::parse(text::trim(text));
  if (!url) return std::unexpected(Message(texts::invalid_url()));
  const bool http = url->scheme() == "http" || url->scheme() == "https";
  // The host is optional, so its presence is tested before its text.
  const bool has_host = url->host_record().has_value() && !url->host_record()->text.empty();
  if (!http || !has_host || url->has_credentials()) return std::unexpected(Message(texts::url_not_http()));
  return url->href(/*exclude_fragment=*/true);
}

}  // namespace velmoran::core::rules
