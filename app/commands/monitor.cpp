/*
 * Answers the monitor's commands: live traffic, connection and log streams, traffic statistics,
 * the current outbound, and the settings, folder and export of the logs. The command table calls a
 * handler made by `bind`, which fetches the shared MonitorContext from the slot and passes it to a
 * plain function. Most of these functions hand the work to the link's streams, the statistics
 * store or the settings store and turn the result into a JSON reply or an error. Changes to
 * settings and statistics are stored first, and their follow-up steps run after that has
 * succeeded.
 */
#include "app/commands/monitor.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "app/commands/opener.h"
#include "app/commands/rows.h"
#include "app/commands/texts.h"
#include "app/data/log_prune.h"
#include "app/engine/bridge/proxies.h"
#include "app/engine/link/link.h"
#include "app/language/message_language.h"
#include "app/language/result.h"
#include "core/fs/file_ops.h"
#include "core/json/writer.h"
#include "core/store/store_commit.h"
#include "core/traffic_stats/traffic_stats_store.h"

namespace velmoran::app::commands {

using ipc::reply_done;

using namespace rows;
using ipc::CommandContext;
using ipc::CommandResult;
namespace stats = core::traffic_stats;

// Named, not anonymous: the family files are compiled together in one unit.
namespace monitor_detail {

using Slot = ipc::Slot<MonitorContext>;
using Body = CommandResult (*)(MonitorContext&, CommandContext&);

// Wraps a function so that it gets a ready context. The slot is captured by reference and looked
// up on each call: it has to outlive the handler, may be filled after the table is built, and
// while it is empty the call ends in an error without reaching `body`.
ipc::CommandHandler bind(const Slot& slot, Body body) {
  return [&slot, body](CommandContext& ctx) -> CommandResult {
    auto state = slot.require("state", ctx.command);
    if (!state) return ipc::reply_error(state.error());
    return body(**state, ctx);
  };
}

// Makes a JSON string literal of the text, quotes and escapes included, because reply_json is
// given finished JSON: a"b becomes "a\"b".
std::string json_string(std::string_view text) {
  core::json::Writer w(core::json::Layout::Compact);
  w.string(text);
  return w.take();
}

// ---- live streams ----

[[nodiscard]] CommandResult subscribe_traffic(MonitorContext& m, CommandContext& ctx) {
  // The argument is dereferenced unchecked, here and in the functions below. That relies on its
  // row in monitor_commands not being marked `opt`; an argument made optional there needs a
  // default here, as includeProcesses has.
  return reply_done(m.link.streams().subscribe_traffic(*ctx.args.string("subscriber"), ctx.window_label));
}

[[nodiscard]] CommandResult subscribe_connections(MonitorContext& m, CommandContext& ctx) {
  const bool processes = ctx.args.boolean("includeProcesses").value_or(false);
  return reply_done(
      m.link.streams().subscribe_connections(*ctx.args.string("subscriber"), processes, ctx.window_label));
}

[[nodiscard]] CommandResult unsubscribe_traffic(MonitorContext& m, CommandContext& ctx) {
  // Traffic and connections share one call and are told apart by this name, while logs have a call
  // of their own. No result comes back, so the reply is null whether or not the subscriber was
  // known.
  m.link.streams().unsubscribe("traffic", *ctx.args.string("subscriber"));
  return ipc::reply_null();
}

[[nodiscard]] CommandResult unsubscribe_connections(MonitorContext& m, CommandContext& ctx) {
  m.link.streams().unsubscribe("connections", *ctx.args.string("subscriber"));
  return ipc::reply_null();
}

// ---- statistics ----

[[nodiscard]] CommandResult traffic_history(MonitorContext& m, CommandContext&) {
  return ipc::reply_json(m.link.streams().speed_history().json());
}

// The context can exist without a statistics store. The commands that use the store come through
// here first and answer with an error instead of following a null pointer.
[[nodiscard]] Result<stats::TrafficStatsStore*> require_stats(MonitorContext& m, const CommandContext& ctx) {
  if (m.stats == nullptr) return fail(ipc::not_registered("state", ctx.command));
  return m.stats;
}

[[nodiscard]] CommandResult traffic_stats(MonitorContext& m, CommandContext& ctx) {
  auto store = require_stats(m, ctx);
  if (!store) return ipc::reply_error(store.error());
  // `days` is passed on as it came, absent or out of range; traffic_stats_report sets the default
  // and the limits. Today is the local date, taken from the context's clock.
  return ipc::reply_json(
      traffic_stats_report(**store, ctx.args.integer("days"), stats::local_date_key(m.clock.wall())));
}

[[nodiscard]] CommandResult traffic_stats_control(MonitorContext& m, CommandContext& ctx) {
  auto store = require_stats(m, ctx);
  if (!store) return ipc::reply_error(store.error());
  const bool paused = (*store)->paused();
  const auto warning = (*store)->warning();
  core::json::Writer w(core::json::Layout::Compact);
  w.begin_object();
  w.key("paused");
  w.boolean(paused);
  w.key("warning");
  // The warning is put into words at the time of the call, and its key is present even without
  // one, with null as the value.
  if (warning)
    w.string(localized(*warning));
  else
    w.null();
  w.end_object();
  return ipc::reply_json(w.take());
}

// The common end of clearing and pausing. A failed change returns before the report below, so a
// failure the background saves have already reported is not cancelled by it.
[[nodiscard]] CommandResult stats_change(MonitorContext& m, const Result<>& result) {
  if (!result) return ipc::reply_error(result.error());
  // A written file also ends a failure of the background saves.
  m.link.streams().report_stats_save(Result<>{});
  return ipc::reply_null();
}

[[nodiscard]] CommandResult traffic_stats_clear(MonitorContext& m, CommandContext& ctx) {
  auto store = require_stats(m, ctx);
  if (!store) return ipc::reply_error(store.error());
  return stats_change(m, (*store)->clear());
}

[[nodiscard]] CommandResult traffic_stats_set_paused(MonitorContext& m, CommandContext& ctx) {
  auto store = require_stats(m, ctx);
  if (!store) return ipc::reply_error(store.error());
  return stats_change(m, (*store)->set_paused(*ctx.args.boolean("paused")));
}

// ---- connections ----

[[nodiscard]] CommandResult close_connection(MonitorContext& m, CommandContext& ctx) {
  // Without a controller endpoint the command ends here with that error, and no close request is
  // made.
  auto endpoint = m.link.require_endpoint();
  if (!endpoint) return ipc::reply_error(endpoint.error());
  return reply_done(bridge::close_connection(*endpoint, *ctx.args.string("id")));
}

[[nodiscard]] CommandResult current_outbound(MonitorContext& m, CommandContext&) {
  // The hint is the final target named in the running configuration. No manager, no running engine
  // or no configuration text leaves it empty, which is not an error: the outbound is resolved all
  // the same. A missing endpoint, in contrast, ends the command.
  std::optional<std::string> hint;
  if (auto manager = m.link.mediator().core_manager()) {
    if (const auto running = manager->running(); running && running->text)
      hint = bridge::config_final_target(*running->text);
  }
  auto endpoint = m.link.require_endpoint();
  if (!endpoint) return ipc::reply_error(endpoint.error());
  auto outbound = bridge::resolve_current_outbound(*endpoint, hint);
  if (!outbound) return ipc::reply_error(outbound.error());
  return ipc::reply_json(bridge::current_outbound_json(*outbound));
}

// ---- logs ----

[[nodiscard]] CommandResult subscribe_logs(MonitorContext& m, CommandContext& ctx) {
  // Unlike the other two subscriptions, this one answers with a snapshot of the log. clear_logs
  // replies in the same form, so one reader in the UI can take both.
  return ipc::reply_json(
      bridge::log_snapshot_json(m.link.streams().subscribe_logs(*ctx.args.string("subscriber"), ctx.window_label)));
}

[[nodiscard]] CommandResult unsubscribe_logs(MonitorContext& m, CommandContext& ctx) {
  m.link.streams().unsubscribe_logs(*ctx.args.string("subscriber"));
  return ipc::reply_null();
}

[[nodiscard]] CommandResult clear_logs(MonitorContext& m, CommandContext&) {
  return ipc::reply_json(bridge::log_snapshot_json(m.link.streams().clear_logs()));
}

[[nodiscard]] CommandResult logs_settings(MonitorContext& m, CommandContext&) {
  // The settings are copied out of the store, so the reply is formatted after the read has ended.
  const core::LogSettings logs = m.store.read([](const core::Store& s) { return s.schema.logs; });
  // Written by hand because a boolean and a number need no escaping. The doubled braces are fmt's
  // way of writing a single one.
  return ipc::reply_json(
      fmt::format(R"({{"save_enabled":{},"retention_days":{}}})", logs.save_enabled, logs.retention_days));
}

// Commits one change of the log settings, but only when it changes something: every commit rotates
// a snapshot of the store away.
[[nodiscard]] Result<void> commit_log_settings(MonitorContext& m,
                                               const std::function<void(core::LogSettings&)>& change) {
  // The comparison and the commit happen within one write of the store, so both work from the same
  // writer's view of the settings.
  return m.store.write([&](state::StoreWriter& w) -> Result<void> {
    // `change` works on a copy. If the copy ends up equal to the current settings, the function
    // returns success without a commit, so callers cannot tell an unchanged setting from a saved
    // one.
    core::LogSettings wanted = w.current().schema.logs;
    change(wanted);
    if (wanted == w.current().schema.logs) return {};
    // Replaces the log settings alone and leaves the rest of the document as the commit hands it
    // over.
    return w.commit([&](core::StoreSchema& doc) -> Result<void> {
      doc.logs = wanted;
      return {};
    });
  });
}

[[nodiscard]] CommandResult set_logs_save(MonitorContext& m, CommandContext& ctx) {
  const bool enabled = *ctx.args.boolean("enabled");
  if (auto r = commit_log_settings(m, [&](core::LogSettings& l) { l.save_enabled = enabled; }); !r)
    return ipc::reply_error(r.error());
  // Reached after a successful commit, for switching off as well as on, and also when the setting
  // already had this value.
  m.link.streams().start_log_streams();
  return ipc::reply_null();
}

[[nodiscard]] CommandResult set_logs_retention(MonitorContext& m, CommandContext& ctx) {
  const std::uint64_t days = *ctx.args.integer("days");
  // The number is matched at its full 64 bits, before the casts below: cut to 32 bits first,
  // 4294967297 would turn into 1.
  if (std::ranges::find(core::kLogRetentionChoices, days) == std::end(core::kLogRetentionChoices))
    return ipc::reply_error(texts::invalid_retention_days(days));
  if (auto r =
          commit_log_settings(m, [&](core::LogSettings& l) { l.retention_days = static_cast<std::uint32_t>(days); });
      !r)
    return ipc::reply_error(r.error());
  // Pruning comes after the commit, so a refused number or a failed save leaves the log folder
  // alone. It also runs when the same number is set again, and applies the new limit at once
  // instead of waiting for a later pruning.
  prune_log_dir(m.data_dir / "logs", static_cast<std::uint32_t>(days), local_date(m.clock.wall()));
  return ipc::reply_null();
}

// The file manager on the logs folder: the opener from the tool-path table (an absolute path, no
// search path), the folder as its one argument, no shell. It is not waited for: a thread of the
// process-wide group reaps it when it ends, and leaves alone whatever it started.
[[nodiscard]] CommandResult open_logs_dir(MonitorContext& m, CommandContext&) {
  // The folder is asked for first because it may not exist yet. A failure to create it is ignored,
  // and the opener is started regardless.
  const auto dir = m.data_dir / "logs";
  (void)core::fs::ensure_private_dir(dir);
  auto opener = start_opener(dir.string());
  if (!opener) return ipc::reply_error(opener.error());
  // From here the opener belongs to the reaping thread. The reply is success once it has started,
  // so a failing exit is not reported, unlike in open_url_in_background.
  reap_opener_in_background(std::move(*opener));
  return ipc::reply_null();
}

[[nodiscard]] CommandResult redact_log_lines(MonitorContext&, CommandContext& ctx) {
  const auto lines = *ctx.args.strings("lines");
  auto text = core::log_export::redact_log_lines(lines);
  // A failed redaction answers with the error, and none of the text is sent back.
  if (!text) return ipc::reply_error(text.error());
  return ipc::reply_json(json_string(*text));
}

// The export replaces the chosen file in one step, private to the user: the redacted lines still
// name the user's own traffic, and a failed write leaves the old file whole. What an earlier export
// to it left when it was killed halfway goes first.
[[nodiscard]] std::expected<void, std::string> write_export_file(const std::filesystem::path& path,
                                                                 std::string_view bytes) {
  (void)core::fs::remove_orphaned_temp_files_of(path);
  // The error is turned into plain text because that is the error type this callback returns to
  // the export.
  if (auto written = core::fs::write_file_atomic(path, bytes); !written)
    return std::unexpected(written.error().to_string());
  return {};
}

[[nodiscard]] CommandResult export_log_lines(MonitorContext& m, CommandContext& ctx) {
  const auto lines = *ctx.args.strings("lines");
  // The export gets the dialog and the file writing as callbacks, so the choice of a path and the
  // way of writing stay on this side. The call lasts as long as the dialog is open.
  auto written = core::log_export::export_log_lines(
      lines, [&](const core::log_export::ExportSaveDialog& d) { return m.app.choose_export_path(d); },
      write_export_file);
  if (!written) return ipc::reply_error(written.error());
  // False is an ordinary answer and not an error; failures have already left through the branch
  // above.
  return ipc::reply_json(*written ? "true" : "false");
}

// Writes the rows in the order given, so sorting and cutting are up to the caller. The key is a
// domain, a node or a date, depending on the list, and an empty list becomes [].
void write_totals(core::json::Writer& w, const std::vector<std::pair<std::string, stats::ByteCount>>& rows) {
  w.begin_array();
  for (const auto& [key, bytes] : rows) {
    w.begin_object();
    w.key("key");
    w.string(key);
    w.key("up");
    w.unsigned_integer(bytes.up);
    w.key("down");
    w.unsigned_integer(bytes.down);
    w.end_object();
  }
  w.end_array();
}

// The room left is compared before adding, since the sum itself would wrap round: with `a` two
// below the maximum and `b` 5, 5 > 2 gives the maximum instead of 2.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The ten largest totals: larger up + down first, equal sums by the key's bytes.
std::vector<std::pair<std::string, stats::ByteCount>> top_traffic_totals(
    const std::map<std::string, stats::ByteCount>& totals) {
  // The map hands over its rows in key order, and the stable sort keeps that order among equal
  // sums. Totals a = 5 + 5, b = 9 + 1 and c = 20 + 0 come out as c, a, b; with a plain sort, a and
  // b could change places.
  std::vector<std::pair<std::string, stats::ByteCount>> rows(totals.begin(), totals.end());
  const auto sum = [](const stats::ByteCount& b) {
    // The sum may pass 64 bits; compared in 128.
    return static_cast<unsigned __int128>(b.up) + b.down;
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const auto& a, const auto& b) { return sum(a.second) > sum(b.second); });
  if (rows.size() > 10) rows.resize(10);
  return rows;
}

}  // namespace monitor_detail

std::string traffic_stats_report(const stats::TrafficStatsStore& store, std::optional<std::uint64_t> days,
                                 std::string_view today) {
  using namespace monitor_detail;
  // An absent number means 7 days, 0 becomes 1 and 500 becomes 90.
  const std::uint64_t n = std::clamp<std::uint64_t>(days.value_or(7), 1, 90);
  // The range includes today, hence the + 1: for 7 days ending on the 10th it starts at 10 - 7 +
  // 1, the 4th. Counting in day numbers carries it across month ends. If `today` cannot be parsed,
  // the start stays equal to it and the range shrinks to that one key.
  std::string first(today);
  if (const auto t = stats::parse_date_key(today))
    if (auto k = stats::format_date_key(*t - static_cast<std::int64_t>(n) + 1)) first = std::move(*k);
  std::map<std::string, stats::ByteCount> domains, nodes;
  std::vector<std::pair<std::string, stats::ByteCount>> daily;
  // Everything is added up into local containers during the read; sorting and JSON writing wait
  // until it is over.
  store.read_days([&](const stats::DayMap& all) {
    // Keys are compared as text, which relies on date keys sorting in date order. Days without a
    // record are skipped, so `daily` can hold fewer than `n` entries, and records dated after
    // today, as left by a clock that was set back, stay out.
    for (auto it = all.lower_bound(first); it != all.end() && it->first <= today; ++it) {
      // The day's sum is built from the domains alone. Adding the nodes as well would mix two
      // separate breakdowns into one figure.
      stats::ByteCount day;
      for (const auto& [name, bytes] : it->second.domains) {
        auto& total = domains[name];
        total.up = saturating_add(total.up, bytes.up);
        total.down = saturating_add(total.down, bytes.down);
        day.up = saturating_add(day.up, bytes.up);
        day.down = saturating_add(day.down, bytes.down);
      }
      for (const auto& [name, bytes] : it->second.nodes) {
        auto& total = nodes[name];
        total.up = saturating_add(total.up, bytes.up);
        total.down = saturating_add(total.down, bytes.down);
      }
      daily.emplace_back(it->first, day);
    }
  });
  core::json::Writer w(core::json::Layout::Compact);
  w.begin_object();
  w.key("domains");
  write_totals(w, top_traffic_totals(domains));
  w.key("nodes");
  write_totals(w, top_traffic_totals(nodes));
  w.key("daily");
  // Goes out in ascending date order and uncut: the limit of ten applies to domains and nodes,
  // while this list can reach 90 entries.
  write_totals(w, daily);
  w.end_object();
  return w.take();
}

ipc::CommandFamily monitor_commands(const ipc::Slot<MonitorContext>& state) {
  using namespace monitor_detail;
  // The first list describes the calls, the second ties each name to its function. The two are
  // matched by the spelling of the name, so a command added or renamed has to be changed in both,
  // and its arguments have to agree with what the function reads.
  return {{
              {"subscribe_traffic", Sy, {{"subscriber", S}}},
              {"unsubscribe_traffic", Sy, {{"subscriber", S}}},
              {"subscribe_connections", Sy, {{"subscriber", S}, {"includeProcesses", B, opt}}},
              {"unsubscribe_connections", Sy, {{"subscriber", S}}},
              {"subscribe_logs", Sy, {{"subscriber", S}}},
              {"unsubscribe_logs", Sy, {{"subscriber", S}}},
              {"clear_logs", Sy, {}},
              {"traffic_history", Sy, {}},
              {"traffic_stats", Sy, {{"days", U32, opt}}},
              {"traffic_stats_control", Sy, {}},
              {"traffic_stats_set_paused", Bl, {{"paused", B}}},
              {"traffic_stats_clear", Bl, {}},
              {"current_outbound", Bl, {}},
              {"close_connection", Bl, {{"id", S}}},
              {"logs_settings", Sy, {}},
              {"set_logs_save", Bl, {{"enabled", B}}},
              {"set_logs_retention", Bl, {{"days", U32}}},
              {"open_logs_dir", Bl, {}},
              {"redact_log_lines", Sy, {{"lines", AS}}},
              // The save panel stays open as long as the user likes: its wait holds a blocking worker,
              // never one of the asynchronous commands'.
              {"export_log_lines", Bl, {{"lines", AS}}},
          },
          {
              {"subscribe_traffic", bind(state, subscribe_traffic)},
              {"unsubscribe_traffic", bind(state, unsubscribe_traffic)},
              {"subscribe_connections", bind(state, subscribe_connections)},
              {"unsubscribe_connections", bind(state, unsubscribe_connections)},
              {"subscribe_logs", bind(state, subscribe_logs)},
              {"unsubscribe_logs", bind(state, unsubscribe_logs)},
              {"clear_logs", bind(state, clear_logs)},
              {"traffic_history", bind(state, traffic_history)},
              {"traffic_stats", bind(state, traffic_stats)},
              {"traffic_stats_control", bind(state, traffic_stats_control)},
              {"traffic_stats_set_paused", bind(state, traffic_stats_set_paused)},
              {"traffic_stats_clear", bind(state, traffic_stats_clear)},
              {"current_outbound", bind(state, current_outbound)},
              {"close_connection", bind(state, close_connection)},
              {"logs_settings", bind(state, logs_settings)},
              {"set_logs_save", bind(state, set_logs_save)},
              {"set_logs_retention", bind(state, set_logs_retention)},
              {"open_logs_dir", bind(state, open_logs_dir)},
              {"redact_log_lines", bind(state, redact_log_lines)},
              {"export_log_lines", bind(state, export_log_lines)},
          }};
}

}  // namespace velmoran::app::commands
