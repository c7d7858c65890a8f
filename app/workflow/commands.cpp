/*
 * Turns the backup and restore requests of the pages into calls on the workflow functions, and
 * their results into JSON replies. backup_commands declares the commands with their arguments and
 * binds a handler to each name; a bound handler fetches the context from the slot before it runs.
 * A preview replies with an id, which the page hands back to import or cancel. A dialog closed
 * without a choice is an ordinary answer, not an error.
 */
#include "app/workflow/commands.h"

#include <memory>

#include "app/workflow/package.h"
#include "app/workflow/snapshots.h"
#include "core/config_package/package.h"

namespace velmoran::app::workflow {
namespace {

namespace pkg = core::package;
using ipc::CommandContext;
using ipc::CommandResult;
using ipc::reply_error;
using ipc::reply_json;
using ipc::reply_null;
using Handler = CommandResult (*)(Context&, CommandContext&);

// The package commands run on a blocking worker as a whole: their native dialog stays open for as
// long as the user takes, and their file work waits on the disk. A body that throws answers
// `failure_key`.
template <class Body>
[[nodiscard]] CommandResult answer_or(Body body, std::string_view failure_key) {
  // Expected failures come back from the body as error replies and pass through unchanged; the
  // catch is for what is thrown, whose own text is not shown to the page.
  try {
    return body();
  } catch (...) {
    return reply_error(std::string(failure_key));
  }
}

[[nodiscard]] CommandResult export_package(Context& ctx, CommandContext&) {
  // What the export would refuse is told before the save dialog asks where to put it; the store is
  // checked again when the file is written, as it may change while the dialog is open.
  if (auto refused = answer_or(
          [&ctx]() -> CommandResult {
            // Built just to learn whether it can be: the text is dropped here, and
            // write_config_package makes it anew.
            auto text = config_package_text(ctx);
            return text ? reply_null() : reply_error(text.error());
          },
          pkg::kErrorWrite);
      !refused)
    return refused;
  auto target = ctx.app.choose_package_target(std::string(pkg::kDefaultFileName));
  if (!target) return reply_json("false");
  return answer_or(
      [&ctx, path = *target]() -> CommandResult {
        auto written = write_config_package(ctx, path);
        return written ? reply_json("true") : reply_error(written.error());
      },
      pkg::kErrorWrite);
}

[[nodiscard]] CommandResult preview_package(Context& ctx, CommandContext&) {
  auto chosen = ctx.app.choose_package_file();
  // Leaves an earlier preview pending, since the slot is replaced by read_config_package alone.
  if (!chosen) return reply_null();
  return answer_or(
      [&ctx, path = *chosen]() -> CommandResult {
        auto preview = read_config_package(ctx, path);
        return preview ? reply_json(pkg::package_preview_json(*preview)) : reply_error(preview.error());
      },
      pkg::kErrorRead);
}

[[nodiscard]] CommandResult cancel_package(Context& ctx, CommandContext& call) {
  // The dereference needs the string `id` that backup_commands declares for this command. The
  // reply is null whether or not that id was pending.
  cancel_config_package(ctx, *call.args.string("id"));
  return reply_null();
}

[[nodiscard]] CommandResult import_package(Context& ctx, CommandContext& call) {
  const std::string id = *call.args.string("id");
  return answer_or([&ctx, id]() -> CommandResult { return ipc::reply_done(commit_config_package(ctx, id)); },
                   pkg::kErrorCommit);
}

[[nodiscard]] CommandResult list_snapshots(Context& ctx, CommandContext&) {
  auto entries = config_snapshots(ctx);
  return entries ? reply_json(config_snapshots_json(*entries)) : reply_error(entries.error());
}

[[nodiscard]] CommandResult restore_snapshot(Context& ctx, CommandContext& call) {
  return ipc::reply_done(restore_config_snapshot(ctx, *call.args.string("id")));
}

}  // namespace

ipc::CommandFamily backup_commands(const ipc::Slot<Context>& state) {
  using ipc::ArgType;
  using ipc::CommandKind;
  constexpr auto S = ArgType::String;
  // Blocking marks the commands that may wait for a dialog, the disk or a lock. The cancel can be
  // Sync because it takes no lock but the preview slot's own short one.
  ipc::CommandFamily family{{
                                {"export_config_package", CommandKind::Blocking, {}},
                                {"preview_config_package", CommandKind::Blocking, {}},
                                {"cancel_config_package", CommandKind::Sync, {{"id", S}}},
                                {"import_config_package", CommandKind::Blocking, {{"id", S}}},
                                {"config_snapshots", CommandKind::Blocking, {}},
                                {"restore_config_snapshot", CommandKind::Blocking, {{"id", S}}},
                            },
                            {}};
  // The handler keeps `state` by reference, so the slot must outlive the family. The context is
  // looked up at each call, not while binding.
  auto bind = [&](const char* name, Handler handler) {
    family.handlers[name] = [&state, handler](CommandContext& call) -> CommandResult {
      auto ctx = state.require("state", call.command);
      if (!ctx) return reply_error(ctx.error());
      return handler(**ctx, call);
    };
  };
  bind("export_config_package", export_package);
  bind("preview_config_package", preview_package);
  bind("cancel_config_package", cancel_package);
  bind("import_config_package", import_package);
  bind("config_snapshots", list_snapshots);
  bind("restore_config_snapshot", restore_snapshot);
  return family;
}

}  // namespace velmoran::app::workflow
