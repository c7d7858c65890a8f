#pragma once
#include <string>
#include <string_view>

namespace velmoran::core {

// A text between double quotes for error and debugging texts: quote, backslash, \n, \r, \t and
// \0 escaped with a backslash, other control characters (C0, DEL, C1) as \u{hex}; everything
// else kept as it is.
std::string debug_quote(std::string_view s);

}  // namespace velmoran::core
