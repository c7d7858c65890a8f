/*
 * Holds a text without fixing its language: a message is a verbatim string, a list or a
 * two-language format with arguments, and in() renders it recursively once the language is known.
 */
#include "core/base/message.h"

#include <fmt/args.h>

namespace velmoran::core {

Message Message::verbatim(std::string text) { return Message(Form::Verbatim, std::move(text), {}); }

Message Message::list(std::vector<Message> items, const Text<0>& separator) {
  Message out(Form::List, {}, std::move(items));
  // The separator takes the format's place and is rendered in the reader's language too. It goes
  // between items only, so an empty list gives an empty string.
  out.text_ = separator;
  return out;
}

bool operator==(const Message& a, const Message& b) {
  return a.form_ == b.form_ && a.text_.zh == b.text_.zh && a.text_.en == b.text_.en && a.verbatim_ == b.verbatim_ &&
         a.args_ == b.args_;
}

std::string Message::in(Language language) const {
  switch (form_) {
    case Form::Verbatim: return verbatim_;
    case Form::List: {
      std::string out;
      for (std::size_t i = 0; i < args_.size(); ++i) {
        if (i > 0) out += text_.in(language);
        out += args_[i].in(language);
      }
      return out;
    }
    case Form::Text: break;
  }
  const std::string_view format = text_.in(language);
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  // Arguments are rendered first and inserted as finished strings, so braces inside them are not
  // read as placeholders.
  for (const Message& arg : args_) args.push_back(arg.in(language));
  // The table's compile-time check leaves nothing here that fmt could refuse.
  return fmt::vformat(format, args);
}

}  // namespace velmoran::core
