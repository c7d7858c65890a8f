#include "core/yaml/value.h"

#include <algorithm>
#include <cmath>

#include "core/yaml/scalar.h"

namespace velmoran::core::yaml {

namespace {
const std::string kEmpty;
}  // namespace

Value::Value() noexcept {}
Value::Value(std::nullptr_t) noexcept {}
Value::Value(bool b) noexcept : kind_(Kind::boolean) { b_ = b; }
Value::Value(double d) noexcept : kind_(Kind::floating) { d_ = d; }
Value::Value(std::string s) noexcept : kind_(Kind::string), text_(std::move(s)) {}
Value::Value(std::string_view s) : kind_(Kind::string), text_(s) {}
Value::Value(const char* s) : kind_(Kind::string), text_(s) {}

Value Value::sequence() {
  Value v;
  v.kind_ = Kind::sequence;
  return v;
}

Value Value::mapping() {
  Value v;
  v.kind_ = Kind::mapping;
  return v;
}

Value Value::tagged(std::string tag, Value inner) {
  Value v;
  v.kind_ = Kind::tagged;
  v.text_ = std::move(tag);
  v.items_.push_back(std::move(inner));
  return v;
}

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

std::optional<bool> Value::as_bool() const {
  if (kind_ != Kind::boolean) return std::nullopt;
  return b_;
}

std::optional<std::int64_t> Value::as_int() const {
  if (kind_ != Kind::integer || big_unsigned_) return std::nullopt;
  return i_;
}

std::optional<std::uint64_t> Value::as_uint() const {
  if (kind_ != Kind::integer) return std::nullopt;
  if (big_unsigned_) return u_;
  if (i_ < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i_);
}

std::optional<double> Value::as_float() const {
  if (kind_ != Kind::floating) return std::nullopt;
  return d_;
}

const std::string* Value::as_string() const { return kind_ == Kind::string ? &text_ : nullptr; }

const std::string& Value::tag() const { return kind_ == Kind::tagged ? text_ : kEmpty; }

const Value& Value::inner() const { return kind_ == Kind::tagged ? items_.front() : *this; }
Value& Value::inner() { return kind_ == Kind::tagged ? items_.front() : *this; }

const Value& Value::untagged() const {
  const Value* v = this;
  while (v->kind_ == Kind::tagged) v = &v->items_.front();
  return *v;
}

Value& Value::untagged() {
  Value* v = this;
  while (v->kind_ == Kind::tagged) v = &v->items_.front();
  return *v;
}

void Value::push_back(Value v) { items_.push_back(std::move(v)); }

const Value* Value::find(std::string_view key) const {
  for (const Entry& e : entries_) {
    const Value& k = e.key.untagged();
    if (k.kind_ == Kind::string && k.text_ == key) return &e.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

Value& Value::set(std::string_view key, Value v) {
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  entries_.push_back(Entry{Value(key), std::move(v)});
  return entries_.back().value;
}

Value& Value::set_entry(Value key, Value v) {
  for (Entry& e : entries_) {
    if (e.key == key) {
      e.value = std::move(v);
      return e.value;
    }
  }
  entries_.push_back(Entry{std::move(key), std::move(v)});
  return entries_.back().value;
}

Value& Value::operator[](std::string_view key) {
  if (Value* existing = find(key)) return *existing;
  entries_.push_back(Entry{Value(key), Value()});
  return entries_.back().value;
}

bool Value::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Value& k = it->key.untagged();
    if (k.kind_ == Kind::string && k.text_ == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

std::size_t Value::size() const {
  if (kind_ == Kind::sequence) return items_.size();
  if (kind_ == Kind::mapping) return entries_.size();
  return 0;
}

void Value::sort_keys() {
  switch (kind_) {
    case Kind::sequence:
    case Kind::tagged:
      for (Value& v : items_) v.sort_keys();
      return;
    case Kind::mapping: {
      for (Entry& e : entries_) {
        e.key.sort_keys();
        e.value.sort_keys();
      }
      // Text keys sort as bytes (std::string compares as unsigned char); other scalar keys by
      // their written text; collection keys keep their relative order at the end.
      auto sort_text = [](const Value& k) -> std::optional<std::string> {
        const Value& u = k.untagged();
        if (u.kind_ == Kind::string) return u.text_;
        if (u.is_scalar()) return scalar_text(u);
        return std::nullopt;
      };
      std::stable_sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
        const auto ta = sort_text(a.key), tb = sort_text(b.key);
        if (!ta || !tb) return ta.has_value() && !tb.has_value();
        return *ta < *tb;
      });
      return;
    }
    default:
      return;
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null: return true;
    case Kind::boolean: return a.b_ == b.b_;
    case Kind::integer: return a.big_unsigned_ == b.big_unsigned_ && a.i_ == b.i_;
    case Kind::floating: return a.d_ == b.d_ || (std::isnan(a.d_) && std::isnan(b.d_));
    case Kind::string: return a.text_ == b.text_;
    case Kind::sequence: return a.items_ == b.items_;
    case Kind::tagged: return a.text_ == b.text_ && a.items_ == b.items_;
    case Kind::mapping:
      if (a.entries_.size() != b.entries_.size()) return false;
      for (std::size_t i = 0; i < a.entries_.size(); ++i) {
        if (!(a.entries_[i].key == b.entries_[i].key) || !(a.entries_[i].value == b.entries_[i].value))
          return false;
      }
      return true;
  }
  return false;
}

}  // namespace velmoran::core::yaml
