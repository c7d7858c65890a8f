#pragma once
// An ordered list of names without repeats (the order in which they were first added) with a hash
// index beside it: adding a name and asking whether it is listed cost the same however many names
// the list holds, so that collecting the 17,000 node names of a large subscription stays linear.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmoran::core::text {

// Hashes every kind of text alike, so that a view finds an owned string without a copy.
// Deliberately not noexcept: the standard library then keeps each element's hash beside it, as it
// does for its own string hash, instead of hashing every key of a bucket again on each lookup.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Byte-for-byte comparison of any two texts.
struct TextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

template <class Hash = TextHash, class Equal = TextEqual>
class BasicNameList {
 public:
  BasicNameList() = default;
  BasicNameList(std::initializer_list<std::string_view> names) {
    for (const std::string_view name : names) add(name);
  }

  // Appends the name unless it is listed already (the first occurrence keeps its place); answers
  // whether it was appended.
  bool add(std::string_view name) {
    if (index_.find(name) != index_.end()) return false;
    index_.emplace(name);
    names_.emplace_back(name);
    return true;
  }

  [[nodiscard]] bool contains(std::string_view name) const { return index_.find(name) != index_.end(); }

  // The names in their order.
  [[nodiscard]] const std::vector<std::string>& names() const { return names_; }
  [[nodiscard]] std::vector<std::string> take() && {
    index_.clear();
    return std::move(names_);
  }
  [[nodiscard]] std::size_t size() const { return names_.size(); }
  [[nodiscard]] bool empty() const { return names_.empty(); }
  [[nodiscard]] auto begin() const { return names_.begin(); }
  [[nodiscard]] auto end() const { return names_.end(); }

 private:
  std::vector<std::string> names_;
  std::unordered_set<std::string, Hash, Equal> index_;
};

using NameList = BasicNameList<>;

}  // namespace velmoran::core::text
