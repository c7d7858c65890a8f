#pragma once
// The packaged configuration's refusals. They reach only the start-up log, and they exist in
// English only: English in both languages.
#include "core/base/message.h"

namespace velmoran::app::config::texts {

using core::Text;

inline constexpr Text<1> not_a_semantic_version{"version {} is not a semantic version",
                                                "version {} is not a semantic version"};
inline constexpr Text<0> no_main_window{"the configuration has no main window", "the configuration has no main window"};
// The parser's own words.
inline constexpr Text<1> unreadable{"packaged configuration: {}", "packaged configuration: {}"};
inline constexpr Text<0> not_built{"not built", "not built"};
inline constexpr Text<0> no_build_thread{"cannot start the thread that builds the packaged configuration",
                                         "cannot start the thread that builds the packaged configuration"};

}  // namespace velmoran::app::config::texts
