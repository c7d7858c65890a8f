#pragma once
// The deep merge that writes keys into a configuration text: merge overrides, the runtime
// settings and the application's DNS section all go through it.
#include <expected>
#include <string>
#include <string_view>

#include "core/yaml/value.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::render {

// Merges `patch` into `target` in place:
//  - a patch that is not a mapping replaces the target (sequences are replaced, never joined);
//  - a mapping patch makes a non-mapping target an empty mapping first, then for each entry:
//    a text key "+name" puts the patch's items in front of the items under `name` (null has no
//    items, a sequence its elements, anything else is one item); a mapping value merges into the
//    value under the key by these same rules; any other value is stored under the key.
// Existing keys keep their place, new keys are appended; nothing is ever removed.
void deep_merge_yaml(yaml::Value& target, const yaml::Value& patch);

// Reads the text (YAML or JSON), merges the patch into it unless the patch is null, and writes
// the document back as YAML. The error is the reader's or the writer's.
[[nodiscard]] std::expected<std::string, yaml::Error> merge_yaml_text(std::string_view config,
                                                                      const yaml::Value& patch);

}  // namespace velmoran::core::render
