/*
 * Keeps one process-wide language flag, set from a tag and read at each lookup, so text built
 * before a change keeps its old language.
 */
#include "app/message_language.h"

#include <atomic>
#include <cstdint>

namespace velmoran::app {

namespace {
std::atomic<std::uint8_t> g_language{0};  // 1 English, anything else Chinese
}

void set_message_language(std::string_view tag) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!tag.empty() && is_space(tag.front())) tag.remove_prefix(1);
  while (!tag.empty() && is_space(tag.back())) tag.remove_suffix(1);
  std::string lower(tag);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The separator matters: " EN_us" becomes "en_us" and matches, while "eng" stays Chinese.
  const bool english = lower == "en" || lower.starts_with("en-") || lower.starts_with("en_");
  g_language.store(english ? 1 : 0, std::memory_order_release);
}

bool message_language_is_english() { return g_language.load(std::memory_order_acquire) == 1; }

std::string localized(std::string_view chinese, std::string_view english) {
  // Copies the chosen form, so the result does not depend on the arguments' lifetime.
  return std::string(message_language_is_english() ? english : chinese);
}

}  // namespace velmoran::app
