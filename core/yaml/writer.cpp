#include <array>
#include <cassert>
#include <charconv>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/text/utf8.h"
#include "core/yaml/byte_words.h"
#include "core/yaml/plain_text.h"
#include "core/yaml/scalar.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::yaml {

namespace {

// Implicit keys may not run past 1024 characters; longer ones are written as "? key".
constexpr std::size_t kLongKey = 1000;

bool is_inline(const Value& v) {
  const Value& inner = v.inner();
  return inner.is_scalar() || inner.size() == 0;
}

enum class Plain { ok, quote, invalid };

// text::next_code_point for a byte from 0x80 up, with the checks of each form written out: the
// writer meets such a character in most names.
char32_t next_wide_code_point(std::string_view s, std::size_t& i) {
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi ? (b & 0x3F) : -1;
  };
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 >= 0) {
      i += 2;
      return (char32_t(b0 & 0x1F) << 6) | char32_t(c1);
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1, b0 == 0xE0 ? 0xA0 : 0x80, b0 == 0xED ? 0x9F : 0xBF);
    const int c2 = c1 >= 0 ? cont(2) : -1;
    if (c2 >= 0) {
      i += 3;
      return (char32_t(b0 & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2);
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1, b0 == 0xF0 ? 0x90 : 0x80, b0 == 0xF4 ? 0x8F : 0xBF);
    const int c2 = c1 >= 0 ? cont(2) : -1;
    const int c3 = c2 >= 0 ? cont(3) : -1;
    if (c3 >= 0) {
      i += 4;
      return (char32_t(b0 & 0x07) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) | char32_t(c3);
    }
  }
  ++i;
  return text::kInvalidCodePoint;
}

// The characters that check_plain passes over without a second look: ASCII but controls, ":",
// "#" and opening brackets.
constexpr std::array<bool, 256> make_plain_ordinary() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = true;
  for (char c : {':', '#', '[', '{'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}
constexpr std::array<bool, 256> kPlainOrdinary = make_plain_ordinary();

// A plain scalar is written without quotes only when it reads back as the same string in
// every common reader: nothing that looks like null, a boolean (also the older yes/no/on/off
// spellings) or a number, no leading indicator, no ": " or " #", no opening bracket, no blanks at
// either end and nothing but printable characters.
Plain check_plain(std::string_view s) {
  if (s.empty()) return Plain::quote;
  if (!detail::starts_plain(s)) return text::is_valid_utf8(s) ? Plain::quote : Plain::invalid;
  Plain result = detail::ends_plain(s) ? Plain::ok : Plain::quote;
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight at a time where a word holds none of the characters looked at below.
    while (s.size() - i >= 8) {
      const std::uint64_t w = detail::load_word(s.data() + i);
      // With bit 0x20 set, ":" and "#" stand for themselves and a control character each, "{" for
      // "[" too.
      const std::uint64_t folded = w | (detail::kEachByte * 0x20);
      if (detail::has_byte_below_or_high(w, 0x20) | detail::has_byte(folded, ':') | detail::has_byte(folded, '#') |
          detail::has_byte(folded, '{') | detail::has_byte(w, 0x7F))
        break;
      i += 8;
    }
    while (i < s.size() && kPlainOrdinary[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F)
        result = Plain::quote;
      else if (c == ':' && i + 1 < s.size() && (s[i + 1] == ' ' || s[i + 1] == '\t'))
        result = Plain::quote;
      else if (c == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t'))
        result = Plain::quote;
      // An opening bracket is plain text here, but quoted all the same: the written text then
      // holds no "[" or "{" outside quotes but where a flow collection opens.
      else if (c == '[' || c == '{')
        result = Plain::quote;
      ++i;
      continue;
    }
    const char32_t cp = next_wide_code_point(s, i);
    if (cp == text::kInvalidCodePoint) return Plain::invalid;
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF)
      result = Plain::quote;
  }
  return result;
}

void append_hex_escape(std::string& out, char kind, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// The ASCII characters written as they are inside double quotes.
constexpr std::array<bool, 128> make_quoted_verbatim() {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr std::array<bool, 128> kQuotedVerbatim = make_quoted_verbatim();

bool append_double_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t run = i;
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80 && kQuotedVerbatim[static_cast<unsigned char>(s[i])])
      ++i;
    if (i != run) out.append(s.substr(run, i - run));
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t start = i;
      const char32_t cp = text::next_code_point(s, i);
      if (cp == text::kInvalidCodePoint) return false;
      if (cp == 0x85)
        out += "\\N";
      else if (cp == 0x2028)
        out += "\\L";
      else if (cp == 0x2029)
        out += "\\P";
      else if (cp <= 0x9F || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF)
        append_hex_escape(out, 'u', cp, 4);
      else
        out.append(s.substr(start, i - start));
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          append_hex_escape(out, 'x', c, 2);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return true;
}

bool is_tag_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-%;/?:@&=+$_.~*'()").find(c) != std::string_view::npos;
}

// Other ASCII characters of a tag are written percent-encoded ("%2C"), which readers decode back
// to the same text. Readers take no other bytes in a tag, encoded or not.
bool append_tag_text(std::string& out, std::string_view text, bool verbatim) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return false;
    if ((is_tag_char(c) && c != '%') || (verbatim && (c == '!' || c == ','))) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return true;
}

// The written form of a tag: "!!name", "!name" or "!<uri>" with its text encoded where needed;
// false for a text that is none of these forms.
bool append_written_tag(std::string& out, std::string_view tag) {
  if (tag.starts_with("!<")) {
    if (tag.size() < 4 || !tag.ends_with(">")) return false;
    out += "!<";
    if (!append_tag_text(out, tag.substr(2, tag.size() - 3), true)) return false;
    out.push_back('>');
    return true;
  }
  // "!!" alone is the core namespace with an empty name, which has no shorthand.
  if (tag == "!!") {
    out += "!<tag:yaml.org,2002:>";
    return true;
  }
  const std::size_t handle = tag.starts_with("!!") ? 2 : tag.starts_with("!") ? 1 : 0;
  if (handle == 0 || tag.size() == handle) return false;
  out.append(tag.substr(0, handle));
  return append_tag_text(out, tag.substr(handle), false);
}

class Writer {
 public:
  std::expected<std::string, Error> run(const Value& root) {
    out_.reserve(4096);
    if (is_inline(root)) {
      append_inline(root);
      out_.push_back('\n');
    } else if (root.is_tagged()) {
      if (append_tag(root)) {
        out_.push_back('\n');
        block(root.inner(), 0, false);
      }
    } else {
      block(root, 0, false);
    }
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(out_);
  }

  // What run() answers, without the text: the same walk in the same order, so the first failure
  // is the same one. Only tags and collection keys are written, one at a time, to check them.
  std::expected<void, Error> check(const Value& root) {
    if (is_inline(root)) {
      check_inline(root);
    } else if (root.is_tagged()) {
      if (check_tag(root)) check_block(root.inner(), 0);
    } else {
      check_block(root, 0);
    }
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  void fail(std::string message) {
    if (!error_) error_ = Error{std::move(message)};
  }

  bool append_tag(const Value& v) {
    if (v.inner().is_tagged()) {
      fail(fmt::format("cannot write a tagged value inside the tag \"{}\"", v.tag()));
      return false;
    }
    if (!append_written_tag(out_, v.tag())) {
      fail(fmt::format("cannot write the tag \"{}\"", v.tag()));
      return false;
    }
    return true;
  }

  void append_string(std::string_view s) {
    switch (check_plain(s)) {
      case Plain::ok: out_.append(s); return;
      case Plain::quote:
        if (append_double_quoted(out_, s)) return;
        [[fallthrough]];
      case Plain::invalid: fail("cannot write a string that is not UTF-8"); return;
    }
  }

  // A scalar, an empty collection, or either of them with a tag.
  void append_inline(const Value& v) {
    const Value* inner = &v;
    if (v.is_tagged()) {
      if (!append_tag(v)) return;
      out_.push_back(' ');
      inner = &v.inner();
    }
    switch (inner->kind()) {
      case Kind::null: out_ += "null"; return;
      case Kind::boolean: out_ += *inner->as_bool() ? "true" : "false"; return;
      case Kind::integer: {
        char buf[24];
        auto r = inner->as_int() ? std::to_chars(buf, buf + sizeof buf, *inner->as_int())
                                 : std::to_chars(buf, buf + sizeof buf, *inner->as_uint());
        out_.append(buf, r.ptr);
        return;
      }
      case Kind::floating: out_ += format_float(*inner->as_float()); return;
      case Kind::string:
        if (inner->known_plain()) {
          // The reader found it to be so.
          assert(check_plain(*inner->as_string()) == Plain::ok);
          out_.append(*inner->as_string());
          return;
        }
        append_string(*inner->as_string());
        return;
      case Kind::sequence: out_ += "[]"; return;
      case Kind::mapping: out_ += "{}"; return;
      case Kind::tagged: return;  // refused by append_tag
    }
  }

  void indent(int n) { out_.append(static_cast<std::size_t>(n), ' '); }

  // A value in flow form on the current line: "[a, b]", "{k: v}", "!tag [a]". Strings are plain
  // only where plain in a flow collection too (no ",[]{}", and no ":?", where the parser takes the
  // colon for an indicator out of place), else double-quoted. Keys too long for an implicit key take
  // the explicit "? k : v" form.
  void append_flow(const Value& v) {
    if (error_) return;
    const Value* inner = &v;
    if (v.is_tagged()) {
      if (!append_tag(v)) return;
      out_.push_back(' ');
      inner = &v.inner();
    }
    switch (inner->kind()) {
      case Kind::string: {
        const std::string& s = *inner->as_string();
        if (s.find_first_of(",[]{}") == std::string::npos && s.find(":?") == std::string::npos) {
          append_string(s);
        } else if (!append_double_quoted(out_, s)) {
          fail("cannot write a string that is not UTF-8");
        }
        return;
      }
      case Kind::sequence: {
        out_.push_back('[');
        bool first = true;
        for (const Value& item : inner->items()) {
          if (!first) out_ += ", ";
          first = false;
          append_flow(item);
        }
        out_.push_back(']');
        return;
      }
      case Kind::mapping: {
        out_.push_back('{');
        bool first = true;
        for (const auto& e : inner->entries()) {
          if (!first) out_ += ", ";
          first = false;
          const std::size_t key_start = out_.size();
          append_flow(e.key);
          if (out_.size() - key_start > kLongKey) {
            out_.insert(key_start, "? ");
            out_ += " : ";
          } else {
            out_ += ": ";
          }
          append_flow(e.value);
        }
        out_.push_back('}');
        return;
      }
      default:
        append_inline(*inner);  // a scalar; its tag, if any, is written
        return;
    }
  }

  // The value after an indicator: "key:", ":" (compact = false) or "-", "?" (compact = true).
  // A collection after "-" or "?" starts on the same line; after a key on the next one.
  void value_after(const Value& v, int n, bool compact) {
    if (error_) return;
    if (is_inline(v)) {
      out_.push_back(' ');
      append_inline(v);
      out_.push_back('\n');
      return;
    }
    if (v.is_tagged()) {
      out_.push_back(' ');
      if (!append_tag(v)) return;
      out_.push_back('\n');
      block(v.inner(), n + 2, false);
      return;
    }
    if (compact) {
      out_.push_back(' ');
      block(v, n + 2, true);
    } else {
      out_.push_back('\n');
      block(v, n + 2, false);
    }
  }

  // The entries or items of a non-empty collection at indentation n. With first_inline the
  // indentation of the first line has been written already.
  void block(const Value& v, int n, bool first_inline) {
    bool first = true;
    if (v.is_sequence()) {
      for (const Value& item : v.items()) {
        if (error_) return;
        if (!(first && first_inline)) indent(n);
        first = false;
        out_.push_back('-');
        value_after(item, n, true);
      }
      return;
    }
    for (const auto& e : v.entries()) {
      if (error_) return;
      if (!(first && first_inline)) indent(n);
      first = false;
      if (is_inline(e.key)) {
        const std::size_t key_start = out_.size();
        append_inline(e.key);
        const std::string_view written(out_.data() + key_start, out_.size() - key_start);
        if (written.size() <= kLongKey) {
          out_.push_back(':');
          value_after(e.value, n, false);
          continue;
        }
        out_.resize(key_start);
      }
      out_.push_back('?');
      if (is_inline(e.key)) {
        value_after(e.key, n, true);
      } else {
        // A collection key in block form would put block indicators after "? " ("? ? - a"),
        // which readers take apart differently; on one line in flow form it reads back as
        // itself.
        out_.push_back(' ');
        const std::size_t line_start = out_.size() - 2 - static_cast<std::size_t>(n);
        append_flow(e.key);
        if (!error_ && out_.size() - line_start > kMaxFlowLine) {
          fail(fmt::format("cannot write a collection key longer than {} bytes", kMaxFlowLine));
          return;
        }
        out_.push_back('\n');
      }
      indent(n);
      out_.push_back(':');
      value_after(e.value, n, false);
    }
  }

  // The checks of run() without its text (see check()).
  bool check_tag(const Value& v) {
    out_.clear();
    const bool ok = append_tag(v);
    out_.clear();
    return ok;
  }

  void check_string(const std::string& s) {
    // Every path of append_string and append_double_quoted refuses exactly the text that is not
    // UTF-8.
    if (!text::is_valid_utf8(s)) fail("cannot write a string that is not UTF-8");
  }

  void check_inline(const Value& v) {
    if (v.is_tagged() && !check_tag(v)) return;
    if (const std::string* s = v.inner().as_string()) check_string(*s);
  }

  // A value after an indicator in a block collection at indentation n (value_after).
  void check_after(const Value& v, int n) {
    if (error_) return;
    if (is_inline(v)) {
      check_inline(v);
    } else if (!v.is_tagged()) {
      check_block(v, n + 2);
    } else if (check_tag(v)) {
      check_block(v.inner(), n + 2);
    }
  }

  void check_block(const Value& v, int n) {
    if (v.is_sequence()) {
      for (const Value& item : v.items()) {
        if (error_) return;
        check_after(item, n);
      }
      return;
    }
    for (const auto& e : v.entries()) {
      if (error_) return;
      if (is_inline(e.key)) {
        check_inline(e.key);
      } else {
        // Written as block() writes it: "? " after the indentation, then the key in flow form.
        out_.clear();
        append_flow(e.key);
        if (!error_ && static_cast<std::size_t>(n) + 2 + out_.size() > kMaxFlowLine)
          fail(fmt::format("cannot write a collection key longer than {} bytes", kMaxFlowLine));
        out_.clear();
        if (error_) return;
      }
      check_after(e.value, n);
    }
  }

  std::string out_;
  std::optional<Error> error_;
};

}  // namespace

[[nodiscard]] std::expected<std::string, Error> write(const Value& value) { return Writer().run(value); }

[[nodiscard]] std::expected<void, Error> check_writable(const Value& value) { return Writer().check(value); }

}  // namespace velmoran::core::yaml
