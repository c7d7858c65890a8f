#pragma once
// The site reachability tests' user-visible texts, each once in Chinese and English (a text that
// exists in English only has the same form in both).
#include "core/base/message.h"

namespace velmoran::app::network::texts {

using core::Text;

inline constexpr Text<0> unsupported_site_target{"Unsupported connectivity test target",
                                                 "Unsupported connectivity test target"};

}  // namespace velmoran::app::network::texts
