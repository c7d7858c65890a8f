#pragma once
// Custom groups around a subscription update: what was fetched, the node index used to count
// node changes, and the report lines of degraded groups.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/custom_groups/apply.h"
#include "core/store/store_schema.h"
#include "core/yaml/value.h"

namespace velmoran::core::groups {

struct FetchedContent {
  std::string profile_id;
  std::string content;
  std::optional<TrafficInfo> traffic;
  std::uint64_t updated_at = 0;
  bool safe_mode = false;  // overrides are suspended
};

// Node name to a copy of its definition, by name in byte order, the last of equal names kept.
// Absent when the text cannot be read, has no `proxies` sequence, or holds a node without a
// string name.
std::optional<std::map<std::string, yaml::Value>> index_proxies_by_name(std::string_view config);

// One line per report entry, joined by "\n"; empty for an empty report.
Message custom_group_report_lines(std::span<const GroupDegradation> report);

// At most five names, then how many more (in English) or how many in all (in Chinese).
Message summarize_names(std::span<const std::string> names);

}  // namespace velmoran::core::groups
