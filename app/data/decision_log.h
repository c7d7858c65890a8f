#pragma once
// The decision log: one line for every engine, permission and configuration decision, appended to
// runtime/core-decision.log as "{unix ms} {text}".
#include <filesystem>
#include <string>

namespace velmoran::app {

// Appends "{unix ms} {text}" to core-decision.log in the runtime directory; errors are swallowed.
void append_core_decision_log(const std::filesystem::path& runtime_dir, const std::string& text);

}  // namespace velmoran::app
