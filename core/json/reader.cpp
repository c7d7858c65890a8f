/*
 * Pulls typed values out of a JSON text one token at a time, with a single cursor, pos_, that
 * moves forward and is not put back after a failure. Callers drive it: they open a container, ask
 * for the next element or key, read or skip that value, close the container, and end with
 * finish(). first_ holds one flag per container opened this way, while remaining_depth_ bounds the
 * nesting. Whitespace is dropped in peek(), so the lexical helpers work on raw bytes. Failures
 * come back as a JsonError with line and column.
 */
#include "core/json/reader.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "core/base/quote.h"
#include "core/json/writer.h"
#include "core/text/ascii.h"

namespace velmoran::core::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";

// JSON allows just these four bytes between tokens. std::isspace would also take vertical tab and
// form feed.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

using text::hex_value;

// Surrogates are not refused here, so the caller must have ruled them out or joined them. Example:
// 0xE9 needs two bytes, 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; answers its length, or 0 when it is not valid UTF-8.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  std::uint32_t cp;
  if (c < 0x80) {
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    // 0xC0 and 0xC1 are left out as lead bytes because they could only start an overlong form of
    // an ASCII character; above 0xF4 each sequence would pass U+10FFFF.
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are touched.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The lead byte alone can't exclude these: E0 80 80 is an overlong 0, ED A0 80 is the surrogate
  // U+D800, and F4 90 80 80 gives 0x110000, one past the last code point.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

// The text is viewed, not copied: it must outlive the reader and the views handed out by
// parse_string_view(), next_key() and read_raw().
Reader::Reader(std::string_view text, std::size_t depth_limit) : text_(text), remaining_depth_(depth_limit) {}

// ---------------------------------------------------------------- positions and errors

JsonError Reader::error_at(std::size_t index, std::string message) const {
  // Lines are counted from the start of the text on each call, a cost paid only when an error is
  // built. The column is the number of bytes, not characters, between the last newline and index.
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  return JsonError{std::move(message), line, index - start_of_line};
}

// For use after the offending byte has been consumed: pos_ is then one past it, which makes the
// column count from 1.
JsonError Reader::error(std::string message) const { return error_at(pos_, std::move(message)); }

// For use while the offending byte is still unread. In `[1 2]` the cursor stands at index 3 on the
// `2`, and the error says column 4. At the end of the text the index stays at the text's size.
JsonError Reader::peek_error(std::string message) const {
  return error_at(std::min(pos_ + 1, text_.size()), std::move(message));
}

// Moves pos_ past whitespace but leaves the byte it answers unread. The cast to unsigned char
// keeps a byte such as 0xFF apart from -1, which means the end of the text.
int Reader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

Status Reader::finish() {
  if (peek() >= 0) return std::unexpected(peek_error(std::string(kTrailingCharacters)));
  return {};
}

// Takes one level of nesting and is paired with leave() when the container closes. Call it before
// consuming the bracket, so that the error points at the bracket that went too deep.
Status Reader::enter() {
  if (remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  --remaining_depth_;
  return {};
}

// ---------------------------------------------------------------- lexical pieces

Status Reader::parse_ident(std::string_view rest) {
  // The caller has already consumed the first letter. `nul` ends in the end-of-text error and
  // `nulx` in "expected ident", but `nullx` passes here: the `x` is left for whatever reads next,
  // for example finish().
  for (char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofValue)));
    if (text_[pos_++] != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

JsonResult<std::uint16_t> Reader::hex_escape() {
  // pos_ never exceeds the text's size, so this subtraction can't wrap.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error(std::string(kEofString)));
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(text_[pos_ + k]);
    if (h < 0) ok = false;
    v = v * 16 + (h < 0 ? 0 : h);
  }
  // All four characters are consumed even when one is not a hex digit, so the error is placed
  // after the whole group.
  pos_ += 4;
  if (!ok) return std::unexpected(error("invalid escape"));
  return static_cast<std::uint16_t>(v);
}

// Starts just after the backslash and appends the decoded character to out. What out already holds
// is kept, because parse_string_view() builds the string piece by piece.
Status Reader::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
  char c = text_[pos_++];
  switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error("invalid escape"));
  }
  auto n = hex_escape();
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
  if (*n < 0xD800 || *n > 0xDBFF) {
    push_utf8(out, *n);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
    if (text_[pos_++] != expected) return std::unexpected(error("unexpected end of hex escape"));
  }
  auto n2 = hex_escape();
  if (!n2) return std::unexpected(std::move(n2.error()));
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
  push_utf8(out, ((static_cast<std::uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
  return {};
}

namespace {

// Where the string whose body begins at `begin` ends: at its closing quote (one that an odd run
// of backslashes does not escape), or at the end of the text.
std::size_t closing_quote(std::string_view text, std::size_t begin) {
  // In `a\"b"` the first quote has one backslash before it, an odd run, so the search goes on; the
  // second has none and is the end. The run is not counted back past begin. The result serves only
  // to size a buffer, and the real parsing finds the end again.
  for (std::size_t from = begin;;) {
    const std::size_t quote = text.find('"', from);
    if (quote == std::string_view::npos) return text.size();
    std::size_t run = quote;
    while (run > begin && text[run - 1] == '\\') --run;
    if ((quote - run) % 2 == 0) return quote;
    from = quote + 1;
  }
}

}  // namespace

Status Reader::parse_string_body(std::string& out) {
  std::string_view text;
  if (auto s = parse_string_view(text, out); !s) return s;
  // Equal pointers mean the string had escapes and was decoded straight into out. Otherwise the
  // view lies in the source text and still has to be copied.
  if (text.data() != out.data()) out.assign(text);
  return {};
}

Status Reader::parse_string_view(std::string_view& out, std::string& buffer) {
  // Most strings hold no escape: they are answered where they stand, checked but not copied.
  const std::size_t start = pos_;
  // pos_ must stand just after the opening quote. On success out points either into the text or
  // into buffer, so it holds good only while both stay unchanged. buffer is left untouched when
  // there is no escape, so callers must use out and not buffer.
  const std::size_t size = text_.size();
  std::size_t end = start;
  unsigned char high = 0;  // any byte from 0x80 on: only then is the UTF-8 checked
  while (end < size) {
    const auto c = static_cast<unsigned char>(text_[end]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    high |= c;
    ++end;
  }
  if (end < size && text_[end] == '"') {
    // The cursor moves past the closing quote before the UTF-8 check, so a bad string is reported
    // at its end.
    pos_ = end + 1;
    out = text_.substr(start, end - start);
    if (high >= 0x80 && !valid_utf8(out)) return std::unexpected(error("invalid unicode code point"));
    return {};
  }
  // Reached on an escape, a control character or a missing closing quote. pos_ has not moved yet,
  // so decoding starts again from the first byte of the body.
  buffer.clear();
  // A long string (a whole configuration carried in one) gets its room at once: its body's length
  // bounds the decoded length, and growing step by step would copy it again and again.
  constexpr std::size_t kReserveFrom = 4096;
  if (const std::size_t close = closing_quote(text_, pos_); close - pos_ >= kReserveFrom) buffer.reserve(close - pos_);
  for (;;) {
    std::size_t run = pos_;
    while (pos_ < size) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    buffer.append(text_.data() + run, pos_ - run);
    if (pos_ == size) return std::unexpected(error(std::string(kEofString)));
    char c = text_[pos_++];
    if (c == '"') {
      // Checking once, after decoding, is enough: escapes append whole sequences, so they can't
      // complete a sequence that was cut short in the raw bytes.
      if (!valid_utf8(buffer)) return std::unexpected(error("invalid unicode code point"));
      out = buffer;
      return {};
    }
    if (c != '\\') return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (auto s = parse_escape(buffer); !s) return s;
  }
}

// A skipped string is checked as strictly as one that is read; scratch is filled only when
// parse_string_view() has to decode.
Status Reader::skip_string_body() {
  std::string_view text;
  std::string scratch;
  return parse_string_view(text, scratch);
}

// Numbers: an integer without fraction or exponent is an integer (unsigned when positive,
// signed when negative); anything else, and an integer beyond 64 bits, is floating point.
JsonResult<Reader::Number> Reader::parse_number(bool positive) {
  // A minus sign has already been consumed by the caller, so the literal starts one byte back.
  // from_chars needs that sign later.
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofValue)));
  char first = text_[pos_++];
  std::uint64_t significand = 0;
  bool is_float = false;
  // A zero can't be followed by another digit: `01` is refused, while `0`, `0.5` and `0e1` go on.
  if (first == '0') {
    if (pos_ < text_.size() && is_digit(text_[pos_])) return std::unexpected(peek_error(std::string(kInvalidNumber)));
  } else if (is_digit(first)) {
    significand = static_cast<std::uint64_t>(first - '0');
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests for overflow before multiplying. With 1844674407370955161 so far, a next digit of 5
      // gives exactly the 64-bit maximum; a 6 makes the number floating point. From then on digits
      // are only stepped over, since the value is taken from the literal.
      if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) is_float = true;
      if (!is_float) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return std::unexpected(error(std::string(kInvalidNumber)));
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    std::size_t digits = 0;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      ++pos_;
      ++digits;
    }
    // `1.` at the end of the text counts as unfinished, while `1.x` is an invalid number.
    if (digits == 0) {
      if (pos_ < text_.size()) return std::unexpected(peek_error(std::string(kInvalidNumber)));
      return std::unexpected(peek_error(std::string(kEofValue)));
    }
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofValue)));
    if (!is_digit(text_[pos_++])) return std::unexpected(error(std::string(kInvalidNumber)));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  Number n{};
  if (!is_float) {
    if (positive) {
      n.kind = Number::Kind::Unsigned;
      n.u = significand;
    } else {
      auto neg = static_cast<std::int64_t>(~significand + 1);  // two's-complement negation
      // Negation gives a negative result only for magnitudes from 1 to 2^63. So
      // -9223372036854775808 stays an integer, one further becomes floating point, and `-0`
      // becomes -0.0, which keeps its sign.
      if (neg >= 0) {
        n.kind = Number::Kind::Float;
        n.f = -static_cast<double>(significand);
      } else {
        n.kind = Number::Kind::Signed;
        n.i = neg;
      }
    }
    return n;
  }
  std::string_view literal = text_.substr(start, pos_ - start);
  double value = 0;
  auto res = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // from_chars reports numbers too large and too small with the same code and leaves value unset.
  // Only the first case is an error; the second becomes zero.
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude.
    std::size_t i = positive ? 0 : 1;
    // magnitude is the power of ten that puts the first nonzero digit right after the point: 123.4
    // gives 3 and 0.001 gives -2. With the exponent added, 1e400 gives 401 and is refused, while
    // 1e-400 gives -399 and becomes 0.
    long magnitude = 0;
    bool seen_nonzero = false;
    for (; i < literal.size() && is_digit(literal[i]); ++i) {
      if (literal[i] != '0') seen_nonzero = true;
      if (seen_nonzero) ++magnitude;
    }
    if (i < literal.size() && literal[i] == '.') {
      for (++i; i < literal.size() && is_digit(literal[i]); ++i) {
        if (seen_nonzero) break;
        if (literal[i] != '0')
          seen_nonzero = true;
        else
          --magnitude;
      }
      while (i < literal.size() && is_digit(literal[i])) ++i;
    }
    long exponent = 0;
    if (i < literal.size()) {
      ++i;
      bool neg_exp = literal[i] == '-';
      if (literal[i] == '+' || literal[i] == '-') ++i;
      // The cap keeps an exponent of any length from overflowing the long.
      for (; i < literal.size(); ++i) exponent = std::min(exponent * 10 + (literal[i] - '0'), 100000L);
      if (neg_exp) exponent = -exponent;
    }
    if (magnitude + exponent > 0) return std::unexpected(error("number out of range"));
    value = positive ? 0.0 : -0.0;
  }
  n.kind = Number::Kind::Float;
  n.f = value;
  return n;
}

// ---------------------------------------------------------------- typed values

JsonError Reader::invalid_type(std::string_view expected) {
  // Builds the error for a value of the wrong type. A scalar is parsed to its end so that the
  // message can show it, and if it is malformed, that error is returned instead. `[` and `{` are
  // named but stay unread.
  std::string found;
  switch (peek()) {
    case 'n':
      ++pos_;
      if (auto s = parse_ident("ull"); !s) return s.error();
      found = "null";
      break;
    case 't':
      ++pos_;
      if (auto s = parse_ident("rue"); !s) return s.error();
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (auto s = parse_ident("alse"); !s) return s.error();
      found = "boolean `false`";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      bool positive = text_[pos_] != '-';
      if (!positive) ++pos_;
      auto n = parse_number(positive);
      if (!n) return n.error();
      if (n->kind == Number::Kind::Unsigned)
        found = describe_unsigned(n->u);
      else if (n->kind == Number::Kind::Signed)
        found = describe_signed(n->i);
      else
        found = describe_float(n->f);
      break;
    }
    case '"': {
      ++pos_;
      std::string s;
      if (auto st = parse_string_body(s); !st) return st.error();
      found = describe_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return peek_error(std::string(kExpectedValue));
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Status Reader::read_string(std::string& out, std::string_view expected) {
  int c = peek();
  if (c < 0) return std::unexpected(peek_error(std::string(kEofValue)));
  if (c != '"') return std::unexpected(invalid_type(expected));
  ++pos_;
  return parse_string_body(out);
}

// Avoids a copy when the string has no escapes; out then follows the lifetime rules of
// parse_string_view().
Status Reader::read_string(std::string_view& out, std::string& buffer, std::string_view expected) {
  int c = peek();
  if (c < 0) return std::unexpected(peek_error(std::string(kEofValue)));
  if (c != '"') return std::unexpected(invalid_type(expected));
  ++pos_;
  return parse_string_view(out, buffer);
}

// out is set on the first letter, before the rest of the word is checked, so it means something
// only when the call succeeds.
Status Reader::read_bool(bool& out) {
  int c = peek();
  if (c < 0) return std::unexpected(peek_error(std::string(kEofValue)));
  if (c == 't') {
    ++pos_;
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++pos_;
    out = false;
    return parse_ident("alse");
  }
  return std::unexpected(invalid_type("a boolean"));
}

JsonResult<Reader::Number> Reader::read_number(std::string_view type_name) {
  int c = peek();
  if (c < 0) return std::unexpected(peek_error(std::string(kEofValue)));
  if (c != '-' && !is_digit(static_cast<char>(c))) return std::unexpected(invalid_type(type_name));
  if (c == '-') ++pos_;
  // c still holds the first byte, so the sign is known even though the cursor has passed it.
  return parse_number(c != '-');
}

// An integer that doesn't fit is an "invalid value"; a floating-point number where an integer is
// wanted is an "invalid type".
JsonError Reader::number_error(const Number& n, std::string_view type_name) const {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return error(fmt::format("invalid value: {}, expected {}", describe_unsigned(n.u), type_name));
    case Number::Kind::Signed:
      return error(fmt::format("invalid value: {}, expected {}", describe_signed(n.i), type_name));
    case Number::Kind::Float: break;
  }
  return error(fmt::format("invalid type: {}, expected {}", describe_float(n.f), type_name));
}

// The form of the number counts, not just its value: `1.0` and `-0` are floating point and are
// refused, although both are whole. out is written only on success.
Status Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view type_name) {
  auto n = read_number(type_name);
  if (!n) return std::unexpected(std::move(n.error()));
  if (n->kind != Number::Kind::Unsigned || n->u > max) return std::unexpected(number_error(*n, type_name));
  out = n->u;
  return {};
}

Status Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view type_name) {
  auto n = read_number(type_name);
  if (!n) return std::unexpected(std::move(n.error()));
  // Without the test for max >= 0, a negative max would turn into a huge unsigned bound in the
  // cast.
  if (n->kind == Number::Kind::Unsigned && max >= 0 && n->u <= static_cast<std::uint64_t>(max)) {
    out = static_cast<std::int64_t>(n->u);
    return {};
  }
  if (n->kind == Number::Kind::Signed && n->i >= min && n->i <= max) {
    out = n->i;
    return {};
  }
  return std::unexpected(number_error(*n, type_name));
}

// Integers are accepted too, but beyond 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
Status Reader::read_float(double& out, std::string_view type_name) {
  auto n = read_number(type_name);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned: out = static_cast<double>(n->u); break;
    case Number::Kind::Signed: out = static_cast<double>(n->i); break;
    case Number::Kind::Float: out = n->f; break;
  }
  return {};
}

// False means that the next token doesn't start with `n`, and nothing but whitespace was consumed,
// so the caller can go on to read the real value. It is also the answer at the end of the text,
// which that next read then reports.
JsonResult<bool> Reader::read_null() {
  if (peek() != 'n') return false;
  ++pos_;
  if (auto s = parse_ident("ull"); !s) return std::unexpected(std::move(s.error()));
  return true;
}

Status Reader::read_unit(std::string_view expected) {
  int c = peek();
  if (c < 0) return std::unexpected(peek_error(std::string(kEofValue)));
  if (c != 'n') return std::unexpected(invalid_type(expected));
  ++pos_;
  return parse_ident("ull");
}

// Accepts "Name" or {"Name":null} and answers the name's index in names, so the order of names
// matters to the caller. form changes only the error for a value that is neither a string nor an
// object.
JsonResult<std::size_t> Reader::read_enum(std::span<const std::string_view> names, EnumForm form) {
  auto variant = [&]() -> JsonResult<std::size_t> {
    ++pos_;  // the opening quote
    std::string s;
    if (auto st = parse_string_body(s); !st) return std::unexpected(std::move(st.error()));
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) return i;
    }
    return std::unexpected(error(fmt::format("unknown variant `{}`, expected {}", s, expected_names(names))));
  };
  int c = peek();
  if (c < 0) return std::unexpected(peek_error(std::string(kEofValue)));
  if (c == '"') return variant();
  if (c == '{') {
    // The object form counts toward the nesting limit but puts no flag on first_, because its
    // single key is read here and not through next_key().
    if (auto s = enter(); !s) return std::unexpected(std::move(s.error()));
    ++pos_;
    int k = peek();
    if (k < 0) return std::unexpected(peek_error(std::string(kEofValue)));
    if (k != '"') return std::unexpected(invalid_type("variant identifier"));
    auto index = variant();
    if (!index) return index;
    if (auto s = expect_colon(); !s) return std::unexpected(std::move(s.error()));
    if (auto s = read_unit(); !s) return std::unexpected(std::move(s.error()));
    leave();
    int end = peek();
    if (end == '}') {
      ++pos_;
      return index;
    }
    if (end < 0) return std::unexpected(error(std::string(kEofObject)));
    return std::unexpected(error(std::string(kExpectedValue)));
  }
  if (form == EnumForm::VariantIdentifier) return std::unexpected(invalid_type("variant identifier"));
  return std::unexpected(peek_error(std::string(kExpectedValue)));
}

// ---------------------------------------------------------------- containers

Status Reader::begin_container(char open, std::string_view expected) {
  int c = peek();
  if (c < 0) return std::unexpected(peek_error(std::string(kEofValue)));
  if (c != open) return std::unexpected(invalid_type(expected));
  if (auto s = enter(); !s) return s;
  ++pos_;
  // The flag says that no element or key has been asked for yet, so no comma is due. end_array()
  // and end_object() pop it, which returns the enclosing container's flag to the top.
  first_.push_back(1);
  return {};
}

Status Reader::begin_array(std::string_view expected) { return begin_container('[', expected); }

// Answers whether another element follows; after true the caller must read or skip exactly one
// value. For `[1,2]` the first call only clears the flag, the second consumes the comma, and the
// third sees `]` and answers false. The bracket is left for end_array().
JsonResult<bool> Reader::next_element() {
  int c = peek();
  if (c < 0) return std::unexpected(peek_error(std::string(kEofList)));
  if (c == ']') return false;
  if (first_.back()) {
    first_.back() = 0;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  ++pos_;
  int next = peek();
  if (next == ']') return std::unexpected(peek_error(std::string(kTrailingComma)));
  if (next < 0) return std::unexpected(peek_error(std::string(kEofValue)));
  return true;
}

// May be called before next_element() has answered false, as when a fixed number of elements is
// wanted. After one element of `[1,2]` it reports trailing characters instead of dropping the
// rest.
Status Reader::end_array() {
  int c = peek();
  if (c == ']') {
    ++pos_;
    leave();
    first_.pop_back();
    return {};
  }
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return std::unexpected(peek_error(std::string(kTrailingComma)));
    return std::unexpected(peek_error(std::string(kTrailingCharacters)));
  }
  if (c < 0) return std::unexpected(peek_error(std::string(kEofList)));
  return std::unexpected(peek_error(std::string(kTrailingCharacters)));
}

Status Reader::begin_object(std::string_view expected) { return begin_container('{', expected); }

JsonResult<std::optional<std::string>> Reader::next_key() {
  std::string key;
  auto view = next_key(key);
  if (!view) return std::unexpected(std::move(view.error()));
  if (!*view) return std::optional<std::string>{};
  // The key is copied only if the view lies in the source text; a key with escapes was already
  // decoded into this string.
  if ((*view)->data() != key.data()) key.assign(**view);
  return std::optional<std::string>(std::move(key));
}

// An empty optional means `}` was reached, and it stays unread for end_object(). After a key the
// caller must call expect_colon() and then read or skip one value. The key may live in buffer, so
// passing the same buffer again can overwrite the earlier key.
JsonResult<std::optional<std::string_view>> Reader::next_key(std::string& buffer) {
  int c = peek();
  if (c == '}') return std::optional<std::string_view>{};
  if (c == ',' && !first_.back()) {
    ++pos_;
    c = peek();
  } else if (c >= 0) {
    if (!first_.back()) return std::unexpected(peek_error("expected `,` or `}`"));
    // The cursor doesn't move here, so in `{,` the comma falls through to "key must be a string".
    first_.back() = 0;
  } else {
    return std::unexpected(peek_error(std::string(kEofObject)));
  }
  if (c == '"') {
    ++pos_;
    std::string_view key;
    if (auto s = parse_string_view(key, buffer); !s) return std::unexpected(std::move(s.error()));
    return std::optional<std::string_view>(key);
  }
  // A `}` can get here only after a comma, since the check at the top has already answered for one
  // without it.
  if (c == '}') return std::unexpected(peek_error(std::string(kTrailingComma)));
  if (c < 0) return std::unexpected(peek_error(std::string(kEofValue)));
  return std::unexpected(peek_error("key must be a string"));
}

Status Reader::expect_colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c < 0) return std::unexpected(peek_error(std::string(kEofObject)));
  return std::unexpected(peek_error("expected `:`"));
}

Status Reader::end_object() {
  int c = peek();
  if (c == '}') {
    ++pos_;
    leave();
    first_.pop_back();
    return {};
  }
  if (c == ',') return std::unexpected(peek_error(std::string(kTrailingComma)));
  if (c < 0) return std::unexpected(peek_error(std::string(kEofObject)));
  return std::unexpected(peek_error(std::string(kTrailingCharacters)));
}

// ---------------------------------------------------------------- skipping

Status Reader::skip_value() {
  // Skipping checks the grammar in full, so a bad value is an error even where nobody wants it;
  // `1e400` fails here as well. Arrays and objects recurse through their body functions, and
  // enter() bounds how deep that goes.
  int c = peek();
  switch (c) {
    case -1: return std::unexpected(peek_error(std::string(kEofValue)));
    case 'n': ++pos_; return parse_ident("ull");
    case 't': ++pos_; return parse_ident("rue");
    case 'f': ++pos_; return parse_ident("alse");
    case '"': ++pos_; return skip_string_body();
    case '[':
      if (auto s = enter(); !s) return s;
      ++pos_;
      return skip_array_body();
    case '{':
      if (auto s = enter(); !s) return s;
      ++pos_;
      return skip_object_body();
    default: break;
  }
  if (c == '-' || is_digit(static_cast<char>(c))) {
    if (c == '-') ++pos_;
    auto n = parse_number(c != '-');
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  }
  return std::unexpected(peek_error(std::string(kExpectedValue)));
}

// True means a comma was consumed and another item must follow. False means that the closing
// bracket was consumed and its nesting level given back, so the caller has nothing left to close.
JsonResult<bool> Reader::skip_separator(char close, std::string_view eof_text) {
  int c = peek();
  if (c == ',') {
    ++pos_;
    return true;
  }
  if (c == close) {
    ++pos_;
    leave();
    return false;
  }
  if (c < 0) return std::unexpected(peek_error(std::string(eof_text)));
  return std::unexpected(peek_error(fmt::format("expected `,` or `{}`", close)));
}

Status Reader::skip_array_body() {
  // The empty array is handled first because the loop demands a value each time round. That is
  // also why `[1,]` fails, with "expected value" at the bracket.
  if (peek() == ']') {
    ++pos_;
    leave();
    return {};
  }
  for (;;) {
    if (auto s = skip_value(); !s) return s;
    auto more = skip_separator(']', kEofList);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

Status Reader::skip_object_body() {
  // As with arrays, `{}` is settled before the loop, and `{"a":1,}` fails because a key must
  // follow the comma.
  if (peek() == '}') {
    ++pos_;
    leave();
    return {};
  }
  for (;;) {
    int c = peek();
    if (c < 0) return std::unexpected(peek_error(std::string(kEofObject)));
    if (c != '"') return std::unexpected(peek_error("key must be a string"));
    ++pos_;
    if (auto s = skip_string_body(); !s) return s;
    if (auto s = expect_colon(); !s) return s;
    if (auto s = skip_value(); !s) return s;
    auto more = skip_separator('}', kEofObject);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

JsonResult<std::string_view> Reader::read_raw() {
  // Called only to move past leading whitespace, so that start falls on the value's first byte.
  // The answer is the source text as written, with inner spaces and escapes kept: `  {"a": 1}`
  // gives `{"a": 1}`.
  peek();
  std::size_t start = pos_;
  if (auto s = skip_value(); !s) return std::unexpected(std::move(s.error()));
  return text_.substr(start, pos_ - start);
}

// ---------------------------------------------------------------- texts

std::string describe_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_float(double v) { return fmt::format("floating point `{}`", format_float(v)); }

std::string describe_string(std::string_view s) { return "string " + debug_quote(s); }

// Words the list by its length: one name gives `a`, two give `a` or `b`, and three give one of
// `a`, `b`, `c`, each name in backquotes.
std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace velmoran::core::json
