#pragma once
// Scalar typing and formatting shared by the reader, the writer and the JSON conversions.
#include <optional>
#include <string>
#include <string_view>

#include "core/yaml/value.h"

namespace velmoran::core::yaml {

// Types a plain scalar by the YAML 1.2 core schema: null (~, null, Null, NULL, empty),
// booleans (true/True/TRUE, false/False/FALSE), integers (decimal, 0o octal, 0x hex), floats
// (decimal, exponent, .inf, .nan); everything else is a string.
Value resolve_plain(std::string_view text);
// The same for a scalar that is not a string; nothing when the text is a string.
std::optional<Value> resolve_plain_typed(std::string_view text);

// The same rules one kind at a time, for explicitly tagged scalars.
std::optional<Value> resolve_null(std::string_view text);
std::optional<Value> resolve_bool(std::string_view text);
std::optional<Value> resolve_int(std::string_view text);
std::optional<Value> resolve_float(std::string_view text);  // integer forms count as floats too

// Shortest text that reads back as the same float: "1.0", "0.1", "1e+16", ".inf", "-.inf", ".nan".
std::string format_float(double d);

// The written text of a null, boolean, integer or float ("null", "true", "42", "1.5").
std::string scalar_text(const Value& v);

}  // namespace velmoran::core::yaml
