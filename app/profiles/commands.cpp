#include "app/profiles/commands.h"

#include <exception>
#include <memory>

#include "app/platform/tasks/run_and_wait.h"
#include "app/profiles/edits.h"
#include "app/profiles/import.h"
#include "app/profiles/inspection.h"
#include "app/profiles/removal.h"
#include "app/profiles/texts.h"
#include "core/store/store_schema.h"

namespace velmoran::app::profiles {

namespace {

using ipc::ArgType;
using ipc::CommandContext;
using ipc::CommandResult;
using ipc::reply_done;
using ipc::reply_error;
using ipc::reply_json;
using ipc::reply_null;
using Handler = CommandResult (*)(Context&, CommandContext&);

// The body of an asynchronous command runs on a blocking worker; the task that waits for it
// answers. A body that fails with an exception answers `failure` with what it said.
template <class Body>
[[nodiscard]] CommandResult on_blocking_worker(Body body, const std::function<core::Message(const char*)>& failure) {
  try {
    return platform::run_and_wait(std::move(body));
  } catch (const std::exception& e) {
    return reply_error(failure(e.what()));
  } catch (...) {
    return reply_error(failure("unknown error"));
  }
}

core::Message task_failure(const char* what) { return texts::task_failed(what); }
core::Message inspection_failure(const char*) { return texts::inspection_failed(); }

[[nodiscard]] CommandResult profile_reply(const Result<core::Profile>& r) {
  return r ? reply_json(core::json_write_profile(*r)) : reply_error(r.error());
}

[[nodiscard]] CommandResult list_profiles(Context& ctx, CommandContext&) { return reply_json(list_profiles_json(ctx)); }
[[nodiscard]] CommandResult active_profile_id(Context& ctx, CommandContext&) {
  return reply_json(active_profile_id_json(ctx));
}
[[nodiscard]] CommandResult profile_statuses(Context& ctx, CommandContext&) {
  return reply_json(profile_statuses_json(ctx));
}

[[nodiscard]] CommandResult import_url(Context& ctx, CommandContext& call) {
  const std::string url = *call.args.string("url");
  const std::optional<std::string> name = call.args.string("name");
  return on_blocking_worker(
      [&ctx, url, name] {
        auto r = import_profile_from_url(ctx, url, name);
        if (r) ctx.events.refresh_status_menu();
        return profile_reply(r);
      },
      task_failure);
}

[[nodiscard]] CommandResult import_content(Context& ctx, CommandContext& call) {
  const std::string name = *call.args.string("name");
  const std::string content = *call.args.string("content");
  return on_blocking_worker(
      [&ctx, name, content] {
        auto r = import_profile_from_content(ctx, name, content);
        if (r) ctx.events.refresh_status_menu();
        return profile_reply(r);
      },
      task_failure);
}

[[nodiscard]] CommandResult import_file(Context& ctx, CommandContext& call) {
  const std::string path = *call.args.string("path");
  return on_blocking_worker(
      [&ctx, path] {
        auto r = import_profile_file(ctx, path);
        if (r) ctx.events.refresh_status_menu();
        return profile_reply(r);
      },
      task_failure);
}

[[nodiscard]] CommandResult inspect(Context& ctx, CommandContext& call) {
  const std::string content = *call.args.string("content");
  // The inspection works on a copy, so that it holds no lock while it reads the text.
  auto copy = std::shared_ptr<const core::Store>(ctx.store.snapshot());
  return on_blocking_worker([copy, content] { return reply_json(inspect_profile_import(copy->schema, content)); },
                            inspection_failure);
}

// The answer of a check that a newer one overtook. A token of the protocol, never shown: the import
// card matches it and drops the answer, since the newer check's own answer follows.
constexpr const char* kSupersededCheck = "superseded";

// The full check of the import card. Each call supersedes the ones before it: a check still waiting
// for a worker when a newer one arrives (the user typed again) answers that without rendering.
[[nodiscard]] CommandResult check_import(Context& ctx, CommandContext& call) {
  const std::string content = *call.args.string("content");
  const std::uint64_t ticket = ctx.import_checks.begin();
  return on_blocking_worker(
      [&ctx, content, ticket] {
        if (ctx.import_checks.superseded(ticket)) return reply_error(kSupersededCheck);
        return reply_done(check_import_content(ctx, content));
      },
      inspection_failure);
}

[[nodiscard]] CommandResult update(Context& ctx, CommandContext& call) {
  const std::string id = *call.args.string("id");
  return on_blocking_worker([&ctx, id] { return profile_reply(update_profile(ctx, id)); }, task_failure);
}

[[nodiscard]] CommandResult interval(Context& ctx, CommandContext& call) {
  const std::string id = *call.args.string("id");
  const auto minutes = static_cast<std::uint32_t>(*call.args.integer("intervalMin"));
  return on_blocking_worker([&ctx, id, minutes] { return reply_done(set_profile_interval(ctx, id, minutes)); },
                            task_failure);
}

[[nodiscard]] CommandResult rename(Context& ctx, CommandContext& call) {
  const std::string id = *call.args.string("id");
  const std::string name = *call.args.string("name");
  return on_blocking_worker([&ctx, id, name] { return reply_done(rename_profile(ctx, id, name)); }, task_failure);
}

[[nodiscard]] CommandResult remove(Context& ctx, CommandContext& call) {
  const std::string id = *call.args.string("id");
  return on_blocking_worker([&ctx, id] { return reply_done(remove_profile(ctx, id)); }, task_failure);
}

[[nodiscard]] CommandResult activate(Context& ctx, CommandContext& call) {
  const std::string id = *call.args.string("id");
  return on_blocking_worker([&ctx, id] { return reply_done(switch_active_profile(ctx, id)); }, task_failure);
}

}  // namespace

ipc::CommandFamily profile_commands(const ipc::Slot<Context>& state) {
  constexpr auto S = ArgType::String;
  constexpr auto U32 = ArgType::U32;
  constexpr auto Sy = ipc::CommandKind::Sync;
  // The bodies download, render and restart the engine: on a blocking worker, never one of the
  // asynchronous commands'. The import card's check is asynchronous so that a newer check
  // supersedes one still waiting for its worker.
  constexpr auto As = ipc::CommandKind::Async;
  constexpr auto Bl = ipc::CommandKind::Blocking;
  constexpr bool opt = false;
  ipc::CommandFamily family{{
                                {"list_profiles", Sy, {}},
                                {"active_profile_id", Sy, {}},
                                {"profile_statuses", Sy, {}},
                                {"import_profile_url", Bl, {{"url", S}, {"name", S, opt}}},
                                {"import_profile_content", Bl, {{"name", S}, {"content", S}}},
                                {"import_profile_file", Bl, {{"path", S}}},
                                {"inspect_profile_import", Bl, {{"content", S}}},
                                {"check_profile_import", As, {{"content", S}}},
                                {"update_profile", Bl, {{"id", S}}},
                                {"set_profile_interval", Bl, {{"id", S}, {"intervalMin", U32}}},
                                {"rename_profile", Bl, {{"id", S}, {"name", S}}},
                                {"remove_profile", Bl, {{"id", S}}},
                                {"set_active_profile", Bl, {{"id", S}}},
                            },
                            {}};
  auto bind = [&](const char* name, Handler handler) {
    family.handlers[name] = [&state, handler](CommandContext& call) -> CommandResult {
      auto ctx = state.require("state", call.command);
      if (!ctx) return reply_error(ctx.error());
      return handler(**ctx, call);
    };
  };
  bind("list_profiles", list_profiles);
  bind("active_profile_id", active_profile_id);
  bind("profile_statuses", profile_statuses);
  bind("import_profile_url", import_url);
  bind("import_profile_content", import_content);
  bind("import_profile_file", import_file);
  bind("inspect_profile_import", inspect);
  bind("check_profile_import", check_import);
  bind("update_profile", update);
  bind("set_profile_interval", interval);
  bind("rename_profile", rename);
  bind("remove_profile", remove);
  bind("set_active_profile", activate);
  return family;
}

}  // namespace velmoran::app::profiles
