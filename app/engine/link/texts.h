#pragma once
// The controller link's user-visible texts, each once in Chinese and English. A step's name in front
// of a failure that carries its own words is the same in both languages.
#include "core/base/message.h"

namespace velmoran::app::link::texts {

using core::Text;

// The steps of the safe-mode recovery, as its notice lists what failed.
inline constexpr Text<1> recovery_store_save_failed{"store save: {}", "store save: {}"};
inline constexpr Text<1> recovery_core_start_failed{"core start: {}", "core start: {}"};
inline constexpr Text<1> recovery_system_proxy_failed{"system proxy: {}", "system proxy: {}"};
inline constexpr Text<0> recovery_core_never_ran{"system proxy: 内核未能运行，系统代理保持关闭",
                                                 "system proxy: the core did not run; the system proxy stays off"};

}  // namespace velmoran::app::link::texts
