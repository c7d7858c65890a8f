#pragma once
// Process rules in the engine configuration: every connection of a named local process goes to a
// policy. The rules go ahead of all others; a rule whose target is not in the configuration is
// left out of this render only and counted in one line for the standard error stream.
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/message.h"
#include <nlohmann/json_fwd.hpp>

#include "core/base/result.h"
#include "core/model/routing.h"
#include "core/text/name_list.h"
#include "core/yaml/value.h"

namespace velmoran::core::rules {

struct ProcessRuleFilter {
  std::vector<std::pair<std::string, std::string>> kept;  // (process, target), in list order
  std::size_t dropped = 0;
};

// "DIRECT", "REJECT", or exactly one of the known names.
bool is_known_target(std::string_view target, const text::NameList& known);

// Keeps the rules whose process is a valid label and whose target has no comma or control
// character and is known.
ProcessRuleFilter filter_process_rules(std::span<const ProcessRule> rules, const text::NameList& known);

// Where the count line goes: the application's standard error stream unless a caller (a test)
// collects it.
using DropLineSink = std::function<void(std::string_view line)>;
void write_to_stderr(std::string_view line);

// mihomo: known names are the groups of `proxy-groups`; the document keeps its key order and
// `rules` keeps its place. The error is the YAML reader's or writer's own text, or "rules must be
// a list" when the configuration's `rules` is something else.
[[nodiscard]] Result<std::string> inject_process_rules_clash(std::string_view config,
                                                             std::span<const ProcessRule> rules,
                                                             const DropLineSink& sink = write_to_stderr);

// The same on a configuration already read; answers whether the tree changed.
[[nodiscard]] Result<bool> inject_process_rules_clash(yaml::Value& doc, std::span<const ProcessRule> rules,
                                                      const DropLineSink& sink = write_to_stderr);

// sing-box: known names are the tags of `outbounds`; the output is compact JSON with keys in
// byte order. The error is the JSON reader's text, "route must be an object" or the route-rule
// builder's message.
[[nodiscard]] Result<std::string> inject_process_rules_singbox(std::string_view config,
                                                               std::span<const ProcessRule> rules,
                                                               const DropLineSink& sink = write_to_stderr);
[[nodiscard]] Result<bool> inject_process_rules_singbox(yaml::Value& tree, std::span<const ProcessRule> rules,
                                                        const DropLineSink& sink = write_to_stderr);

}  // namespace velmoran::core::rules
