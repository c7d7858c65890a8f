/*
 * Puts rules that send a process's connections to a policy ahead of the rules already in a mihomo
 * or sing-box configuration. Each engine has a tree form that does the work and a text form that
 * parses, calls it and writes the result. The tree forms first collect the known targets, filter
 * the rules against them and report the number dropped; only then do they change the tree. Their
 * bool tells the text form whether anything changed, and if not, the caller gets the input text
 * back instead of a rewritten one.
 */
#include "core/user_rules/process_rules.h"

#include <cstdio>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/user_rules/config_tree.h"
#include "core/user_rules/texts.h"
#include "core/user_rules/policy_names.h"
#include "core/user_rules/user_rules.h"
#include "core/yaml/json.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::rules {

namespace {

void report_dropped(const DropLineSink& sink, std::size_t dropped, std::string_view what) {
  // Calling an empty std::function would throw, so an empty sink just means that no line is
  // reported.
  if (dropped == 0 || !sink) return;
  sink(fmt::format("process rules: {} rule(s) dropped, target {} no longer exists\n", dropped, what));
}

}  // namespace

void write_to_stderr(std::string_view line) {
  // Written by length because a string_view need not end in a null character.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool is_known_target(std::string_view target, const text::NameList& known) {
  // The two fixed names are tested here as well, so the answer holds for a list that was built
  // without them.
  return target == "DIRECT" || target == "REJECT" || known.contains(target);
}

ProcessRuleFilter filter_process_rules(std::span<const ProcessRule> rules, const text::NameList& known) {
  ProcessRuleFilter out;
  for (const auto& rule : rules) {
    // An empty target passes is_plain_target, so it is the look-up among the known names that
    // decides about it.
    if (is_valid_label(rule.process) && is_plain_target(rule.target) && is_known_target(rule.target, known))
      out.kept.emplace_back(rule.process, rule.target);
    else
      ++out.dropped;
  }
  return out;
}

[[nodiscard]] Result<bool> inject_process_rules_clash(yaml::Value& doc, std::span<const ProcessRule> rules,
                                                      const DropLineSink& sink) {
  if (rules.empty()) return false;
  const auto filtered = filter_process_rules(rules, collect_names(doc, {{"proxy-groups", "name"}}));
  report_dropped(sink, filtered.dropped, "group");
  // Leaving here keeps the document untouched, even one whose top is not a mapping.
  if (filtered.kept.empty()) return false;

  yaml::Value* top = &doc.untagged();
  if (!top->is_mapping()) {
    // A document without a top mapping has no groups, so only rules for DIRECT or REJECT get this
    // far; they go into a fresh mapping. top must be set again because the assignment replaced
    // what it pointed to.
    doc = yaml::Value::mapping();
    top = &doc;
  }
  yaml::Value list = yaml::Value::sequence();
  // A kept pair ("curl", "DIRECT") becomes "PROCESS-NAME,curl,DIRECT". Rules are matched from top
  // to bottom, so the new ones are added before the old ones.
  for (const auto& [process, target] : filtered.kept)
    list.push_back(fmt::format("PROCESS-NAME,{},{}", process, target));
  if (yaml::Value* old = top->find("rules")) {
    if (!old->untagged().is_sequence()) return std::unexpected(texts::rules_not_a_list());
    // The old items are moved out, leaving hollow entries behind until set() below replaces the
    // whole list. No failing return may come between the two.
    for (auto& item : old->untagged().items()) list.push_back(std::move(item));
  }
  top->set("rules", std::move(list));
  return true;
}

[[nodiscard]] Result<std::string> inject_process_rules_clash(std::string_view config,
                                                             std::span<const ProcessRule> rules,
                                                             const DropLineSink& sink) {
  // With no rules the text is not even parsed, so a malformed configuration passes through without
  // an error.
  if (rules.empty()) return std::string(config);
  auto doc = yaml::read(config);
  if (!doc) return std::unexpected(Message::verbatim(doc.error().text()));
  auto changed = inject_process_rules_clash(*doc, rules, sink);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return std::string(config);
  auto text = yaml::write(*doc);
  if (!text) return std::unexpected(Message::verbatim(text.error().text()));
  return std::move(*text);
}

[[nodiscard]] Result<bool> inject_process_rules_singbox(yaml::Value& tree, std::span<const ProcessRule> rules,
                                                        const DropLineSink& sink) {
  if (rules.empty()) return false;
  const auto filtered = filter_process_rules(rules, collect_names(tree, {{"outbounds", "tag"}}));
  report_dropped(sink, filtered.dropped, "outbound");
  if (filtered.kept.empty()) return false;

  const yaml::Value* existing = tree.find("route");
  if (!tree.is_mapping() || (existing && !existing->is_mapping()))
    return std::unexpected(Message::verbatim("route must be an object"));
  // The route is added before the rules are built. If a later step fails, the added member stays
  // in the tree; the text form drops its tree in that case.
  if (!existing) tree.set("route", yaml::Value::mapping());

  yaml::Value built = yaml::Value::sequence();
  for (const auto& [process, target] : filtered.kept) {
    yaml::Value names = yaml::Value::sequence();
    // The sequence holds a single process, so each kept pair gets a route rule of its own with its
    // own target.
    names.push_back(process);
    yaml::Value match = yaml::Value::mapping();
    match.set("process_name", std::move(names));
    auto rule = build_singbox_route_rule(tree, match, target);
    // One rule that can't be built ends the whole call, unlike an unknown target, which is just
    // left out and counted.
    if (!rule) return std::unexpected(std::move(rule.error()));
    built.push_back(std::move(*rule));
  }
  // Looked up again, since existing is null when the route was just added and is const otherwise.
  yaml::Value& route = *tree.find("route");
  if (yaml::Value* old = route.find("rules")) {
    if (!old->is_sequence()) return std::unexpected(texts::rules_not_a_list());
    auto& moved = old->items();
    // Appending the old rules after the built ones gives the new rules precedence while both
    // groups keep their order.
    built.items().insert(built.items().end(), std::make_move_iterator(moved.begin()),
                         std::make_move_iterator(moved.end()));
  }
  route.set("rules", std::move(built));
  return true;
}

[[nodiscard]] Result<std::string> inject_process_rules_singbox(std::string_view config,
                                                               std::span<const ProcessRule> rules,
                                                               const DropLineSink& sink) {
  if (rules.empty()) return std::string(config);
  auto json_doc = read_strict_json(config);
  if (!json_doc) return std::unexpected(Message::verbatim(std::move(json_doc.error())));
  // The strict JSON tree is turned into a yaml::Value because the tree form works on that type
  // only.
  auto doc = yaml::from_json(*json_doc);
  if (!doc) return std::unexpected(Message::verbatim(doc.error().text()));
  auto changed = inject_process_rules_singbox(*doc, rules, sink);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return std::string(config);
  return write_compact_json(*doc);
}

}  // namespace velmoran::core::rules
