#pragma once
// The process-wide message language: every bilingual native message reads it when it is built.
#include <string>
#include <string_view>

namespace velmoran::app {

// English when the tag, trimmed and lowered in ASCII, is "en" or begins with "en-" or "en_";
// Chinese otherwise. Chinese until the first call.
void set_message_language(std::string_view tag);
bool message_language_is_english();
// The text in the current message language.
std::string localized(std::string_view chinese, std::string_view english);

}  // namespace velmoran::app
