#pragma once
// The whole-payload check that both directions run, so that an export never writes a file an
// import would refuse and an import never brings in records the rest of the application would
// refuse one by one; and the target check run at import time against the configuration that
// will really run.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_package/package.h"
#include "core/config_package/package_error.h"

namespace velmoran::core::package {

inline constexpr std::size_t kMaxProcessRules = 512;
inline constexpr std::size_t kMaxRuleSets = 32;

// The rule-set URL check of the rule-set editor: true for a trimmed http or https URL without
// user name or password. Its message is not needed here.
using RuleSetUrlCheck = std::function<bool(std::string_view url)>;

// An http or https URL with a host. With `credentials_allowed` false a user name or password
// refuses it (the rule-set form); white space around the text is ignored.
bool is_web_url(std::string_view url, bool credentials_allowed);
// The rule-set URL check: the rule-set editor's (an http or https URL with a host, no credentials).
bool rule_set_url_ok(std::string_view url);

// No error, or the first failure in this order: Empty (four empty lists; a selection alone does
// not count), Policies (counts, then each process rule, then each rule set), Overrides, Profiles
// or Bindings (profile by profile: its own fields, its URL (none for a local profile, an http or
// https URL for a remote one, so that a package cannot plant a fetch of any other kind) and its
// content first, then its bindings),
// Selection. Reads nothing but the payload.
[[nodiscard]] std::expected<void, PackageError> validate_package_payload(const ConfigPayload& payload,
                                                                         const RuleSetUrlCheck& url_ok);

// The name of the enabled merge override whose content makes a payload fail with Overrides (it is no
// YAML mapping), when that is the first fault of the overrides; none for any other fault (a missing
// id or name, a repeated id) and when no override is at fault.
std::optional<std::string> override_at_fault(const std::vector<OverrideDef>& overrides);

// Policies unless the configuration text (YAML or JSON) parses and every process rule targets
// "DIRECT", "REJECT", a proxy group or an outbound of it, and every enabled rule set targets one
// of those or a single proxy. Disabled rule sets are exempt.
[[nodiscard]] std::expected<void, PackageError> check_rule_targets(const ConfigPayload& payload,
                                                                   std::string_view config_text);

}  // namespace velmoran::core::package
