#pragma once
// Declarative records: a record type describes its fields once (key, member, how an absent key
// reads, how "none" is written) and gets its strict reader and its writer from that description.
//
//   const json::Record<ProcessRule>& process_rule_record() {
//     static const auto r = json::Record<ProcessRule>("ProcessRule")
//                               .required("id", &ProcessRule::id)
//                               .required("process", &ProcessRule::process)
//                               .required("target", &ProcessRule::target);
//     return r;
//   }
//
// Reading a record (a JSON object): keys in any order, compared exactly; unknown keys skipped;
// a known key given twice: "duplicate field `k`"; at the closing brace the required fields are
// tested in declaration order ("missing field `k`") and every other absent field takes its value
// for an absent key. A record may also be a JSON array of its field values in declaration order;
// it may end early only where the remaining fields are not required ("invalid length n, expected
// struct Name with N elements"); more values than fields are "trailing characters".
// A record declared object_only() refuses the array form (a type error naming the record); one
// declared unique_keys() also refuses an unknown key given twice ("duplicate field `k`").
// Writing: keys in declaration order, optional fields written as null or left out when none.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace velmoran::core::json {

// How one C++ value type is read and written.
template <class V>
struct Codec {
  std::function<Status(Reader&, V&)> read;
  std::function<void(Writer&, const V&)> write;
};

// Specialise with `static Codec<V> make();` to give a type its default codec; codec<V>() then
// finds it, also inside lists and optionals.
template <class V>
struct CodecTraits;

template <class V>
const Codec<V>& codec() {
  static const Codec<V> c = CodecTraits<V>::make();
  return c;
}

Codec<std::string> string_codec();
Codec<bool> bool_codec();
Codec<std::uint8_t> u8_codec();
Codec<std::uint16_t> u16_codec();
Codec<std::uint32_t> u32_codec();
Codec<std::uint64_t> u64_codec();
// A 64-bit count whose type errors name "usize".
Codec<std::uint64_t> usize_codec();
Codec<std::int64_t> i64_codec();
Codec<double> f64_codec();

template <>
struct CodecTraits<std::string> {
  static Codec<std::string> make() { return string_codec(); }
};
template <>
struct CodecTraits<bool> {
  static Codec<bool> make() { return bool_codec(); }
};
template <>
struct CodecTraits<std::uint8_t> {
  static Codec<std::uint8_t> make() { return u8_codec(); }
};
template <>
struct CodecTraits<std::uint16_t> {
  static Codec<std::uint16_t> make() { return u16_codec(); }
};
template <>
struct CodecTraits<std::uint32_t> {
  static Codec<std::uint32_t> make() { return u32_codec(); }
};
template <>
struct CodecTraits<std::uint64_t> {
  static Codec<std::uint64_t> make() { return u64_codec(); }
};
template <>
struct CodecTraits<std::int64_t> {
  static Codec<std::int64_t> make() { return i64_codec(); }
};
template <>
struct CodecTraits<double> {
  static Codec<double> make() { return f64_codec(); }
};

// A JSON array of values (type errors name "a sequence").
template <class V>
Codec<std::vector<V>> list_codec(Codec<V> element) {
  Codec<std::vector<V>> c;
  c.read = [element](Reader& r, std::vector<V>& out) -> Status {
    if (auto s = r.begin_array("a sequence"); !s) return s;
    out.clear();
    for (;;) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      V v{};
      if (auto s = element.read(r, v); !s) return s;
      out.push_back(std::move(v));
    }
    return r.end_array();
  };
  c.write = [element](Writer& w, const std::vector<V>& list) {
    w.begin_array();
    for (const V& v : list) element.write(w, v);
    w.end_array();
  };
  return c;
}

template <class V>
struct CodecTraits<std::vector<V>> {
  static Codec<std::vector<V>> make() { return list_codec(codec<V>()); }
};

// null or a value; none is written as null.
template <class V>
Codec<std::optional<V>> optional_codec(Codec<V> inner) {
  Codec<std::optional<V>> c;
  c.read = [inner](Reader& r, std::optional<V>& out) -> Status {
    auto is_null = r.read_null();
    if (!is_null) return std::unexpected(std::move(is_null.error()));
    if (*is_null) {
      out.reset();
      return {};
    }
    V v{};
    if (auto s = inner.read(r, v); !s) return s;
    out = std::move(v);
    return {};
  };
  c.write = [inner](Writer& w, const std::optional<V>& v) {
    if (v)
      inner.write(w, *v);
    else
      w.null();
  };
  return c;
}

template <class V>
struct CodecTraits<std::optional<V>> {
  static Codec<std::optional<V>> make() { return optional_codec(codec<V>()); }
};

// An enumeration written as its JSON name and read from the name or from an object whose only
// key is the name and whose value is null.
template <class E>
Codec<E> enum_codec(std::vector<std::pair<E, std::string_view>> values, EnumForm form) {
  auto table = std::make_shared<const std::vector<std::pair<E, std::string_view>>>(std::move(values));
  auto names = std::make_shared<std::vector<std::string_view>>();
  for (const auto& [value, name] : *table) names->push_back(name);
  Codec<E> c;
  c.read = [table, names, form](Reader& r, E& out) -> Status {
    auto index = r.read_enum(*names, form);
    if (!index) return std::unexpected(std::move(index.error()));
    out = (*table)[*index].first;
    return {};
  };
  c.write = [table](Writer& w, const E& v) {
    for (const auto& [value, name] : *table) {
      if (value == v) {
        w.string(name);
        return;
      }
    }
    w.null();  // not a declared value: cannot happen for values made by the program
  };
  return c;
}

// One value of type V read with its default codec at the reader's position.
template <class V>
[[nodiscard]] JsonResult<V> read_value(Reader& r) {
  V out{};
  if (auto s = codec<V>().read(r, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// The JSON text of one value written with its default codec.
template <class V>
std::string write_text(const V& v, Layout layout) {
  Writer w(layout);
  codec<V>().write(w, v);
  return w.take();
}

// One entry of an object being written: the key, then the value with its default codec.
template <class V>
void write_entry(Writer& w, std::string_view key, const V& v) {
  w.key(key);
  codec<V>().write(w, v);
}

// How an optional field is written when it holds none.
enum class WhenNone { Omit, Null };
// How the array form answers more values than the record has fields.
enum class ExtraElements {
  TrailingCharacters,  // "trailing characters"
  FewerElements,       // "invalid length <n>, expected fewer elements in array"
};

namespace detail {
JsonError duplicate_field(Reader& r, std::string_view key);
JsonError missing_field(Reader& r, std::string_view key);
JsonError invalid_length(Reader& r, std::size_t given, std::string_view expected);
Status refuse_extra_elements(Reader& r, ExtraElements mode, std::size_t given);
}  // namespace detail

template <class T>
class Record {
 public:
  explicit Record(std::string name) : name_(std::move(name)), expecting_("struct " + name_) {}

  // Absent key: "missing field `key`"; the array form must reach this field.
  template <class V>
  Record& required(std::string key, V T::* member, Codec<std::type_identity_t<V>> c = json::codec<V>()) {
    add(std::move(key), true, member, std::move(c), {});
    return *this;
  }

  // Absent key: the field takes `absent`.
  template <class V>
  Record& defaulted(std::string key, V T::* member, std::type_identity_t<V> absent,
                    Codec<std::type_identity_t<V>> c = json::codec<V>()) {
    add(std::move(key), false, member, std::move(c), [member, absent](T& t) { t.*member = absent; });
    return *this;
  }

  // null or absent key: none. When none, written as null or left out, key included.
  template <class V>
  Record& optional(std::string key, std::optional<V> T::* member, WhenNone when_none,
                   Codec<std::type_identity_t<V>> c = json::codec<V>()) {
    Field f;
    f.key = std::move(key);
    f.required = false;
    f.read = [member, c](Reader& r, T& t) -> Status {
      auto is_null = r.read_null();
      if (!is_null) return std::unexpected(std::move(is_null.error()));
      if (*is_null) {
        (t.*member).reset();
        return {};
      }
      V v{};
      if (auto s = c.read(r, v); !s) return s;
      t.*member = std::move(v);
      return {};
    };
    f.write = [member, c](Writer& w, const T& t) {
      if (t.*member)
        c.write(w, *(t.*member));
      else
        w.null();
    };
    if (when_none == WhenNone::Omit) f.omit = [member](const T& t) { return !(t.*member).has_value(); };
    f.set_absent = [member](T& t) { (t.*member).reset(); };
    fields_.push_back(std::move(f));
    return *this;
  }

  Record& extra_elements(ExtraElements mode) {
    extra_ = mode;
    return *this;
  }

  // Only the object form is read: a JSON array is refused like any other value that is no object.
  Record& object_only() {
    array_form_ = false;
    return *this;
  }

  // No key may come twice, known or not: an unknown key given again is a duplicate field too.
  Record& unique_keys() {
    unique_keys_ = true;
    return *this;
  }

  const std::string& name() const { return name_; }
  // "struct <Name>", what type errors say this record takes.
  const std::string& expecting() const { return expecting_; }
  std::size_t field_count() const { return fields_.size(); }

  // Reads one record (object or array form) at the reader's position.
  Status read(Reader& r, T& out) const {
    if (array_form_ && r.peek() == '[') return read_array(r, out);
    if (auto s = r.begin_object(expecting_); !s) return s;
    std::vector<char> seen(fields_.size(), 0);
    std::vector<std::string> unknown_seen;  // kept for unique_keys() only
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      std::string& k = **key;
      std::size_t i = index_of(k);
      if (i == fields_.size()) {
        if (unique_keys_) {
          if (std::ranges::find(unknown_seen, k) != unknown_seen.end())
            return std::unexpected(detail::duplicate_field(r, k));
          unknown_seen.push_back(std::move(k));
        }
        if (auto s = r.expect_colon(); !s) return s;
        if (auto s = r.skip_value(); !s) return s;
        continue;
      }
      if (seen[i]) return std::unexpected(detail::duplicate_field(r, k));
      seen[i] = 1;
      if (auto s = r.expect_colon(); !s) return s;
      if (auto s = fields_[i].read(r, out); !s) return s;
    }
    if (auto s = r.end_object(); !s) return s;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (seen[i]) continue;
      if (fields_[i].required) return std::unexpected(detail::missing_field(r, fields_[i].key));
      fields_[i].set_absent(out);
    }
    return {};
  }

  // Writes the record as an object.
  void write(Writer& w, const T& v) const {
    w.begin_object();
    for (const Field& f : fields_) {
      if (f.omit && f.omit(v)) continue;
      w.key(f.key);
      f.write(w, v);
    }
    w.end_object();
  }

  // A whole JSON text holding one record and nothing but whitespace after it.
  [[nodiscard]] JsonResult<T> parse(std::string_view text, std::size_t depth_limit = Reader::kDepthLimit) const {
    Reader r(text, depth_limit);
    T out{};
    if (auto s = read(r, out); !s) return std::unexpected(std::move(s.error()));
    if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
    return out;
  }

  std::string to_text(const T& v, Layout layout) const {
    Writer w(layout);
    write(w, v);
    return w.take();
  }

  // A codec of this record, for nesting it in other records and lists.
  Codec<T> codec() const {
    auto self = std::make_shared<const Record>(*this);
    Codec<T> c;
    c.read = [self](Reader& r, T& out) { return self->read(r, out); };
    c.write = [self](Writer& w, const T& v) { self->write(w, v); };
    return c;
  }

 private:
  struct Field {
    std::string key;
    bool required = false;
    std::function<Status(Reader&, T&)> read;
    std::function<void(Writer&, const T&)> write;
    std::function<bool(const T&)> omit;  // empty: always written
    std::function<void(T&)> set_absent;
  };

  template <class V>
  void add(std::string key, bool required, V T::* member, Codec<V> c, std::function<void(T&)> set_absent) {
    Field f;
    f.key = std::move(key);
    f.required = required;
    f.read = [member, c](Reader& r, T& t) { return c.read(r, t.*member); };
    f.write = [member, c](Writer& w, const T& t) { c.write(w, t.*member); };
    f.set_absent = std::move(set_absent);
    fields_.push_back(std::move(f));
  }

  std::size_t index_of(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == key) return i;
    }
    return fields_.size();
  }

  Status read_array(Reader& r, T& out) const {
    if (auto s = r.begin_array(expecting_); !s) return s;
    std::size_t given = 0;
    bool ended = false;
    for (const Field& f : fields_) {
      if (!ended) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) {
          if (auto s = f.read(r, out); !s) return s;
          ++given;
          continue;
        }
        ended = true;
      }
      if (f.required) {
        if (auto s = r.end_array(); !s) return s;
        return std::unexpected(
            detail::invalid_length(r, given, expecting_ + " with " + std::to_string(fields_.size()) + " elements"));
      }
      f.set_absent(out);
    }
    if (!ended) return detail::refuse_extra_elements(r, extra_, given);
    return r.end_array();
  }

  std::string name_;
  std::string expecting_;
  std::vector<Field> fields_;
  ExtraElements extra_ = ExtraElements::TrailingCharacters;
  bool array_form_ = true;
  bool unique_keys_ = false;
};

}  // namespace velmoran::core::json
