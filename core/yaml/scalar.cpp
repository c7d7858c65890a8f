/*
 * Turns the text of a YAML scalar into a typed value and prints scalar values as text. The event
 * reader calls resolve_plain for plain scalars and a single resolver for a core tag such as !!int,
 * where an empty optional means the text does not fit that type. For plain text the resolvers are
 * tried by first byte, and what none accepts stays a string. No state is kept between calls.
 */
#include "core/yaml/scalar.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velmoran::core::yaml {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Empty text gives false, so a lone "-" or "+" is not an integer once its sign is removed.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Gives nothing when the number exceeds 64 bits or a character is left over.
std::optional<Value> unsigned_in_base(std::string_view digits, int base) {
  std::uint64_t u = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return Value(u);
}

// [-+]? ( "." [0-9]+ | [0-9]+ ( "." [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool matches_float(std::string_view s, bool& negative_exponent) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  negative_exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative_exponent = s[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<Value> resolve_null(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  return std::nullopt;
}

std::optional<Value> resolve_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  return std::nullopt;
}

std::optional<Value> resolve_int(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    if (!all_of(s.substr(2), is_octal)) return std::nullopt;
    return unsigned_in_base(s.substr(2), 8);
  }
  // A prefixed number too large for 64 bits is refused here, not turned into a float, so as a
  // plain scalar it ends up as text.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
    if (!all_of(s.substr(2), is_hex)) return std::nullopt;
    return unsigned_in_base(s.substr(2), 16);
  }
  std::string_view digits = s;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) digits.remove_prefix(1);
  if (!all_of(digits, is_digit)) return std::nullopt;
  std::int64_t i = 0;
  // from_chars accepts a minus but no plus, so only a minus stays in the text.
  std::string_view signed_text = negative ? s : digits;
  auto r = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), i);
  if (r.ec == std::errc()) return Value(i);
  // 18446744073709551615 overflows the signed type but fits here; 18446744073709551616 fits
  // neither and becomes a float.
  if (!negative) {
    if (auto u = unsigned_in_base(digits, 10)) return u;
  }
  // Beyond 64 bits: the number is kept as a float, as other readers of these files do.
  return resolve_float(s);
}

std::optional<Value> resolve_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return Value(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  // Compared with the sign still on, so "-.nan" is no number.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  bool negative_exponent = false;
  if (!matches_float(s, negative_exponent)) return std::nullopt;
  double d = 0;
  // Parses without the sign, which is put back at the end; "-0.0" thus keeps its negative zero.
  const auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    d = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return Value(negative ? -d : d);
}

// An empty result means text, while a null scalar is a Value holding null. A new spelling in a
// resolver needs its first byte listed here, or plain scalars never reach it.
std::optional<Value> resolve_plain_typed(std::string_view s) {
  if (s.empty()) return Value();
  // Most scalars are names and rules: decide from the first byte before any parsing.
  switch (s[0]) {
    case '~':
    case 'n':
    case 'N': return resolve_null(s);
    case 't':
    case 'T':
    case 'f':
    case 'F': return resolve_bool(s);
    case '+':
    case '-':
    case '.':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      // Integers go first because resolve_float accepts "12" too and would make it 12.0.
      if (auto v = resolve_int(s)) return v;
      return resolve_float(s);
    default: return std::nullopt;
  }
}

Value resolve_plain(std::string_view s) {
  if (auto v = resolve_plain_typed(s)) return std::move(*v);
  return Value(s);
}

std::string format_float(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string out(buf, r.ptr);
  // to_chars writes 1.0 as "1", which would read back as an integer; "1e+20" already reads as a
  // float.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string scalar_text(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return *v.as_bool() ? "true" : "false";
    case Kind::integer:
      if (auto i = v.as_int()) return std::to_string(*i);
      // Reached for integers above the signed 64-bit range.
      return std::to_string(*v.as_uint());
    case Kind::floating: return format_float(*v.as_float());
    case Kind::string: return *v.as_string();
    // Collections and tagged values give an empty text.
    default: return {};
  }
}

}  // namespace velmoran::core::yaml
