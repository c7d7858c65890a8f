#pragma once
// Reading members of the engine's JSON replies and frames: a missing member, or one of another
// kind, reads as absent. Included by the bridge's .cpp files only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmoran::app::bridge::json_access {

inline const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

inline const std::string* text(const nlohmann::json* v) {
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}
inline const std::string* text(const nlohmann::json& object, std::string_view key) { return text(member(object, key)); }

// A whole number of 0 or more.
inline std::optional<std::uint64_t> whole(const nlohmann::json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}
inline std::optional<std::uint64_t> whole(const nlohmann::json& v) { return whole(&v); }

}  // namespace velmoran::app::bridge::json_access
