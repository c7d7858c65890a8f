#pragma once
// The application's one error shape. A failure carries a core::Message (one text of its family's
// `texts.h` table and its arguments, or an outside program's or the system's own words through
// `Message::verbatim`) from where it happens to where it leaves for the user: a command's reply, a
// notice, a log line. Only there is it rendered, in the language of that moment (`localized`).
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "app/settings/language/message_language.h"
#include "core/base/message.h"

namespace velmoran::app {

template <class T = void>
using Result = std::expected<T, core::Message>;

// The failure of a Result, for `return fail(texts::x(...));`.
inline std::unexpected<core::Message> fail(core::Message message) { return std::unexpected(std::move(message)); }

// The result of an outside party (the system, a tool, the desktop) whose failure is its own words,
// carried as they are.
template <class T>
[[nodiscard]] Result<T> with_outside_words(std::expected<T, std::string> result) {
  if (!result) return fail(core::Message::verbatim(std::move(result.error())));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// The result with its failure in words of the message language of now, for a caller that still
// answers text (a folder not yet moved to Result).
template <class T>
[[nodiscard]] std::expected<T, std::string> as_text(Result<T> result) {
  if (!result) return std::unexpected(localized(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

}  // namespace velmoran::app
