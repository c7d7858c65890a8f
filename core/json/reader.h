#pragma once
// The strict JSON reader of every stored format. It reads JSON text in one pass, keeps the
// position of every error (line counted from 1, column = bytes read on that line) and fails with
// fixed English texts, for example:
//   "invalid type: string \"x\", expected u32 at line 3 column 12"
// Containers may nest at most 128 levels (deeper: "recursion limit exceeded"). Strings must be
// valid UTF-8. Record-level rules (duplicate, missing and unknown keys, the array form of a
// record) live in core/json/record.h on top of this class.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_error.h"

namespace velmoran::core::json {

using Status = std::expected<void, JsonError>;
template <class T>
using JsonResult = std::expected<T, JsonError>;

// How an enumeration answers a JSON value that is neither a string nor an object.
enum class EnumForm {
  ExpectValue,        // "expected value"
  VariantIdentifier,  // "invalid type: <found>, expected variant identifier"
};

class Reader {
 public:
  static constexpr std::size_t kDepthLimit = 128;

  explicit Reader(std::string_view text, std::size_t depth_limit = kDepthLimit);

  // A JSON number as the text gave it: an integer without fraction or exponent is Unsigned (or
  // Signed when negative); anything else, and an integer beyond 64 bits, is Float.
  struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  // --- one value each; `expected` / `type_name` name what the caller takes in type errors ---
  // Any number; type errors name `type_name`.
  [[nodiscard]] JsonResult<Number> read_number(std::string_view type_name);
  Status read_string(std::string& out, std::string_view expected = "a string");
  // The same as a view: of the text itself when the string holds no escape, else of `buffer`, which
  // holds it decoded. Valid until the buffer changes.
  Status read_string(std::string_view& out, std::string& buffer, std::string_view expected = "a string");
  Status read_bool(bool& out);
  // An integer from 0 to `max`; type_name is "u16", "u32", "u64", "usize", ...
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view type_name);
  Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view type_name);
  // Any JSON number; integers are converted.
  Status read_float(double& out, std::string_view type_name = "f64");
  // Consumes a null and answers true, or leaves any other value in place and answers false.
  [[nodiscard]] JsonResult<bool> read_null();
  // A null that stands for "no payload" (the value of an enumeration's object form).
  Status read_unit(std::string_view expected = "unit");
  // An enumeration given as one of `names`, or as an object whose only key is one of `names` and
  // whose value is null. Answers the index of the name. Unknown names fail with
  // "unknown variant `<name>`, expected <list>".
  [[nodiscard]] JsonResult<std::size_t> read_enum(std::span<const std::string_view> names, EnumForm form);
  // Skips one well-formed value of any kind.
  Status skip_value();
  // One value of any kind, answered as its exact source text.
  [[nodiscard]] JsonResult<std::string_view> read_raw();
  // Consumes the value in place and fails with "invalid type: <found>, expected <expected>"
  // (or the syntax error that reading it met).
  JsonError invalid_type(std::string_view expected);

  // --- containers ---
  // Consumes '[' / '{', or fails with the invalid-type error naming `expected`.
  Status begin_array(std::string_view expected);
  // True when another element follows (its comma consumed), false at ']' (not consumed).
  [[nodiscard]] JsonResult<bool> next_element();
  // Consumes ']'; another element there is "trailing characters".
  Status end_array();
  Status begin_object(std::string_view expected);
  // The next key (its colon not yet consumed), or nullopt at '}' (not consumed).
  [[nodiscard]] JsonResult<std::optional<std::string>> next_key();
  // The same as a view, as read_string answers one.
  [[nodiscard]] JsonResult<std::optional<std::string_view>> next_key(std::string& buffer);
  Status expect_colon();
  // Consumes '}'.
  Status end_object();

  // A whole object: `on_member(name)` runs after each key and its colon and reads or skips the
  // member's value. The name is a view as next_key answers one, into `buffer` when it had an
  // escape. The first failure, the reader's or one `on_member` answers, ends the reading.
  template <class F>
  Status read_object(std::string_view expected, F&& on_member) {
    std::string buffer;
    return read_object(expected, buffer, on_member);
  }
  template <class F>
  Status read_object(std::string_view expected, std::string& buffer, F&& on_member) {
    if (auto s = begin_object(expected); !s) return s;
    for (;;) {
      auto key = next_key(buffer);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return end_object();
      if (auto s = expect_colon(); !s) return s;
      if (Status s = on_member(**key); !s) return s;
    }
  }
  // A whole array: `on_element()` runs for each element and reads or skips it.
  template <class F>
  Status read_array(std::string_view expected, F&& on_element) {
    if (auto s = begin_array(expected); !s) return s;
    for (;;) {
      auto more = next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return end_array();
      if (Status s = on_element(); !s) return s;
    }
  }

  // --- document and errors ---
  // Fails with "trailing characters" unless only whitespace is left.
  Status finish();
  // Skips whitespace and answers the next byte, or -1 at the end of the text.
  int peek();
  // An error at the current position (the last byte read) or at the next byte.
  JsonError error(std::string message) const;
  JsonError peek_error(std::string message) const;
  std::size_t offset() const { return pos_; }

 private:
  JsonError error_at(std::size_t index, std::string message) const;
  Status enter();
  void leave() { ++remaining_depth_; }
  Status parse_ident(std::string_view rest);
  Status parse_string_body(std::string& out);  // after the opening quote
  Status parse_string_view(std::string_view& out, std::string& buffer);
  Status skip_string_body();
  Status parse_escape(std::string& out);
  [[nodiscard]] JsonResult<std::uint16_t> hex_escape();
  [[nodiscard]] JsonResult<Number> parse_number(bool positive);  // after the sign
  JsonError number_error(const Number& n, std::string_view type_name) const;
  Status begin_container(char open, std::string_view expected);
  Status skip_array_body();
  Status skip_object_body();
  // After a member of a container being skipped: true when ',' announces another, false once
  // `close` has ended the container.
  [[nodiscard]] JsonResult<bool> skip_separator(char close, std::string_view eof_text);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t remaining_depth_;
  std::vector<char> first_;  // per open container: no element or key read yet
};

// The text of what a number or other JSON value is in type errors: "integer `5`",
// "floating point `1.5`", "string \"a\"", "boolean `true`", "null", "sequence", "map".
std::string describe_unsigned(std::uint64_t v);
std::string describe_signed(std::int64_t v);
std::string describe_float(double v);
std::string describe_string(std::string_view s);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

}  // namespace velmoran::core::json
