#pragma once
// The one JSON writer of every stored record, in two layouts:
//  - Pretty: two spaces per level, each entry and element on its own line, ": " after a key,
//    "{}" and "[]" for empty containers, no line feed after the last closing brace.
//  - Compact: no whitespace between tokens.
// Strings escape only '"', '\\' and characters below U+0020 (\b \t \n \f \r, else \u00xx with
// lowercase hex); everything else, "/" and U+007F included, is written as its bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::core::json {

enum class Layout { Pretty, Compact };

class Writer {
 public:
  explicit Writer(Layout layout = Layout::Pretty);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next object entry; the value follows with one of the value calls below.
  void key(std::string_view k);

  void string(std::string_view s);
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);
  // Shortest round-trip form ("1.0", "0.25", "1e100"); null for a value that is not finite.
  void floating(double v);
  void boolean(bool v);
  void null();
  // A value that is already JSON text in compact form, inserted as it is.
  void raw(std::string_view json_text);

  Layout layout() const { return layout_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent(std::size_t depth);

  struct Level {
    bool object;
    std::size_t count;
  };
  Layout layout_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends `s` as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view s);

// The shortest text that reads back as `v`: "60.0", "0.001", "1e100", "-0.0" (as finite values are
// written in JSON numbers and error messages).
std::string format_float(double v);

}  // namespace velmoran::core::json
