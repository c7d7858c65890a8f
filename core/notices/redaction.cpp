#include "core/notices/redaction.h"

#include "core/text/regex.h"
#include "core/text/utf8.h"
#include "core/url/url.h"

namespace velmoran::core::notices {

namespace {

// Key words whose value is a secret. Besides the usual token and password names this covers the
// credentials of proxy configurations (uuid, private-key, pre-shared-key, psk, auth, auth-str,
// passphrase), with '-' or '_' between words as YAML and JSON configurations spell them. A value
// "Basic <credentials>" (an Authorization header) is masked whole: its second word is the secret.
constexpr std::string_view kAssignment =
    R"re((?i)((?:token|secret|password|passwd|passphrase|authorization|auth[_-]?str|auth|api[_-]?key|)re"
    R"re(private[_-]?key|pre[_-]?shared[_-]?key|psk|uuid)["']?\s*[:=]\s*))re"
    R"re((?:basic\s+[^\s,;&}]+|"[^"]*"|'[^']*'|[^\s,;&}]+))re";
constexpr std::string_view kUrl = R"re((?i)[a-z][a-z0-9+.-]*://[^\s<>"']+)re";
constexpr std::string_view kBearer = R"re((?i)bearer\s+[^\s,;"}]+)re";

struct Patterns {
  text::Regex url;
  text::Regex bearer;
  text::Regex assignment;
};

// Compiled on first use; the patterns are constants, so a failure to compile is a programming
// error that the tests catch.
const Patterns& redaction_patterns() {
  static const Patterns p{text::Regex::compile(kUrl).value(), text::Regex::compile(kBearer).value(),
                          text::Regex::compile(kAssignment).value()};
  return p;
}

std::string redact_url(std::string_view match) {
  auto parsed = url::Url::parse(match);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->has_credentials()) {
    return "[redacted URL]";
  }
  return parsed->origin().serialize() + "/[redacted]";
}

}  // namespace

std::string redact_message(std::string_view text) {
  const Patterns& p = redaction_patterns();
  using Match = text::Regex::Match;
  std::string out = p.url.replace_all(text, [](const Match& m) { return redact_url(*m.groups[0]); });
  out = p.bearer.replace_all(out, [](const Match&) { return std::string("Bearer [redacted]"); });
  out = p.assignment.replace_all(out, [](const Match& m) { return std::string(*m.groups[1]) + "[redacted]"; });
  return text::truncate_chars(out, kRedactedLengthLimit);
}

}  // namespace velmoran::core::notices
