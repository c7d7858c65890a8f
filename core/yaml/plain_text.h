#pragma once
// What the reader establishes about a plain scalar for the writer: a string read as a plain
// scalar of the block form holds none of the characters that the writer would quote inside a
// text (controls, ": ", " #", the characters taken for breaks), so its first and last characters
// and whether it holds an opening bracket alone tell whether the writer writes it as it stands.
// The reader marks such a string, and the writer then writes it without looking at it again.
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "core/yaml/value.h"

namespace velmoran::core::yaml::detail {

// The words that read as null or a boolean, the older yes/no/on/off spellings included.
inline bool is_reserved_word(std::string_view s) {
  auto any_of = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (s == w) return true;
    return false;
  };
  switch (s.size()) {
    case 1: return any_of({"y", "Y", "n", "N"});
    case 2: return any_of({"no", "No", "NO", "on", "On", "ON"});
    case 3: return any_of({"yes", "Yes", "YES", "off", "Off", "OFF"});
    case 4: return any_of({"null", "Null", "NULL", "true", "True", "TRUE"});
    case 5: return any_of({"false", "False", "FALSE"});
    default: return false;
  }
}

// Whether the first character of a text (not empty) lets the writer write it plain: no indicator,
// blank, sign, dot or digit first, and no "<<" nor a word that reads as null or a boolean.
// The characters that begin a YAML indicator (besides "-"): a plain scalar cannot start with one.
inline bool is_indicator(char c) { return std::string_view("?:,[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos; }

inline bool starts_plain(std::string_view s) {
  if (is_indicator(s[0])) return false;
  switch (s[0]) {
    case '-':
    case ' ':
    case '\t':
    case '+':
    case '.':
    case '~':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return false;
    // A plain "<<" key is a merge key to the engine's reader; the text itself is quoted.
    case '<': return s != "<<";
    case 'n':
    case 'N':
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case 'y':
    case 'Y':
    case 'o':
    case 'O': return s.size() > 5 || !is_reserved_word(s);
    default: return true;
  }
}

// Whether its last character does: no blank or colon.
inline bool ends_plain(std::string_view s) {
  const char last = s.back();
  return last != ' ' && last != '\t' && last != ':';
}

// What the block form reader does to the values it makes, past the public interface.
struct BlockFormValues {
  // `v` holds a string read as a plain scalar of the block form, which reads back as the same
  // string when written as it stands.
  static void set(Value& v) { v.known_plain_ = true; }

  // Makes `v` the string `text` in its place, without a temporary value to move from: the
  // reader fills each element of a collection so.
  template <typename Text>
  static void set_text(Value& v, Text&& text) {
    if (v.kind_ != Kind::null) v.destroy();
    new (&v.text_) std::string(std::forward<Text>(text));
    v.kind_ = Kind::string;
  }
};

}  // namespace velmoran::core::yaml::detail
