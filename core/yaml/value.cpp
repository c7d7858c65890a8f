#include "core/yaml/value.h"

#include <algorithm>
#include <cmath>

#include "core/yaml/scalar.h"

namespace velmoran::core::yaml {

// An empty body is enough: the field defaults give kind null, and no member of the second union is
// alive.
Value::Value() noexcept {}
Value::Value(std::nullptr_t) noexcept {}
Value::Value(bool b) noexcept : kind_(Kind::boolean) { b_ = b; }
Value::Value(double d) noexcept : kind_(Kind::floating) { d_ = d; }
// Union members are not constructed by themselves, so placement new starts the string's lifetime;
// release() ends it.
Value::Value(std::string s) noexcept : kind_(Kind::string) { new (&text_) std::string(std::move(s)); }
Value::Value(std::string_view s) : kind_(Kind::string) { new (&text_) std::string(s); }
Value::Value(const char* s) : kind_(Kind::string) { new (&text_) std::string(s); }

Value Value::sequence() {
  Value v;
  new (&v.items_) std::vector<Value>();
  v.kind_ = Kind::sequence;
  return v;
}

Value Value::mapping() {
  Value v;
  new (&v.entries_) std::vector<Entry>();
  v.kind_ = Kind::mapping;
  return v;
}

Value Value::tagged(std::string tag, Value inner) {
  Value v;
  new (&v.items_) std::vector<Value>();
  v.items_.reserve(1);
  v.items_.push_back(std::move(inner));
  // The tag sits behind an owned pointer in the scalar union, because items_ already occupies the
  // other one.
  v.tag_ = new std::string(std::move(tag));
  v.kind_ = Kind::tagged;
  return v;
}

// Leaves kind_ as it was, so a second call would destroy the same member twice. Only the
// destructor may stop here; other callers go through destroy().
void Value::release() noexcept {
  switch (kind_) {
    case Kind::string: text_.~basic_string(); break;
    case Kind::sequence: items_.~vector(); break;
    case Kind::mapping: entries_.~vector(); break;
    case Kind::tagged:
      items_.~vector();
      delete tag_;
      break;
    default: break;
  }
}

void Value::destroy() noexcept {
  release();
  kind_ = Kind::null;
  big_unsigned_ = false;
  known_plain_ = false;
  d_ = 0;
}

// Both leave *this of other's kind; *this holds nothing on entry.
void Value::copy_from(const Value& other) {
  switch (other.kind_) {
    case Kind::string: new (&text_) std::string(other.text_); break;
    case Kind::sequence: new (&items_) std::vector<Value>(other.items_); break;
    case Kind::mapping: new (&entries_) std::vector<Entry>(other.entries_); break;
    case Kind::tagged:
      new (&items_) std::vector<Value>(other.items_);
      // When this runs in the copy constructor, a throw means no destructor follows, so the vector
      // just built has to be destroyed by hand.
      try {
        tag_ = new std::string(*other.tag_);
      } catch (...) {
        items_.~vector();
        throw;
      }
      break;
    // Null, boolean, integer and float share one eight-byte slot, so a single copy serves them
    // all.
    default: u_ = other.u_; break;
  }
  big_unsigned_ = other.big_unsigned_;
  known_plain_ = other.known_plain_;
  kind_ = other.kind_;
}

// Except for a tagged value, other keeps its kind and a moved-from string or vector, which its own
// destructor still has to destroy.
void Value::move_from(Value& other) noexcept {
  const Kind kind = other.kind_;
  switch (kind) {
    case Kind::string: new (&text_) std::string(std::move(other.text_)); break;
    case Kind::sequence: new (&items_) std::vector<Value>(std::move(other.items_)); break;
    case Kind::mapping: new (&entries_) std::vector<Entry>(std::move(other.entries_)); break;
    case Kind::tagged:
      new (&items_) std::vector<Value>(std::move(other.items_));
      // Ownership of the tag string passes over here; turning other into null below keeps it from
      // being deleted twice.
      tag_ = other.tag_;
      // A moved-from tagged value has no tag nor inner value left; it becomes null.
      other.items_.~vector();
      other.kind_ = Kind::null;
      other.d_ = 0;
      break;
    default: u_ = other.u_; break;
  }
  big_unsigned_ = other.big_unsigned_;
  known_plain_ = other.known_plain_;
  kind_ = kind;
}

Value::Value(const Value& other) { copy_from(other); }
Value::Value(Value&& other) noexcept { move_from(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying first also means that a failed allocation leaves *this unchanged.
    Value copy(other);  // other may live inside this tree
    destroy();
    move_from(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  if (is_scalar()) {
    // A scalar holds no values, so other is no part of it.
    destroy();
    move_from(other);
    return *this;
  }
  Value taken(std::move(other));  // other may live inside this tree
  destroy();
  move_from(taken);
  return *this;
}

Value::~Value() { release(); }

// What the element accessors answer for a value of another kind. A caller may write through
// the non-const ones; what it writes is dropped at the next access, as such a value has no
// place for elements.
std::vector<Value>& Value::no_items() {
  // One vector per thread, shared by all values of the wrong kind: a reference from an earlier
  // call sees its contents vanish at the next one.
  thread_local std::vector<Value> none;
  none.clear();
  return none;
}
std::vector<Value::Entry>& Value::no_entries() {
  thread_local std::vector<Value::Entry> none;
  none.clear();
  return none;
}
const std::vector<Value>& Value::none_items() {
  static const std::vector<Value> none;
  return none;
}
const std::vector<Value::Entry>& Value::none_entries() {
  static const std::vector<Value::Entry> none;
  return none;
}
const std::string& Value::no_tag() {
  static const std::string none;
  return none;
}

namespace {
// Where a value stored into something that is not a mapping goes; it stays readable through the
// returned reference until the next such store.
Value& dropped(Value v) {
  thread_local Value last;
  last = std::move(v);
  return last;
}
}  // namespace

void Value::push_back(Value v) { items().push_back(std::move(v)); }

// A tagged string key matches too, since find() looks through tags, and it keeps its tag when the
// value is replaced.
Value& Value::set(std::string_view key, Value v) {
  if (kind_ != Kind::mapping) return dropped(std::move(v));
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  // The entry, with its own copy of the key, is complete before the vector can reallocate, so key
  // may point into this mapping. References to older entries may dangle afterwards.
  entries_.push_back(Entry{Value(key), std::move(v)});
  return entries_.back().value;
}

Value& Value::set_entry(Value key, Value v) {
  if (kind_ != Kind::mapping) return dropped(std::move(v));
  for (Entry& e : entries_) {
    // Compares whole keys, tags included: unlike in set(), a key "!a x" does not match a plain
    // "x".
    if (e.key == key) {
      e.value = std::move(v);
      return e.value;
    }
  }
  entries_.push_back(Entry{std::move(key), std::move(v)});
  return entries_.back().value;
}

Value& Value::operator[](std::string_view key) {
  if (kind_ != Kind::mapping) return dropped(Value());
  if (Value* existing = find(key)) return *existing;
  entries_.push_back(Entry{Value(key), Value()});
  return entries_.back().value;
}

// Removes the first match only and keeps the order of the rest; the return follows at once because
// erasing invalidates the iterator.
bool Value::erase(std::string_view key) {
  if (kind_ != Kind::mapping) return false;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Value& k = it->key.untagged();
    if (k.kind_ == Kind::string && k.text_ == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

void Value::sort_keys() {
  switch (kind_) {
    case Kind::sequence:
    case Kind::tagged:
      for (Value& v : items_) v.sort_keys();
      return;
    case Kind::mapping: {
      for (Entry& e : entries_) {
        // Keys can be collections holding mappings of their own, so they are sorted inside as
        // well.
        e.key.sort_keys();
        e.value.sort_keys();
      }
      // Text keys sort as bytes (std::string compares as unsigned char); other scalar keys by
      // their written text; collection keys keep their relative order at the end.
      auto sort_text = [](const Value& k) -> std::optional<std::string> {
        const Value& u = k.untagged();
        if (u.kind_ == Kind::string) return u.text_;
        // Numbers therefore sort as text: 10 comes before 9, because "1" is less than "9".
        if (u.is_scalar()) return scalar_text(u);
        return std::nullopt;
      };
      std::stable_sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
        const auto ta = sort_text(a.key), tb = sort_text(b.key);
        // A key with text precedes one without; two without compare as equal, and the stable sort
        // then keeps their order.
        if (!ta || !tb) return ta.has_value() && !tb.has_value();
        return *ta < *tb;
      });
      return;
    }
    default: return;
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null: return true;
    case Kind::boolean: return a.b_ == b.b_;
    // The flag tells apart values with the same bits: UINT64_MAX and -1 are both all ones, but
    // only the first has it set.
    case Kind::integer: return a.big_unsigned_ == b.big_unsigned_ && a.i_ == b.i_;
    // NaN equals NaN here, so a tree containing one equals its copy and set_entry() can find a NaN
    // key again.
    case Kind::floating: return a.d_ == b.d_ || (std::isnan(a.d_) && std::isnan(b.d_));
    case Kind::string: return a.text_ == b.text_;
    case Kind::sequence: return a.items_ == b.items_;
    case Kind::tagged: return *a.tag_ == *b.tag_ && a.items_ == b.items_;
    // Order counts: {a: 1, b: 2} differs from {b: 2, a: 1} unless both are sorted first.
    case Kind::mapping:
      if (a.entries_.size() != b.entries_.size()) return false;
      for (std::size_t i = 0; i < a.entries_.size(); ++i) {
        if (!(a.entries_[i].key == b.entries_[i].key) || !(a.entries_[i].value == b.entries_[i].value)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace velmoran::core::yaml
