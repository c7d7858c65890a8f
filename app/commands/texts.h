#pragma once
// The texts of the command families, each once in Chinese and English. Texts that exist in English
// only carry the same words on both sides.
#include <string>
#include <string_view>

#include "core/base/message.h"

namespace velmoran::app::commands::texts {

using core::Text;

// Diagnosis, the guide and the feedback page.
inline constexpr Text<0> state_not_available{"state is not available", "state is not available"};
inline constexpr Text<0> invalid_guide_url{"Invalid troubleshooting URL", "Invalid troubleshooting URL"};
inline constexpr Text<0> guide_not_opened{"Could not open troubleshooting guide",
                                          "Could not open troubleshooting guide"};
inline constexpr Text<0> feedback_not_opened{"Could not open feedback page", "Could not open feedback page"};
// The opener of an address: what could not be opened, then why.
inline constexpr Text<2> opener_failed{"{}: {}", "{}: {}"};

// Logs.
inline constexpr Text<1> invalid_retention_days{"invalid retention days: {}", "invalid retention days: {}"};

}  // namespace velmoran::app::commands::texts
