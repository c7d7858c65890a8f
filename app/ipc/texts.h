#pragma once
// The command table's user-visible texts, each once in Chinese and English. The shell's own
// rejections of a call (its arguments, its caller, a managed object not there yet) exist in English
// only and have the same form in both.
#include "core/base/message.h"

namespace velmoran::app::ipc::texts {

using core::Text;

inline constexpr Text<1> not_available{"命令 {} 暂不可用", "Command {} is not available yet"};

// The arguments of a call: the key, the command and the reason it cannot be read.
inline constexpr Text<3> invalid_args{"invalid args `{}` for command `{}`: {}",
                                      "invalid args `{}` for command `{}`: {}"};
inline constexpr Text<2> missing_key{"command {} missing required key {}", "command {} missing required key {}"};
inline constexpr Text<2> bytes_payload{"command {} expected a value for key {} but the IPC call used a bytes payload",
                                       "command {} expected a value for key {} but the IPC call used a bytes payload"};
// What was found and what the argument takes.
inline constexpr Text<2> invalid_type{"invalid type: {}, expected {}", "invalid type: {}, expected {}"};
inline constexpr Text<2> invalid_value{"invalid value: {}, expected {}", "invalid value: {}, expected {}"};

// The caller and what a command is given besides its arguments.
inline constexpr Text<2> not_registered{"managed state `{}` is not registered yet (command `{}`)",
                                        "managed state `{}` is not registered yet (command `{}`)"};
inline constexpr Text<0> not_a_window{"current webview is not a WebviewWindow",
                                      "current webview is not a WebviewWindow"};
inline constexpr Text<0> not_packaged_page{"IPC calls are accepted only from the application's own pages",
                                           "IPC calls are accepted only from the application's own pages"};
inline constexpr Text<2> not_allowed_from_window{"Command {} is not allowed from the window {}",
                                                 "Command {} is not allowed from the window {}"};

}  // namespace velmoran::app::ipc::texts
