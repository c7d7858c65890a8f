#pragma once
// The address a rule set is fetched from: an absolute http or https URL with a host and without
// credentials, kept in its normalized form (no fragment).
#include <expected>
#include <string>
#include <string_view>

#include "core/base/message.h"

namespace velmoran::core::rules {

// The normalized address, or the refusal's message.
[[nodiscard]] std::expected<std::string, Message> validate_rule_set_url(std::string_view text);

}  // namespace velmoran::core::rules
