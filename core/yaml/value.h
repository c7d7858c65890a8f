#pragma once
// The YAML value tree: mappings keep the order of their keys as read or inserted; sort_keys()
// puts them in ascending byte order where a caller needs that.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::core::yaml {

namespace detail {
struct BlockFormValues;
}

enum class Kind : std::uint8_t { null, boolean, integer, floating, string, sequence, mapping, tagged };

class Value {
 public:
  struct Entry;

  Value() noexcept;
  Value(std::nullptr_t) noexcept;  // NOLINT(google-explicit-constructor)
  Value(bool b) noexcept;          // NOLINT(google-explicit-constructor)
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T n) noexcept {  // NOLINT(google-explicit-constructor)
    kind_ = Kind::integer;
    if constexpr (std::is_unsigned_v<T>) {
      big_unsigned_ = static_cast<std::uint64_t>(n) > std::uint64_t(INT64_MAX);
      u_ = static_cast<std::uint64_t>(n);
    } else {
      i_ = static_cast<std::int64_t>(n);
    }
  }
  Value(double d) noexcept;       // NOLINT(google-explicit-constructor)
  Value(std::string s) noexcept;  // NOLINT(google-explicit-constructor)
  Value(std::string_view s);      // NOLINT(google-explicit-constructor)
  Value(const char* s);           // NOLINT(google-explicit-constructor)

  static Value sequence();
  static Value mapping();
  // A value with an explicit tag, written as in a document: "!custom", "!!binary", "!<tag:...>".
  static Value tagged(std::string tag, Value inner);

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_integer() const { return kind_ == Kind::integer; }
  bool is_float() const { return kind_ == Kind::floating; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_sequence() const { return kind_ == Kind::sequence; }
  bool is_mapping() const { return kind_ == Kind::mapping; }
  bool is_tagged() const { return kind_ == Kind::tagged; }
  bool is_scalar() const { return kind_ < Kind::sequence; }

  std::optional<bool> as_bool() const;
  // Integers: as_int answers values that fit int64, as_uint non-negative ones that fit uint64.
  std::optional<std::int64_t> as_int() const;
  std::optional<std::uint64_t> as_uint() const;
  std::optional<double> as_float() const;  // floats only
  const std::string* as_string() const;    // nullptr unless a string
  // A string that the reader read as a plain scalar and that the writer writes as it stands, so
  // that it need not look at it again; false for every string made otherwise.
  bool known_plain() const { return known_plain_; }

  // Tagged values: the tag and the value it carries. untagged() looks through any tag.
  const std::string& tag() const;  // empty unless tagged
  const Value& inner() const;      // *this unless tagged
  Value& inner();
  const Value& untagged() const;
  Value& untagged();

  // Sequences.
  // Any other kind has no elements (a tagged value has one, the value it carries).
  const std::vector<Value>& items() const;
  std::vector<Value>& items();
  void push_back(Value v);

  // Mappings. Lookups by text compare string keys, looking through tags on keys.
  const std::vector<Entry>& entries() const;  // none for other kinds
  std::vector<Entry>& entries();
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Stores under the key: an existing key keeps its place, a new one is appended.
  Value& set(std::string_view key, Value v);
  Value& set_entry(Value key, Value v);  // the same for a key of any kind
  // The value under the key, appending a null entry when the key is new.
  Value& operator[](std::string_view key);
  bool erase(std::string_view key);

  // Number of elements of a sequence or entries of a mapping, 0 for anything else.
  std::size_t size() const;

  // Puts the entries of every mapping in this tree into ascending byte order of their keys.
  // Keys that are not text sort by their scalar text; collection keys come last, in place.
  void sort_keys();

  friend bool operator==(const Value& a, const Value& b);

 private:
  // What the element accessors answer for a value of another kind.
  static std::vector<Value>& no_items();
  static std::vector<Entry>& no_entries();
  static const std::vector<Value>& none_items();
  static const std::vector<Entry>& none_entries();
  static const std::string& no_tag();

  void release() noexcept;  // frees what the value holds, and leaves it unusable
  void destroy() noexcept;  // the same, leaving a null
  void copy_from(const Value& other);
  void move_from(Value& other) noexcept;

  // One node is kept small: a document of tens of thousands of proxies holds millions of them,
  // and every byte of a node is allocated again for each copy and each growth of a collection.
  // Scalars use the first union; strings, collections and the carried value of a tagged value
  // the second, chosen by kind_.
  friend struct detail::BlockFormValues;

  Kind kind_ = Kind::null;
  bool big_unsigned_ = false;  // integer above INT64_MAX, held in u_
  bool known_plain_ = false;   // see known_plain()
  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_;
    double d_ = 0;
    std::string* tag_;  // the tag of a tagged value
  };
  union {
    std::string text_;          // string contents
    std::vector<Value> items_;  // sequence elements; the one inner value of a tagged value
    std::vector<Entry> entries_;
  };
};

struct Value::Entry {
  Value key;
  Value value;
};

// The accessors are inline: every reader of a large document calls them for each of its nodes.

inline std::optional<bool> Value::as_bool() const {
  if (kind_ != Kind::boolean) return std::nullopt;
  return b_;
}

inline std::optional<std::int64_t> Value::as_int() const {
  if (kind_ != Kind::integer || big_unsigned_) return std::nullopt;
  return i_;
}

inline std::optional<std::uint64_t> Value::as_uint() const {
  if (kind_ != Kind::integer) return std::nullopt;
  if (big_unsigned_) return u_;
  if (i_ < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i_);
}

inline std::optional<double> Value::as_float() const {
  if (kind_ != Kind::floating) return std::nullopt;
  return d_;
}

inline const std::string* Value::as_string() const { return kind_ == Kind::string ? &text_ : nullptr; }

inline const std::string& Value::tag() const { return kind_ == Kind::tagged ? *tag_ : no_tag(); }

inline const Value& Value::inner() const { return kind_ == Kind::tagged ? items_.front() : *this; }
inline Value& Value::inner() { return kind_ == Kind::tagged ? items_.front() : *this; }

inline const Value& Value::untagged() const {
  const Value* v = this;
  while (v->kind_ == Kind::tagged) v = &v->items_.front();
  return *v;
}

inline Value& Value::untagged() {
  Value* v = this;
  while (v->kind_ == Kind::tagged) v = &v->items_.front();
  return *v;
}

inline const std::vector<Value>& Value::items() const {
  return kind_ == Kind::sequence || kind_ == Kind::tagged ? items_ : none_items();
}
inline std::vector<Value>& Value::items() {
  return kind_ == Kind::sequence || kind_ == Kind::tagged ? items_ : no_items();
}
inline const std::vector<Value::Entry>& Value::entries() const {
  return kind_ == Kind::mapping ? entries_ : none_entries();
}
inline std::vector<Value::Entry>& Value::entries() { return kind_ == Kind::mapping ? entries_ : no_entries(); }

inline const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::mapping) return nullptr;
  for (const Entry& e : entries_) {
    const Value& k = e.key.untagged();
    if (k.kind_ == Kind::string && k.text_ == key) return &e.value;
  }
  return nullptr;
}

inline Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

inline std::size_t Value::size() const {
  if (kind_ == Kind::sequence) return items_.size();
  if (kind_ == Kind::mapping) return entries_.size();
  return 0;
}

}  // namespace velmoran::core::yaml
