#include "core/json/writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <system_error>

namespace velmoran::core::json {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Nonzero exactly when some byte of `x` is below `n` (n <= 0x80).
constexpr std::uint64_t any_byte_below(std::uint64_t x, std::uint8_t n) { return (x - kOnes * n) & ~x & kHighs; }
constexpr std::uint64_t any_byte_is(std::uint64_t x, std::uint8_t b) { return any_byte_below(x ^ (kOnes * b), 1); }

constexpr bool must_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

std::uint64_t escape_hits(std::uint64_t x) {
  return any_byte_below(x, 0x20) | any_byte_is(x, '"') | any_byte_is(x, '\\');
}

// Index of the first byte at or after `i` that must be escaped, or s.size(). Eight bytes are
// tested at a time: most stored text (profile and script contents) has long runs without one. The
// last bytes are tested in one word that ends with the text (it may overlap bytes already passed);
// most keys and values of a document are shorter than a word and are tested in one or two loads.
// In a word, the lowest flagged byte is always a true hit (a false one needs a borrow from a lower
// hit), so the first flagged byte is never one of the bytes already passed.
std::size_t next_escape(std::string_view s, std::size_t i) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if constexpr (std::endian::native == std::endian::little) {
    if (n - i >= 8) {
      for (; i + 8 <= n; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, p + i, 8);
        if (const std::uint64_t hits = escape_hits(x); hits != 0) return i + std::countr_zero(hits) / 8;
      }
      if (i == n) return n;
      std::uint64_t x;
      std::memcpy(&x, p + n - 8, 8);
      const std::uint64_t hits = escape_hits(x);
      return hits == 0 ? n : n - 8 + std::countr_zero(hits) / 8;
    }
    if (n - i >= 4) {
      // Bytes i..i+3 in the low half of the word, the last four in the high half.
      std::uint32_t low;
      std::uint32_t high;
      std::memcpy(&low, p + i, 4);
      std::memcpy(&high, p + n - 4, 4);
      const std::uint64_t hits = escape_hits(low | std::uint64_t{high} << 32);
      if (hits == 0) return n;
      const std::size_t at = std::countr_zero(hits) / 8;
      return at < 4 ? i + at : n - 8 + at;
    }
  }
  for (; i < n; ++i) {
    if (must_escape(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

// `s` quoted and escaped, handed to `put` as runs of bytes and escape sequences.
template <class Put>
void write_escaped(std::string_view s, Put&& put) {
  static constexpr char kHex[] = "0123456789abcdef";
  put(std::string_view("\""));
  std::size_t start = 0;
  for (std::size_t i = next_escape(s, 0); i < s.size(); i = next_escape(s, start)) {
    if (i > start) put(s.substr(start, i - start));
    start = i + 1;
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': put(std::string_view("\\\"")); break;
      case '\\': put(std::string_view("\\\\")); break;
      case '\b': put(std::string_view("\\b")); break;
      case '\t': put(std::string_view("\\t")); break;
      case '\n': put(std::string_view("\\n")); break;
      case '\f': put(std::string_view("\\f")); break;
      case '\r': put(std::string_view("\\r")); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        put(std::string_view(u, sizeof u));
      }
    }
  }
  if (start < s.size()) put(s.substr(start));
  put(std::string_view("\""));
}

// Appends `n` bytes that `fill` writes at the pointer it is given, without first filling them.
// (The size the callback is handed is not used: the library of GCC 12 hands the grown capacity.)
template <class Fill>
void append_filled(std::string& out, std::size_t n, Fill&& fill) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + n, [&](char* p, std::size_t) {
    fill(p + at);
    return at + n;
  });
}

// Writes `"s"` and `tail` at `q`, for a string that needs no escaping; the end of what it wrote.
char* put_quoted(char* q, std::string_view s, std::string_view tail) {
  *q++ = '"';
  std::memcpy(q, s.data(), s.size());
  q += s.size();
  *q++ = '"';
  std::memcpy(q, tail.data(), tail.size());
  return q + tail.size();
}

}  // namespace

Writer::Writer(Layout layout) : layout_(layout) { out_.reserve(128); }

Writer::Writer(Layout layout, TextSink sink, std::size_t chunk_bytes)
    : layout_(layout), sink_(std::move(sink)), limit_(std::max<std::size_t>(chunk_bytes, 1)) {
  out_.reserve(limit_);
}

void Writer::flush() {
  if (!sink_ || out_.empty()) return;
  sink_(out_);
  out_.clear();
}

void Writer::put_over_limit(std::string_view s) {
  flush();
  if (s.size() >= limit_)
    sink_(s);
  else
    out_.append(s);
}

void Writer::newline_indent(std::size_t depth) {
  append_filled(out_, 1 + depth * 2, [depth](char* q) {
    *q = '\n';
    std::memset(q + 1, ' ', depth * 2);
  });
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!counts_.empty()) next_member();
}

// The separator and line before the next entry or element of the innermost open container:
// how many bytes it takes, and writing them.
std::size_t Writer::separator_size() const {
  const bool comma = counts_.back() > 0;
  if (layout_ != Layout::Pretty) return comma ? 1 : 0;
  return (comma ? 1 : 0) + 1 + counts_.size() * 2;
}

char* Writer::put_separator(char* q) {
  const bool comma = counts_.back()++ > 0;
  if (comma) *q++ = ',';
  if (layout_ != Layout::Pretty) return q;
  *q++ = '\n';
  const std::size_t indent = counts_.size() * 2;
  std::memset(q, ' ', indent);
  return q + indent;
}

void Writer::next_member() {
  append_filled(out_, separator_size(), [this](char* q) { put_separator(q); });
}

void Writer::key(std::string_view k) {
  const std::string_view colon = layout_ == Layout::Pretty ? ": " : ":";
  const std::size_t separator = separator_size();
  if (out_.size() + separator + k.size() + 4 < limit_ && next_escape(k, 0) == k.size()) {
    // The separator, the quoted key and the colon in one step: most of a document is keys.
    append_filled(out_, separator + k.size() + 2 + colon.size(),
                  [&](char* q) { put_quoted(put_separator(q), k, colon); });
  } else {
    next_member();
    write_escaped(k, [this](std::string_view piece) { put(piece); });
    out_ += colon;
  }
  after_key_ = true;
  settle();
}

void Writer::open_container(char bracket) {
  before_value();
  out_ += bracket;
  counts_.push_back(0);
  settle();
}

void Writer::close_container(char bracket) {
  const std::size_t count = counts_.back();
  counts_.pop_back();
  if (count > 0 && layout_ == Layout::Pretty) newline_indent(counts_.size());
  out_ += bracket;
  settle();
}

void Writer::begin_object() { open_container('{'); }
void Writer::end_object() { close_container('}'); }
void Writer::begin_array() { open_container('['); }
void Writer::end_array() { close_container(']'); }

void Writer::string(std::string_view s) {
  if (out_.size() + s.size() + 2 < limit_ && next_escape(s, 0) == s.size()) {
    // A value after its key, or an element with its separator, and the quoted text in one step.
    if (after_key_ || counts_.empty()) {
      after_key_ = false;
      append_filled(out_, s.size() + 2, [&](char* q) { put_quoted(q, s, {}); });
    } else {
      append_filled(out_, separator_size() + s.size() + 2, [&](char* q) { put_quoted(put_separator(q), s, {}); });
    }
  } else {
    before_value();
    write_escaped(s, [this](std::string_view piece) { put(piece); });
  }
  settle();
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  settle();
}

void Writer::signed_integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  settle();
}

void Writer::floating(double v) {
  before_value();
  out_ += std::isfinite(v) ? format_float(v) : std::string("null");
  settle();
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  settle();
}

void Writer::null() {
  before_value();
  out_ += "null";
  settle();
}

void Writer::raw(std::string_view json_text) {
  before_value();
  put(json_text);
  settle();
}

void append_string(std::string& out, std::string_view s) {
  write_escaped(s, [&out](std::string_view piece) { out.append(piece); });
}

std::string format_float(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
  std::string out;
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) return out + "0.0";
  // Shortest round-trip digits and their decimal exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;   // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;  // v = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, kk);
    out += '.';
    out += digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace velmoran::core::json
