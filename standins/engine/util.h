#pragma once
// Small helpers shared by the stand-in engine: Go-style JSON text, time stamps, ids and URL escapes.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/text/ascii.h"

namespace velmoran::standin {

using Json = nlohmann::ordered_json;

// JSON as Go's encoder writes it: compact, `<`, `>`, `&`, U+2028 and U+2029 escaped, no newline.
std::string go_json(const Json& value);
// Appends `s` as one JSON string exactly as go_json writes it, without building a JSON value (large
// replies are written piece by piece).
void append_go_string(std::string& out, std::string_view s);
// An object with the members of `value` in byte order of their names (Go writes maps this way).
Json sorted_object(const Json& value);

// RFC 3339 with nanoseconds, trailing zeros cut, in local time ("Z" when the offset is zero).
std::string rfc3339_nano(std::chrono::system_clock::time_point t);
std::string uuid4();
using core::text::ascii_iequals;
using core::text::ascii_lower;

// Percent-decoding of a path (`+` stays); none when an escape is malformed.
std::optional<std::string> path_unescape(std::string_view s);
// Percent-decoding of a query value (`+` is a blank); none when an escape is malformed.
std::optional<std::string> query_unescape(std::string_view s);
// Go's escaping of a URL path: unreserved characters and $&+,/:;=@ stay, every other byte is %XX.
std::string go_path_escape(std::string_view s);
// The value of `key` in a raw query string, decoded; none when absent.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

// FNV-1a of a text: the seed of every figure that must stay the same from run to run.
std::uint32_t fnv1a(std::string_view s);

}  // namespace velmoran::standin
