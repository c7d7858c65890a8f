#pragma once
// Masks the secrets that texts shown to the user or handed out may carry: URLs (subscription
// tokens live in their paths and queries), bearer tokens, and the values of secret-looking
// assignments such as `password=...`, `uuid: ...` or `"private_key": "..."`, then bounds the
// length. Safe to call from any thread; never fails.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmoran::core::notices {

// Longest text, in characters, that redact_message answers.
inline constexpr std::size_t kRedactedLengthLimit = 8000;

// 1. every URL: an http(s) URL without credentials keeps its origin and ends in "/[redacted]";
//    any other URL becomes "[redacted URL]";
// 2. "bearer <token>" (any letter case) becomes "Bearer [redacted]";
// 3. the value of a secret assignment becomes "[redacted]", the key and separator stay;
// 4. the result is cut to its first 8000 characters.
std::string redact_message(std::string_view text);

}  // namespace velmoran::core::notices
