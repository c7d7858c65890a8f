#include "app/routing/context.h"

#include "core/rule_sets/rule_set_content.h"
#include "core/rule_sets/rule_set_url.h"
#include "core/rule_sets/texts.h"
#include "core/text/utf8.h"

namespace velmoran::app::routing {

namespace {

// The failure kinds a download reports by name. The two redirect refusals of the shared client
// are reported under the kinds closest to them.
std::string_view download_kind(std::string_view word) {
  if (word == "InsecureRedirect") return "InsecureRequestHttpsOnly";
  if (word == "RedirectToPrivateAddress") return "ConnectionFailed";
  return word;
}

}  // namespace

profiles::DirectGetOptions RoutingContext::rule_set_download_options() {
  profiles::DirectGetOptions o;
  o.deadline = std::chrono::seconds(30);
  o.connect_timeout = std::chrono::seconds(30);
  o.max_redirects = 5;
  // One byte past the cap, so that an oversized body is still recognised as one.
  o.max_body_bytes = core::rules::kRuleSetMaxBytes + 1;
  o.truncate_body = true;
  return o;
}

[[nodiscard]] Result<std::vector<std::string>> download_rule_set(std::string_view url, core::RuleSetBehavior behavior,
                                                                 const profiles::DirectGetOptions& options) {
  namespace texts = core::rules::texts;
  auto normalized = core::rules::validate_rule_set_url(url);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  auto response = profiles::direct_get(*normalized, options);
  if (!response) {
    const auto& f = response.error();
    switch (f.kind) {
      case profiles::DirectGetFailure::Kind::HttpStatus:
        return std::unexpected(texts::download_http_status(static_cast<std::int64_t>(f.status)));
      case profiles::DirectGetFailure::Kind::Transport:
        return std::unexpected(texts::download_failed(std::string(download_kind(f.word))));
      case profiles::DirectGetFailure::Kind::BodyTooBig:
      case profiles::DirectGetFailure::Kind::BodyRead: return std::unexpected(texts::read_failed());
    }
  }
  if (!core::text::is_valid_utf8(response->body)) return std::unexpected(texts::not_utf8());
  return core::rules::parse_rule_set_content(response->body, behavior);
}

}  // namespace velmoran::app::routing
