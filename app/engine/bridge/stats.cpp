#include "app/engine/bridge/stats.h"

#include <nlohmann/json.hpp>

namespace velmoran::app::bridge {

using Json = nlohmann::json;

namespace {

std::uint64_t counter(const Json& element, const char* key) {
  const auto it = element.find(key);
  if (it == element.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

const std::string* non_empty_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

std::optional<std::vector<core::traffic_stats::ConnectionSample>> parse_stats_frame(std::string_view frame) {
  const Json value = Json::parse(frame, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto list = value.find("connections");
  if (list == value.end() || !list->is_array()) return std::nullopt;
  std::vector<core::traffic_stats::ConnectionSample> samples;
  samples.reserve(list->size());
  for (const Json& element : *list) {
    if (!element.is_object()) return std::nullopt;
    const auto id = element.find("id");
    if (id == element.end() || !id->is_string()) return std::nullopt;
    core::traffic_stats::ConnectionSample s;
    s.id = id->get<std::string>();
    s.upload = counter(element, "upload");
    s.download = counter(element, "download");
    s.domain = "unknown";
    if (const auto md = element.find("metadata"); md != element.end() && md->is_object()) {
      if (const std::string* host = non_empty_text(*md, "host"))
        s.domain = *host;
      else if (const std::string* ip = non_empty_text(*md, "destinationIP"))
        s.domain = *ip;
    }
    s.node = "unknown";
    if (const auto chains = element.find("chains");
        chains != element.end() && chains->is_array() && !chains->empty() && chains->front().is_string())
      s.node = chains->front().get<std::string>();
    samples.push_back(std::move(s));
  }
  return samples;
}

}  // namespace velmoran::app::bridge
