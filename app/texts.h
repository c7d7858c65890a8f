#pragma once
// The application shell's user-visible texts, each once in Chinese and English.
#include "core/base/message.h"

namespace velmoran::app::texts {

using core::Text;

inline constexpr Text<0> start_failed{"Velmoran 启动失败", "Velmoran failed to start"};

// Why the start ended. They reach the panic log only, and exist in English only: the same form in
// both.
inline constexpr Text<0> data_dir_unresolved{
    "unable to resolve the application data directory: HOME is unset or not absolute",
    "unable to resolve the application data directory: HOME is unset or not absolute"};
inline constexpr Text<1> open_store_failed{"open store: {}", "open store: {}"};
inline constexpr Text<0> thread_not_spawned{"failed to spawn thread", "failed to spawn thread"};

}  // namespace velmoran::app::texts
