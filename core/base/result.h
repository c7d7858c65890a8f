#pragma once
// The one error shape of core and app. A failure carries a Message (one text of its family's
// `texts.h` table and its arguments, or an outside program's or the system's own words through
// `Message::verbatim`) from where it happens to where it leaves for the user: a command's reply, a
// notice, a log line. Only there is it rendered, in the language of that moment; core never
// chooses one.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "core/base/message.h"

namespace velmoran::core {

template <class T = void>
using Result = std::expected<T, Message>;

// The failure of a Result, for `return fail(texts::x(...));`.
inline std::unexpected<Message> fail(Message message) { return std::unexpected(std::move(message)); }

// The result of an outside party (the system, a tool, the desktop) whose failure is its own words,
// carried as they are.
template <class T>
[[nodiscard]] Result<T> with_outside_words(std::expected<T, std::string> result) {
  if (!result) return fail(Message::verbatim(std::move(result.error())));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

}  // namespace velmoran::core
