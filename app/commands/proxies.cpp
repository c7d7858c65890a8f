/*
 * Answers the page's commands on proxy groups, delay tests and site tests by calling the
 * controller link and writing what it returns as JSON. Each handler gets the link and the call's
 * context, and turns a failed result into an error reply where the call can fail. The family at
 * the end pairs each command's argument row with its handler. A node delay test runs over several
 * calls: begin answers an id, the probes name it as their task, and end closes it.
 */
#include <fmt/format.h>

#include "app/commands/families.h"
#include "app/commands/rows.h"
#include "app/commands/with_link.h"
#include "app/engine/link/link.h"
#include "app/language/message_language.h"
#include "app/network/site_tests.h"
#include "core/json/writer.h"

namespace velmoran::app::commands {

using namespace rows;
using ipc::CommandContext;
using ipc::CommandResult;

namespace {

[[nodiscard]] CommandResult proxies_snapshot(link::ControllerLink& link, CommandContext&) {
  auto table = link.selection().load_ordered_proxy_groups();
  if (!table) return ipc::reply_error(table.error());
  return ipc::reply_json(bridge::write_proxy_groups(*table));
}

// A changed choice answers the group's choice as the engine holds it now, so that the page updates
// that one group; when that read fails the change still stands and the answer is null.
template <class Error>
[[nodiscard]] CommandResult selection_reply(link::ControllerLink& link, const std::string& group,
                                            const std::expected<void, Error>& changed) {
  // The order matters: a failed change returns its error before the group is read, so an old
  // choice is not sent as if the change had worked.
  if (!changed) return ipc::reply_error(changed.error());
  auto selection = link.selection().group_selection_json(group);
  return selection ? ipc::reply_json(std::move(*selection)) : ipc::reply_null();
}

[[nodiscard]] CommandResult select_proxy(link::ControllerLink& link, CommandContext& ctx) {
  // The arguments are dereferenced unchecked, here and in the handlers below. This relies on their
  // rows declaring them without `opt` under these same names, so a row and its handler must change
  // together.
  const std::string group = *ctx.args.string("group"), name = *ctx.args.string("name");
  // A Selector's choice is the member put: its answer needs no second read of a large group.
  std::optional<bridge::GroupSelection> settled;
  // The callback can return only success or an error, so the choice leaves it through `settled`.
  const auto changed = link.selection().restart_tolerant_call([&]() -> Result<> {
    auto chosen = link.selection().select_member(group, name);
    if (!chosen) return fail(chosen.error());
    settled = std::move(*chosen);
    return {};
  });
  // With `settled` still empty after a success, the group is read back by selection_reply, which
  // also reports a failed change.
  if (changed && settled) return ipc::reply_json(bridge::write_group_selection(*settled));
  return selection_reply(link, group, changed);
}

[[nodiscard]] CommandResult reset_proxy_selection(link::ControllerLink& link, CommandContext& ctx) {
  const std::string group = *ctx.args.string("group");
  auto& selection = link.selection();
  // A reset names no member, so the resulting choice has to be read back from the group.
  return selection_reply(link, group,
                         selection.restart_tolerant_call([&] { return selection.reset_group_selection(group); }));
}

[[nodiscard]] CommandResult test_group_delay(link::ControllerLink& link, CommandContext& ctx) {
  // Without an endpoint the command ends here with that error, and no delay request is made.
  auto endpoint = link.require_endpoint();
  if (!endpoint) return ipc::reply_error(endpoint.error());
  auto delays = bridge::group_delay_request(*endpoint, *ctx.args.string("group"));
  if (!delays) return ipc::reply_error(delays.error());
  core::json::Writer w(core::json::Layout::Compact);
  w.begin_object();
  // One key per member with its delay as the value, such as {"A":120,"B":85}; an empty result
  // gives {}.
  for (const auto& [name, delay] : *delays) {
    w.key(name);
    w.unsigned_integer(delay);
  }
  w.end_object();
  return ipc::reply_json(w.take());
}

[[nodiscard]] CommandResult proxies_test_snapshot(link::ControllerLink& link, CommandContext&) {
  auto snapshot = link.delays().proxies_test_snapshot();
  if (!snapshot) return ipc::reply_error(snapshot.error());
  return ipc::reply_json(std::move(*snapshot));
}

[[nodiscard]] CommandResult begin_node_delay_test(link::ControllerLink& link, CommandContext& ctx) {
  // The row only asks for JSON; its shape is checked here, and a mismatch is reported as an
  // invalid `context` argument of this command.
  auto context = link::parse_node_delay_context(*ctx.args.json("context"));
  if (!context) return ipc::reply_error(ipc::invalid_args("context", ctx.command, context.error()));
  const auto opened = link.delays().begin_node_delay_test(*context, *ctx.args.integer("nodeCount"));
  // A test that was not opened is answered with null, not an error, so the caller must check for
  // null before using the id.
  if (!opened) return ipc::reply_null();
  core::json::Writer w(core::json::Layout::Compact);
  w.begin_object();
  w.key("id");
  w.string(opened->id);
  w.key("budgetMs");
  w.unsigned_integer(opened->budget_ms);
  w.end_object();
  return ipc::reply_json(w.take());
}

[[nodiscard]] CommandResult test_node_delay_structured(link::ControllerLink& link, CommandContext& ctx) {
  // There is no error branch here: whatever the probe returns is written into the result JSON.
  return ipc::reply_json(link::node_delay_result_json(
      link.delays().node_delay_probe(*ctx.args.string("taskId"), *ctx.args.string("node"))));
}

[[nodiscard]] CommandResult end_node_delay_test(link::ControllerLink& link, CommandContext& ctx) {
  link.delays().end_node_delay_test(*ctx.args.string("taskId"));
  return ipc::reply_null();
}

[[nodiscard]] CommandResult test_site(link::ControllerLink& link, CommandContext& ctx) {
  // The port is copied out of the store first, so the store's read is over before the site test
  // starts.
  const std::uint16_t port = link.store().read([](const core::Store& doc) { return doc.schema.engine.mixed_port; });
  const bool running =
      engine::core_manager_status(link.mediator().core_manager()).state == engine::CoreStatus::State::Running;
  // Any state other than Running is passed as false, and the test is still called; it decides what
  // that means for this site.
  auto result = network::run_site_test(*ctx.args.string("id"), port, running);
  if (!result) return ipc::reply_error(result.error());
  return ipc::reply_json(network::site_test_result_json(*result));
}

}  // namespace

// Engine controller link.
ipc::CommandFamily proxies_commands(const LinkSlot& link) {
  ipc::CommandFamily family{{
                                {"proxies_snapshot", Bl, {}},
                                {"select_proxy", Bl, {{"group", S}, {"name", S}}},
                                {"reset_proxy_selection", Bl, {{"group", S}}},
                                {"test_group_delay", Bl, {{"group", S}}},
                                {"proxies_test_snapshot", Bl, {}},
                                {"begin_node_delay_test", Sy, {{"context", J}, {"nodeCount", U64}}},
                                {"test_node_delay_structured", Bl, {{"taskId", S}, {"node", S}}},
                                {"end_node_delay_test", Sy, {{"taskId", S}}},
                                {"test_site", Bl, {{"id", S}}},
                            },
                            {}};
  // Each key must repeat its row's name exactly, since a misspelt key would add a separate entry
  // and leave the row without its handler. A new command needs both a row and a line here.
  family.handlers["proxies_snapshot"] = with_link(link, proxies_snapshot);
  family.handlers["select_proxy"] = with_link(link, select_proxy);
  family.handlers["reset_proxy_selection"] = with_link(link, reset_proxy_selection);
  family.handlers["test_group_delay"] = with_link(link, test_group_delay);
  family.handlers["proxies_test_snapshot"] = with_link(link, proxies_test_snapshot);
  family.handlers["begin_node_delay_test"] = with_link(link, begin_node_delay_test);
  family.handlers["test_node_delay_structured"] = with_link(link, test_node_delay_structured);
  family.handlers["end_node_delay_test"] = with_link(link, end_node_delay_test);
  family.handlers["test_site"] = with_link(link, test_site);
  return family;
}

}  // namespace velmoran::app::commands
