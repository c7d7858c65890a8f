// Percent-encoding, the web's UTF-8 decoding and application/x-www-form-urlencoded data.
#include <algorithm>

#include "core/url/internal.h"
#include "core/url/url.h"

namespace velmoran::core::url {

namespace detail {

// Tells whether byte b must be escaped under the given set. The first test settles control bytes,
// DEL and all non-ASCII bytes for every set, so the switch deals with printable ASCII only.
bool in_encode_set(unsigned char b, EncodeSet set) {
  // Each set contains the ones listed before it, so the checks fall through from the widest set.
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::form_urlencoded:
      if (b == '!' || b == '\'' || b == '(' || b == ')' || b == '~') return true;
      [[fallthrough]];
    case EncodeSet::component:
      if (b == '$' || b == '%' || b == '&' || b == '+' || b == ',') return true;
      [[fallthrough]];
    case EncodeSet::userinfo:
      // The range from [ to ^ also takes in the backslash and ].
      if (b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') || b == '|') {
        return true;
      }
      [[fallthrough]];
    case EncodeSet::path:
      if (b == '?' || b == '^' || b == '`' || b == '{' || b == '}') return true;
      [[fallthrough]];
    // The chain of widening sets ends here. The cases below are entered directly and therefore
    // spell out their whole set; special_query, for example, is query plus the apostrophe.
    case EncodeSet::query: return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::special_query: return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '\'';
    case EncodeSet::fragment: return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::c0_control: return false;
  }
  return false;
}

// Works byte by byte, so a character of several UTF-8 bytes gives one escape per byte: U+00E9 is
// C3 A9 and becomes %C3%A9.
void append_percent_encoded(std::string& out, std::string_view input, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : input) {
    // char may be signed, and a negative value would break both the range test and the index into
    // kHex.
    auto b = static_cast<unsigned char>(ch);
    // This has to come before the set test, which also matches a space and would write %20.
    if (set == EncodeSet::form_urlencoded && b == ' ') {
      out.push_back('+');
    } else if (in_encode_set(b, set)) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

bool is_ascii(std::string_view input) {
  return std::all_of(input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace detail

std::string percent_encode(std::string_view input, EncodeSet set) {
  std::string out;
  out.reserve(input.size());
  detail::append_percent_encoded(out, input, set);
  return out;
}

// Makes a single pass and leaves malformed escapes as they are: %zz and a trailing %4 stay, and
// %2541 becomes %41, not A. The result may be any bytes, so callers that need text pass it through
// to_well_formed_utf8.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && detail::is_ascii_hex_digit(input[i + 1]) &&
        detail::is_ascii_hex_digit(input[i + 2])) {
      out.push_back(static_cast<char>(detail::hex_value(input[i + 1]) * 16 + detail::hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

FormPairs parse_form_urlencoded(std::string_view input) {
  FormPairs pairs;
  auto decode = [](std::string_view part) {
    std::string plus_free(part);
    // Plus signs are replaced before the escapes are decoded, so that an escaped plus survives:
    // a%2Bb+c becomes "a+b c".
    std::replace(plus_free.begin(), plus_free.end(), '+', ' ');
    return detail::to_well_formed_utf8(percent_decode(plus_free));
  };
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop. Empty pieces are dropped, so
  // a=1&&b gives (a, 1) and (b, empty).
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view piece = input.substr(start, end - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      // Only the first = splits the piece, so a=b=c has the value b=c. Without one, eq is npos and
      // the whole piece is the name.
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    start = end + 1;
  }
  return pairs;
}

std::string serialize_form_urlencoded(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its =, so out is non-empty after the first pair even when name and
    // value are both empty.
    if (!out.empty()) out.push_back('&');
    detail::append_percent_encoded(out, detail::to_well_formed_utf8(name), EncodeSet::form_urlencoded);
    out.push_back('=');
    detail::append_percent_encoded(out, detail::to_well_formed_utf8(value), EncodeSet::form_urlencoded);
  }
  return out;
}

SearchParams::SearchParams(std::string_view query) {
  if (!query.empty() && query.front() == '?') query.remove_prefix(1);
  pairs_ = parse_form_urlencoded(query);
}

// The first pair with the name wins; get_all returns the values of duplicates too, in their stored
// order.
std::optional<std::string> SearchParams::get(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> SearchParams::get_all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : pairs_) {
    if (n == name) values.push_back(v);
  }
  return values;
}

bool SearchParams::has(std::string_view name) const { return get(name).has_value(); }

// Takes plain, decoded text, since escaping happens on serialization. An existing pair with the
// same name is kept.
void SearchParams::append(std::string name, std::string value) {
  pairs_.emplace_back(std::move(name), std::move(value));
}

}  // namespace velmoran::core::url
