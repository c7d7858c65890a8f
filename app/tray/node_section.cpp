/*
 * Holds test results per node name and rebuilds the menu rows from them on each call.
 * merge_tray_node_state loads the node names and any reported delays, begin_tray_delay_test marks
 * the candidates as pending, and record_node_outcome moves a name from pending to either a delay
 * or a failure. Ending a test raises the generation, so a token handed out by an earlier start no
 * longer matches. build_tray_node_section only reads the state; node_changes then compares two
 * built sections.
 */
#include "app/tray/node_section.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/tray/texts.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace velmoran::app::tray {

namespace {

// A flag emoji is two of these letters in a row, so 🇭🇰 is the letter H followed by the letter K.
bool is_regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// The last range has no upper end, so the decoder's invalid marker is excluded by name. Flag
// letters lie below 0x1F300 and count one column each, which makes a whole flag two.
bool is_wide(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp != core::text::kInvalidCodePoint);
}

// The flags (regional-indicator letters) of a text, in order.
std::string flag_letters(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    // next_code_point moves pos forward, so the start is kept to copy the letter's original bytes.
    const std::size_t start = pos;
    if (is_regional_indicator(core::text::next_code_point(text, pos))) out.append(text.substr(start, pos - start));
  }
  return out;
}

// Rows with fewer than six keywords leave empty views at the end of the array, which group_key has
// to skip.
struct Region {
  std::string_view code;
  std::array<std::string_view, 6> keywords;
};
// Earlier rows win: "russia-us-01" is "us".
constexpr std::array<Region, 17> kRegions{{
    {"jp", {"-jp", "japan", "日本", "东京", "大阪"}},
    {"hk", {"-hk", "hkt", "hong kong", "香港"}},
    {"sg", {"-sg", "singapore", "新加坡"}},
    {"tw", {"-tw", "taiwan", "台湾"}},
    {"kr", {"-kr", "korea", "韩国", "首尔"}},
    {"us", {"-us", "usa", "united states", "美国", "洛杉矶", "纽约"}},
    {"uk", {"-uk", "united kingdom", "英国", "伦敦"}},
    {"de", {"-de", "germany", "德国", "法兰克福"}},
    {"fr", {"-fr", "france", "法国", "巴黎"}},
    {"ca", {"-ca", "canada", "加拿大"}},
    {"au", {"-au", "australia", "澳大利亚"}},
    {"nl", {"-nl", "netherlands", "荷兰"}},
    {"my", {"-my", "malaysia", "马来西亚"}},
    {"th", {"-th", "thailand", "泰国"}},
    {"in", {"-in", "india", "印度"}},
    {"tr", {"-tr", "turkey", "土耳其"}},
    {"ru", {"-ru", "russia", "俄罗斯"}},
}};

// The flag is sought only before the first '|', the keywords in the whole name. A name with
// neither gets its position as key, so it forms a group of its own and never joins another
// unclassified row.
std::string group_key(std::string_view name, std::size_t position) {
  std::string_view head = name.substr(0, name.find('|'));
  if (auto flags = flag_letters(core::text::trim(head)); !flags.empty()) return "flag:" + flags;
  const std::string lower = core::text::to_lower(name);
  // An empty keyword is found in every string. Without the check, the spare sixth slot of "jp"
  // would claim each name that has no flag.
  for (const auto& region : kRegions)
    for (auto keyword : region.keywords)
      if (!keyword.empty() && lower.find(keyword) != std::string::npos) return fmt::format("region:{}", region.code);
  return fmt::format("unclassified:{}", position);
}

bool test_shown(const TrayNodeState& s, Instant now) {
  if (!s.testing || !s.test_started) return false;
  // A reading before the start is clamped to zero. The comparison is strict: a test begun at 10 s
  // is shown at 129 s but no longer at 130 s.
  const Instant elapsed = now > *s.test_started ? now - *s.test_started : Instant{0};
  return elapsed < kTestDisplayWindow;
}

}  // namespace

void reset_tray_node_state(TrayNodeState& s) {
  const std::uint64_t next = s.generation + 1;
  const std::uint64_t next_epoch = s.epoch + 1;
  // The assignment zeroes both counters, so their successors are computed before it and put back
  // after it. Counting again from 0 could make an old token equal a new one.
  s = TrayNodeState{};
  s.generation = next;
  s.epoch = next_epoch;
}

std::string node_label_display(std::string_view label) {
  const auto bar = label.find('|');
  if (bar == std::string_view::npos) return std::string(label);
  std::string_view head = label.substr(0, bar);
  if (flag_letters(head).empty()) return std::string(label);
  // Only the first '|' is respaced; later ones stay in the tail as they were.
  return fmt::format("{} | {}", core::text::trim_end(head), core::text::trim_start(label.substr(bar + 1)));
}

std::string trim_auto_group_label(std::string_view label) {
  std::size_t pos = 0;
  while (pos < label.size()) {
    // The code point is read through a copy of the position, and pos follows only once it is known
    // to be skippable. Otherwise the "A" of "♻️ Auto" would be lost with the symbols before it.
    std::size_t next = pos;
    const char32_t cp = core::text::next_code_point(label, next);
    if (cp != U' ' && cp != 0xFE0F && cp != 0x267B) break;
    pos = next;
  }
  return std::string(label.substr(pos));
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < text.size();) width += is_wide(core::text::next_code_point(text, pos)) ? 2 : 1;
  return width;
}

// With limit 170 and unit 7.1, 23 columns take 163.3 and fit, while 24 take 170.4 and do not. The
// "…" is added after the cut and is not counted against the limit.
std::string truncate_to_width(double limit, double unit, std::string_view text) {
  if (unit * static_cast<double>(display_width(text)) <= limit) return std::string(text);
  std::size_t width = 0, end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = core::text::next_code_point(text, pos);
    const std::size_t next_width = width + (is_wide(cp) ? 2 : 1);
    if (unit * static_cast<double>(next_width) > limit) break;
    width = next_width;
    // The cut moves by whole code points, so a multi-byte character is never split.
    end = pos;
  }
  return std::string(text.substr(0, end)) + "…";
}

TrayMenuData build_tray_node_section(const TrayNodeState& s, std::string_view title, std::string_view caption,
                                     Instant now) {
  // The caption alone decides the badge language: an exact match with the Chinese caption gives
  // Chinese, anything else English.
  const bool chinese = caption == texts::current_caption.zh;
  auto text = [chinese](const core::TextPair& text) { return std::string(chinese ? text.zh : text.en); };
  const bool shown_testing = test_shown(s, now);

  TrayMenuData out;
  std::string current = (s.auto_group && *s.auto_group == s.now) ? trim_auto_group_label(s.now) : s.now;
  out.title = current.empty() ? std::string(title) : fmt::format("{}：{}", title, current);
  out.testing = shown_testing;

  // The auto group goes first and its own entry among the nodes is skipped, so it gets one row and
  // not two.
  std::vector<std::string> names;
  if (s.auto_group) names.push_back(*s.auto_group);
  for (const auto& n : s.nodes)
    if (!s.auto_group || n != *s.auto_group) names.push_back(n);

  std::vector<TrayNodeRow> rows;
  for (const auto& r : names) {
    const bool is_auto = s.auto_group && r == *s.auto_group;
    // The auto row shows the result of the member it currently uses: with auto_now "HK 01" at 80,
    // its badge is "80ms". Without a current member it is looked up under its own name.
    const std::string& key = (is_auto && s.auto_now) ? *s.auto_now : r;
    const bool pending =
        shown_testing && (s.pending.contains(r) || (is_auto && s.auto_now && s.pending.contains(*s.auto_now)));
    std::optional<std::string> failure;
    if (auto f = s.failures.find(key); f != s.failures.end()) failure = f->second;
    std::optional<std::uint64_t> delay;
    // A failure hides a delay stored under the same name, so the badge choice below never sees
    // both.
    if (!failure)
      if (auto d = s.delays.find(key); d != s.delays.end()) delay = d->second;
    std::optional<DelaySample> sample;
    if (auto sm = s.samples.find(key); sm != s.samples.end()) sample = sm->second;

    TrayNodeRow row;
    row.name = r;
    row.label = is_auto ? trim_auto_group_label(r) : r;
    if (is_auto) row.current_node = s.auto_now;
    row.current_label = std::string(caption);
    // The order of the cases matters: pending beats any stored result, and a reviewed sample beats
    // the number. Only the plain delay case fills ms, so a reviewed row has none.
    if (pending) {
      row.badge = "…";
    } else if (delay && sample && sample->reviewed) {
      row.badge = text(texts::badge_reviewed);
    } else if (delay) {
      row.badge = fmt::format("{}ms", *delay);
      row.ms = delay;
    } else if (!failure) {
      row.badge = "—";
    } else if (*failure == "skipped") {
      row.badge = text(texts::badge_skipped);
    } else if (*failure == "cancelled") {
      row.badge = text(texts::badge_cancelled);
    } else if (*failure == "controller") {
      row.badge = "API";
    } else {
      row.badge = *failure;
    }
    row.selected = r == s.now;
    row.pending = pending;
    // A pending row carries no earlier sample or failure. The moves come after the badge, which
    // still reads both.
    if (!pending) {
      row.sample = std::move(sample);
      row.failure = std::move(failure);
    }
    rows.push_back(std::move(row));
  }

  // Rows with a current node stay in front; the others are pulled together by flag or region,
  // groups in the order of their first row.
  std::vector<TrayNodeRow> front;
  // The hash map has no dependable order, so the keys are also listed as they first appear.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<TrayNodeRow>> groups;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].current_node) {
      front.push_back(std::move(rows[i]));
      continue;
    }
    // The key is taken from the row's name before the row is moved into its group.
    std::string key = group_key(rows[i].name, i);
    auto [it, inserted] = groups.try_emplace(key);
    if (inserted) order.push_back(key);
    it->second.push_back(std::move(rows[i]));
  }
  out.rows = std::move(front);
  for (const auto& key : order)
    for (auto& row : groups[key]) out.rows.push_back(std::move(row));
  return out;
}

std::optional<NodeChangesCommand> node_changes(const TrayMenuData& before, const TrayMenuData& after) {
  if (before.rows.size() != after.rows.size()) return std::nullopt;
  // The title and testing flag travel even when no row differs, so a result with empty lists means
  // "same rows", while nullopt means "other nodes".
  NodeChangesCommand out{after.title, after.testing, after.rows.size(), {}, {}};
  for (std::size_t i = 0; i < after.rows.size(); ++i) {
    if (before.rows[i].name != after.rows[i].name) return std::nullopt;
    if (before.rows[i] == after.rows[i]) continue;
    out.at.push_back(i);
    out.rows.push_back(after.rows[i]);
  }
  return out;
}

std::vector<std::string> collect_tray_test_candidates(const TrayNodeState& s) {
  std::vector<std::string> out = s.nodes;
  // The views point into s.nodes, not into out, because out grows in the loop below and may
  // relocate its strings.
  const std::unordered_set<std::string_view> listed(s.nodes.begin(), s.nodes.end());
  for (const auto& m : s.auto_members)
    if (!listed.contains(m)) out.push_back(m);
  return out;
}

// Each path writes one of delays and failures and erases the other, so a recorded name is never in
// both.
void record_node_outcome(TrayNodeState& s, const std::string& name, const NodeOutcome& outcome) {
  s.pending.erase(name);
  s.samples.erase(name);
  if (outcome.delay_ms) {
    if (*outcome.delay_ms > 0) {
      s.delays[name] = *outcome.delay_ms;
      s.failures.erase(name);
    } else {
      s.delays.erase(name);
      s.failures[name] = "failed";
    }
    return;
  }
  s.delays.erase(name);
  s.failures[name] = outcome.failure;
}

void fail_pending_nodes(TrayNodeState& s, std::string_view failure) {
  // The set is taken out of the state first: record_node_outcome erases from s.pending, which
  // would invalidate a loop running over it.
  auto pending = std::exchange(s.pending, {});
  for (const auto& name : pending) record_node_outcome(s, name, {std::nullopt, std::string(failure)});
}

void end_tray_delay_test(TrayNodeState& s) {
  // Only a running test raises the generation, so a second call changes nothing more.
  if (s.testing) ++s.generation;
  s.testing = false;
  s.test_started.reset();
  s.pending.clear();
}

bool cancel_tray_delay_test(TrayNodeState& s) {
  if (!s.testing) return false;
  // The pending names must be failed first, since ending the test clears them.
  fail_pending_nodes(s, "cancelled");
  end_tray_delay_test(s);
  return true;
}

std::uint64_t begin_tray_delay_test(TrayNodeState& s, Instant now) {
  auto candidates = collect_tray_test_candidates(s);
  s.testing = true;
  s.pending = std::set<std::string>(candidates.begin(), candidates.end());
  s.test_started = now;
  // Starting over a running test replaces its pending set and token. Earlier delays and failures
  // stay until a new outcome arrives.
  return ++s.generation;
}

void merge_tray_node_state(TrayNodeState& s, const std::optional<std::string>& now,
                           const std::vector<MemberDelay>& members, const std::optional<AutoGroupInfo>& auto_group) {
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.name);
  std::set<std::string> auto_set;
  if (auto_group)
    for (const auto& m : auto_group->members) auto_set.insert(m.name);

  // This must run while the state still holds the old lists. The names it marks "cancelled" are
  // then pruned below if they are gone from the new ones.
  if (s.testing && (s.nodes != names || s.auto_members != auto_set)) cancel_tray_delay_test(s);
  s.auto_members = auto_set;

  std::set<std::string> valid(names.begin(), names.end());
  valid.insert(auto_set.begin(), auto_set.end());
  std::erase_if(s.delays, [&](const auto& e) { return !valid.contains(e.first); });
  std::erase_if(s.failures, [&](const auto& e) { return !valid.contains(e.first); });
  std::erase_if(s.samples, [&](const auto& e) { return !valid.contains(e.first); });

  // An engine-reported delay fills a gap; it never replaces a recorded delay or a failure.
  auto take = [&s](const std::vector<MemberDelay>& list) {
    for (const auto& m : list)
      if (!s.failures.contains(m.name) && m.delay && *m.delay != 0 && !s.delays.contains(m.name))
        s.delays.emplace(m.name, *m.delay);
  };
  // The shown members come before the auto group's, so a node reported by both keeps the first
  // figure: 100 here and 999 there gives 100.
  take(members);
  // take adds no delay for a failed name, so this only settles pairs the state held before, in
  // favour of the delay.
  std::erase_if(s.failures, [&](const auto& e) { return s.delays.contains(e.first); });

  s.nodes = std::move(names);
  s.now = now.value_or("");
  if (auto_group) {
    s.auto_group = auto_group->name;
    s.auto_now = auto_group->now;
    take(auto_group->members);
  } else {
    s.auto_group.reset();
    s.auto_now.reset();
  }
}

bool tray_needs_delay_test(const TrayNodeState& s) {
  if (s.testing) return false;
  // A failure counts as a result, so a node that failed does not by itself call for another test.
  auto untested = [&s](const std::string& n) { return !s.delays.contains(n) && !s.failures.contains(n); };
  return std::any_of(s.nodes.begin(), s.nodes.end(), untested) ||
         std::any_of(s.auto_members.begin(), s.auto_members.end(), untested);
}

}  // namespace velmoran::app::tray
