#pragma once
// The node section of the status menu: the state the application keeps for it (the shown group,
// its members, their delays and failures, the running latency test) and the pure functions that
// turn it into rows, merge a reload of the engine's groups into it and drive a test's bookkeeping.
// Every function that takes a TrayNodeState expects the caller to hold the tray lock.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/tray/protocol.h"
#include "app/window/app_menu.h"

namespace velmoran::app::tray {

using Instant = std::chrono::nanoseconds;  // the monotonic clock's reading

struct TrayNodeState {
  std::string group;
  std::string now;
  std::vector<std::string> nodes;
  std::optional<std::string> auto_group;
  std::optional<std::string> auto_now;
  std::optional<Instant> test_started;
  std::map<std::string, std::uint64_t> delays;
  std::map<std::string, std::string> failures;
  std::map<std::string, DelaySample> samples;
  std::set<std::string> auto_members;
  std::set<std::string> pending;
  // Moves with every reset and every test's start and end: a test's token, and what a result of
  // the state it began on is checked against.
  std::uint64_t generation = 0;
  // Moves only with a reset (another configuration or profile): a reload of the engine's groups
  // that began before a reset is of another configuration, one that met a test is not.
  std::uint64_t epoch = 0;
  bool testing = false;
};

// A test still flagged as running this long after its start is shown as idle.
inline constexpr Instant kTestDisplayWindow = std::chrono::seconds(120);

// Empties the state (a configuration change, a profile switch): generation + 1, epoch + 1.
void reset_tray_node_state(TrayNodeState& s);

// The English text when `lang` is exactly "en", else the Chinese.
using window::localized_text;
// "🇭🇰 HK | IPLC"-style labels get one blank on each side of their first "|" when the part before
// it holds a flag; any other label is unchanged.
std::string node_label_display(std::string_view label);
// Without leading blanks, U+FE0F and U+267B ("♻️ Auto" gives "Auto").
std::string trim_auto_group_label(std::string_view label);
// Columns of a text: East Asian wide characters and emoji count two.
std::size_t display_width(std::string_view text);
// The longest prefix within `limit` points at `unit` points per column, then "…".
std::string truncate_to_width(double limit, double unit, std::string_view text);

// The node section: the title "Nodes：HK 01", the rows (auto row first, then by flag or region),
// the testing flag. `caption` is "当前" or "Current" and chooses the language of the badges.
TrayMenuData build_tray_node_section(const TrayNodeState& s, std::string_view title, std::string_view caption,
                                     Instant now);

// The rows of `after` that differ from `before`, as changes to it; none when the two do not hold
// the same nodes in the same order (they then travel whole).
std::optional<NodeChangesCommand> node_changes(const TrayMenuData& before, const TrayMenuData& after);

// ---- the latency test's bookkeeping
// The shown nodes in order, then the url-test members not among them.
std::vector<std::string> collect_tray_test_candidates(const TrayNodeState& s);
// A delay (0 counts as "failed") or a failure text for one node; it leaves `pending` and `samples`.
struct NodeOutcome {
  std::optional<std::uint64_t> delay_ms;
  std::string failure;
};
void record_node_outcome(TrayNodeState& s, const std::string& name, const NodeOutcome& outcome);
// Every pending name gets `failure`; `pending` ends empty.
void fail_pending_nodes(TrayNodeState& s, std::string_view failure);
// Ends a running test: generation + 1, testing false, no start, nothing pending.
void end_tray_delay_test(TrayNodeState& s);
// When a test runs: its pending names become "cancelled" and it ends; answers whether it ran.
bool cancel_tray_delay_test(TrayNodeState& s);
// Starts a test at `now`: answers the new generation (the test's token).
std::uint64_t begin_tray_delay_test(TrayNodeState& s, Instant now);

// ---- the merge of a reload of the engine's groups
struct MemberDelay {
  std::string name;
  std::optional<std::uint64_t> delay;
};
struct AutoGroupInfo {
  std::string name;
  std::optional<std::string> now;
  std::vector<MemberDelay> members;
};
void merge_tray_node_state(TrayNodeState& s, const std::optional<std::string>& now,
                           const std::vector<MemberDelay>& members, const std::optional<AutoGroupInfo>& auto_group);
// No test runs and some shown node or url-test member has neither a delay nor a failure.
bool tray_needs_delay_test(const TrayNodeState& s);

}  // namespace velmoran::app::tray
