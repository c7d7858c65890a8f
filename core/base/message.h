#pragma once
// Messages that exist in Chinese and English. Core code never chooses a language: it answers a
// Message (one text of its family's table and that text's arguments), and the words are made
// only when the message is rendered, in the language of that moment, where it leaves for the
// user (a command's reply, a notice, a log line).
//
// A family keeps each of its texts once, as a named `Text<N>` constant in its one table header
// (`texts.h` beside its code). N is the number of arguments: the two forms use fmt-style fields
// ("{}", or "{0}", "{1}" where the two languages order them differently) for exactly those N
// arguments, which is checked when the table compiles, and a message takes exactly N arguments,
// which is checked where it is made. An argument is a nested Message, a text or a number; texts
// and numbers are never translated. A message keeps views of the table's literals, never of a
// caller's buffer: it stays valid wherever it travels.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace velmoran::core {

enum class Language : std::uint8_t { Chinese, English };

// One text in both languages.
struct TextPair {
  std::string_view zh;
  std::string_view en;
  constexpr std::string_view in(Language language) const { return language == Language::English ? en : zh; }
};

namespace message_detail {

// The fields of a format text: which argument indices it uses, whether it numbers them itself
// ("{0}") or lets fmt count them ("{}"), and whether fmt would accept it at all (no unmatched
// brace, no mix of the two kinds of field).
struct Fields {
  bool valid = true;
  bool automatic = false;
  std::uint64_t used = 0;  // bit i: argument i
};

consteval Fields fields_of(std::string_view format) {
  Fields out;
  int automatic = 0;
  bool manual = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '}') {
      if (i + 1 < format.size() && format[i + 1] == '}') {
        ++i;
        continue;
      }
      out.valid = false;
      return out;
    }
    if (c != '{') continue;
    if (i + 1 < format.size() && format[i + 1] == '{') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int index = -1;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      index = (index < 0 ? 0 : index * 10) + (format[j] - '0');
      ++j;
    }
    while (j < format.size() && format[j] != '}' && format[j] != '{') ++j;  // a format spec
    if (j == format.size() || format[j] != '}' || index > 63) {
      out.valid = false;
      return out;
    }
    if (index < 0) {
      out.used |= std::uint64_t{1} << automatic;
      ++automatic;
    } else {
      out.used |= std::uint64_t{1} << index;
      manual = true;
    }
    i = j;
  }
  out.valid = !(automatic > 0 && manual);
  out.automatic = automatic > 0;
  return out;
}

// Whether the two forms of a text fit N arguments: each uses only arguments below N and at
// least one of them when there are any, a form with "{}" fields uses all of them in order, and
// every argument is used by at least one form (numbered fields let the forms word a number
// differently: "3 more" in one, "5 in all" in the other).
consteval bool fits(Fields a, Fields b, std::size_t n) {
  const std::uint64_t all = n == 0 ? 0 : (n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1);
  for (const Fields& f : {a, b}) {
    if (!f.valid || (f.used & ~all) != 0) return false;
    if (n > 0 && f.used == 0) return false;
    if (f.automatic && f.used != all) return false;
  }
  return (a.used | b.used) == all;
}

// True when the UTF-8 text holds a character of the CJK blocks (U+2E80..U+9FFF, U+F900..U+FAFF,
// U+FE30..U+FE4F, U+FF00..U+FFEF): an English form that holds one is almost surely the Chinese
// form given in the wrong place.
consteval bool has_cjk(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if ((b0 & 0xF0) != 0xE0) continue;
    const unsigned cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    if ((cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
        (cp >= 0xFF00 && cp <= 0xFFEF))
      return true;
  }
  return false;
}

// Reached only when a table entry is wrong, which stops the compilation there.
void text_table_error(const char* why);

}  // namespace message_detail

class Message;

template <class T>
concept MessageArgument =
    std::same_as<std::remove_cvref_t<T>, Message> || std::convertible_to<const T&, std::string_view> ||
    (std::integral<std::remove_cvref_t<T>> && !std::same_as<std::remove_cvref_t<T>, bool>);

// One entry of a family's table: the Chinese and the English form, each with N arguments.
template <std::size_t N>
struct Text : TextPair {
  consteval Text(std::string_view chinese, std::string_view english) : TextPair{chinese, english} {
    if (!message_detail::fits(message_detail::fields_of(chinese), message_detail::fields_of(english), N))
      message_detail::text_table_error("the two forms do not fit exactly N arguments");
    if (message_detail::has_cjk(english)) message_detail::text_table_error("the English form holds Chinese text");
  }

  // The message of this text with its arguments.
  template <MessageArgument... Args>
    requires(sizeof...(Args) == N)
  Message operator()(Args&&... args) const;
};

// What joins the items of a list: "、" in Chinese, ", " in English; or nothing, for pieces that
// make one text.
inline constexpr Text<0> kListSeparator{"、", ", "};
inline constexpr Text<0> kNoSeparator{"", ""};

class Message {
 public:
  // A text that is the same in every language: a name, a system error, an outside program's
  // own words.
  static Message verbatim(std::string text);
  // The items joined by the separator in the language.
  static Message list(std::vector<Message> items, const Text<0>& separator = kListSeparator);
  // The empty text.
  Message() : form_(Form::Verbatim) {}

  // Whether this message is that entry of a table (for tests and for callers that branch on
  // what went wrong).
  bool is(const TextPair& text) const { return form_ == Form::Text && text_.zh == text.zh && text_.en == text.en; }
  const std::vector<Message>& args() const { return args_; }

  // The words of the message in the language: the one place where a message becomes text.
  std::string in(Language language) const;

  friend bool operator==(const Message& a, const Message& b);

 private:
  enum class Form : std::uint8_t { Verbatim, Text, List };
  Message(Form form, std::string verbatim, std::vector<Message> args)
      : form_(form), verbatim_(std::move(verbatim)), args_(std::move(args)) {}
  Message(const TextPair& text, std::vector<Message> args) : form_(Form::Text), text_(text), args_(std::move(args)) {}

  template <std::size_t N>
  friend struct Text;

  Form form_;
  TextPair text_;              // Form::Text: the table entry; Form::List: the separator
  std::string verbatim_;       // Form::Verbatim: the text
  std::vector<Message> args_;  // Form::Text: the arguments; Form::List: the items
};

namespace message_detail {

template <class T>
Message to_argument(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::same_as<V, Message>) {
    return std::forward<T>(value);
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return Message::verbatim(std::string(std::string_view(value)));
  } else {
    return Message::verbatim(fmt::format("{}", value));
  }
}

}  // namespace message_detail

template <std::size_t N>
template <MessageArgument... Args>
  requires(sizeof...(Args) == N)
Message Text<N>::operator()(Args&&... args) const {
  std::vector<Message> list;
  list.reserve(N);
  (list.push_back(message_detail::to_argument(std::forward<Args>(args))), ...);
  return Message(*this, std::move(list));
}

}  // namespace velmoran::core
