#pragma once
// The process-wide message language: every bilingual native message reads it when it is built.
// Core code never reads it; its messages are rendered here, where they leave for the user.
#include <string>
#include <string_view>

#include "core/base/message.h"

namespace velmoran::app {

// English when the tag, trimmed of White_Space and lowered in ASCII, is "en" or begins with "en-"
// or "en_"; Chinese otherwise. Chinese until the first call.
void set_message_language(std::string_view tag);
core::Language message_language();

// The message in the current message language.
std::string localized(const core::Message& message);

}  // namespace velmoran::app
