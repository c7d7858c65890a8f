#pragma once
// The address a rule set is fetched from: an absolute http or https URL with a host and without
// credentials, kept in its normalized form (no fragment).
#include <expected>
#include <string>
#include <string_view>

#include "core/base/message.h"
#include "core/base/result.h"

namespace velmoran::core::rules {

// The normalized address, or the refusal's message.
[[nodiscard]] Result<std::string> validate_rule_set_url(std::string_view text);

}  // namespace velmoran::core::rules
