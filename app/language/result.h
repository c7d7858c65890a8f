#pragma once
// The application's names for the one error shape (core/base/result.h), and its rendering for a
// caller that still answers text. A failure travels as a core::Message up to the edge, where it is
// rendered in the message language of that moment (`localized`).
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "app/language/message_language.h"
#include "core/base/result.h"

namespace velmoran::app {

using core::fail;
using core::Result;
using core::with_outside_words;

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
