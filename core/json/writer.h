#pragma once
// The one JSON writer of every stored record, in two layouts:
//  - Pretty: two spaces per level, each entry and element on its own line, ": " after a key,
//    "{}" and "[]" for empty containers, no line feed after the last closing brace.
//  - Compact: no whitespace between tokens.
// Strings escape only '"', '\\' and characters below U+0020 (\b \t \n \f \r, else \u00xx with
// lowercase hex); everything else, "/" and U+007F included, is written as its bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::core::json {

enum class Layout { Pretty, Compact };

// Where a streaming writer hands its text, piece by piece and in order.
using TextSink = std::function<void(std::string_view)>;

class Writer {
 public:
  // How much text a streaming writer holds before handing it to its sink.
  static constexpr std::size_t kDefaultChunk = std::size_t{1} << 17;

  // Keeps the whole text; str() and take() give it.
  explicit Writer(Layout layout = Layout::Pretty);
  // Hands the text to `sink` whenever about `chunk_bytes` are held, so that a large document is
  // never held whole; a long run of a string that needs no escaping goes to the sink without
  // being copied. flush() hands over the rest once the last value is written.
  Writer(Layout layout, TextSink sink, std::size_t chunk_bytes = kDefaultChunk);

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

  // Streaming writer: hands what it still holds to the sink.
  void flush();

  Layout layout() const { return layout_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void next_member();
  std::size_t separator_size() const;
  char* put_separator(char* q);
  void newline_indent(std::size_t depth);
  void open_container(char bracket);
  void close_container(char bracket);
  // Appends text that may be long (string contents, raw JSON).
  void put(std::string_view s) {
    if (out_.size() + s.size() < limit_)
      out_.append(s);
    else
      put_over_limit(s);
  }
  void put_over_limit(std::string_view s);
  // Streaming writer: hands the held text over once a chunk is full.
  void settle() {
    if (out_.size() >= limit_) flush();
  }

  Layout layout_;
  std::string out_;
  TextSink sink_;
  // Held bytes that make a full chunk; never reached without a sink.
  std::size_t limit_ = SIZE_MAX;
  // Entries or elements written so far in each open container, outermost first.
  std::vector<std::size_t> counts_;
  bool after_key_ = false;
};

// Appends `s` as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view s);

// The shortest text that reads back as `v`: "60.0", "0.001", "1e100", "-0.0" (as finite values are
// written in JSON numbers and error messages).
std::string format_float(double v);

}  // namespace velmoran::core::json
