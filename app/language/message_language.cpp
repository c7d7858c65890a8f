#include "app/language/message_language.h"

#include <atomic>
#include <cstdint>

#include "core/text/unicode.h"
#include "core/text/ascii.h"

namespace velmoran::app {

namespace {
// One plain byte, read and written without ordering: a message built while the language changes
// may come out in either language.
std::atomic<core::Language> g_language{core::Language::Chinese};
}  // namespace

void set_message_language(std::string_view tag) {
  const std::string lower = core::text::ascii_lower(core::text::trim(tag));
  const bool english = lower == "en" || lower.starts_with("en-") || lower.starts_with("en_");
  g_language.store(english ? core::Language::English : core::Language::Chinese, std::memory_order_relaxed);
}

core::Language message_language() { return g_language.load(std::memory_order_relaxed); }

std::string localized(const core::Message& message) { return message.in(message_language()); }

}  // namespace velmoran::app
