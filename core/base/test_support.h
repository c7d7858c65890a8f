/*
 * Short names, `en` and `zh`, render a Message or the one a CoreError carries, so that a test can
 * compare plain strings.
 */
#pragma once
// Helpers for tests that check the words of a message in one language.
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/base/message.h"

namespace velmoran::core::test_support {

inline std::string en(const Message& m) { return m.in(Language::English); }
inline std::string zh(const Message& m) { return m.in(Language::Chinese); }
inline std::string en(const CoreError& e) { return e.message().in(Language::English); }
inline std::string zh(const CoreError& e) { return e.message().in(Language::Chinese); }
// None stays none instead of becoming "", so a test can tell a missing message from one with empty
// words.
inline std::optional<std::string> en(const std::optional<Message>& m) {
  return m ? std::optional<std::string>(en(*m)) : std::nullopt;
}
inline std::optional<std::string> zh(const std::optional<Message>& m) {
  return m ? std::optional<std::string>(zh(*m)) : std::nullopt;
}

}  // namespace velmoran::core::test_support
