/*
 * Turns page commands into calls on the engine supervisor. Each handler first asks the slot for
 * the host and answers the slot's error if there is none. Status and mode are then read directly,
 * while work that may take long is passed to run_and_wait() and its outcome turned into a reply.
 * The handlers hold the slot by reference, so it must outlive the family.
 */
#include <nlohmann/json.hpp>

#include "app/commands/families.h"
#include "app/commands/rows.h"
#include "app/engine/control.h"
#include "app/engine/engine_commands.h"
#include "app/engine/mode.h"
#include "app/platform/tasks/run_and_wait.h"

namespace velmoran::app::commands {

using namespace rows;

namespace {

using Host = ipc::Slot<engine::CoreCommandHost>;

[[nodiscard]] ipc::CommandResult core_status(const Host& slot, ipc::CommandContext& ctx) {
  auto host = slot.require("state", ctx.command);
  if (!host) return ipc::reply_error(host.error());
  return ipc::reply_json(engine::core_status_reply(**host));
}

[[nodiscard]] ipc::CommandResult core_start(const Host& slot, ipc::CommandContext& ctx) {
  auto host = slot.require("state", ctx.command);
  if (!host) return ipc::reply_error(host.error());
  // The lambda copies the pointer, not the host, so the host must stay alive until the work ends.
  // The same holds for each run_and_wait() call below.
  auto r = platform::run_and_wait([h = *host] { return engine::core_start(*h); });
  // reply_error() is for plain texts; going around it keeps the error's fields readable for the
  // page.
  if (!r) return std::unexpected(r.error().to_json());  // the start error travels as its object
  return ipc::reply_null();
}

[[nodiscard]] ipc::CommandResult core_stop(const Host& slot, ipc::CommandContext& ctx) {
  auto host = slot.require("state", ctx.command);
  if (!host) return ipc::reply_error(host.error());
  auto r = platform::run_and_wait([h = *host] { return engine::core_stop(*h); });
  return ipc::reply_done(r);
}

[[nodiscard]] ipc::CommandResult core_restart(const Host& slot, ipc::CommandContext& ctx) {
  auto host = slot.require("state", ctx.command);
  if (!host) return ipc::reply_error(host.error());
  auto r = platform::run_and_wait([h = *host] { return engine::core_restart(*h); });
  return ipc::reply_done(r);
}

[[nodiscard]] ipc::CommandResult core_install(const Host& slot, ipc::CommandContext& ctx) {
  auto host = slot.require("state", ctx.command);
  if (!host) return ipc::reply_error(host.error());
  // Stays optional on its way down: an omitted engine reaches core_install() as no value, not as
  // an empty name.
  auto engine = ctx.args.string("engine");
  auto r = platform::run_and_wait([h = *host, engine] { return engine::core_install(*h, engine); });
  return r ? ipc::reply_json(r->to_json()) : ipc::reply_error(r.error());
}

[[nodiscard]] ipc::CommandResult core_mode(const Host& slot, ipc::CommandContext& ctx) {
  auto host = slot.require("state", ctx.command);
  if (!host) return ipc::reply_error(host.error());
  // Going through nlohmann::json quotes and escapes the value: a mode held as the text rule leaves
  // as "rule" with its quotes, which makes the reply valid JSON.
  return ipc::reply_json(nlohmann::json(engine::core_mode(**host)).dump());
}

// The commands whose one text argument goes to blocking work that answers nothing or an error text.
template <auto Work>
[[nodiscard]] ipc::CommandResult text_command(const Host& slot, ipc::CommandContext& ctx, const char* name) {
  auto host = slot.require("state", ctx.command);
  if (!host) return ipc::reply_error(host.error());
  // The rows using this template list their argument as required, so the empty text is only a
  // fallback. name must match the key in the row exactly; a misspelt one would quietly pass "" to
  // Work.
  auto arg = ctx.args.string(name).value_or("");
  auto r = platform::run_and_wait([h = *host, arg] { return Work(*h, arg); });
  return ipc::reply_done(r);
}

[[nodiscard]] ipc::CommandResult core_binary_info_for(const Host& slot, ipc::CommandContext& ctx) {
  auto host = slot.require("state", ctx.command);
  if (!host) return ipc::reply_error(host.error());
  auto arg = ctx.args.string("engine").value_or("");
  // There is no error branch here: whatever the lookup finds is described by the info object
  // itself, and the only refusal is a missing host.
  auto info = platform::run_and_wait([h = *host, arg] { return engine::core_binary_info_for(*h, arg); });
  return ipc::reply_json(info.to_json());
}

}  // namespace

// Engine supervisor. Every asynchronous body waits for the engine (a start, a stop, a download, a
// version probe): on a blocking worker, never one of the asynchronous commands'.
ipc::CommandFamily core_commands(const ipc::Slot<engine::CoreCommandHost>& host) {
  // Every name with a handler below must appear here with the same spelling, and each key must be
  // the one its body asks for, such as mode or engine.
  ipc::CommandFamily family{{
                                {"core_status", Sy, {}},
                                {"core_mode", Sy, {}},
                                {"set_core_mode", Bl, {{"mode", S}}},
                                {"core_start", Bl, {}},
                                {"core_stop", Bl, {}},
                                {"core_restart", Bl, {}},
                                {"engine_preflight", Bl, {{"engine", S}}},
                                {"set_engine", Bl, {{"engine", S}}},
                                {"core_install", Bl, {{"engine", S, opt}}},
                                {"core_binary_info_for", Bl, {{"engine", S}}},
                            },
                            {}};
  family.handlers["core_status"] = [&host](ipc::CommandContext& ctx) { return core_status(host, ctx); };
  family.handlers["core_start"] = [&host](ipc::CommandContext& ctx) { return core_start(host, ctx); };
  family.handlers["core_stop"] = [&host](ipc::CommandContext& ctx) { return core_stop(host, ctx); };
  family.handlers["core_restart"] = [&host](ipc::CommandContext& ctx) { return core_restart(host, ctx); };
  family.handlers["core_install"] = [&host](ipc::CommandContext& ctx) { return core_install(host, ctx); };
  family.handlers["core_mode"] = [&host](ipc::CommandContext& ctx) { return core_mode(host, ctx); };
  // The function to run is a template argument, so these three commands share one body and differ
  // only in that function and the key. A further command fits if it takes one text and returns a
  // result reply_done() accepts.
  family.handlers["set_core_mode"] = [&host](ipc::CommandContext& ctx) {
    return text_command<&engine::set_core_mode>(host, ctx, "mode");
  };
  family.handlers["engine_preflight"] = [&host](ipc::CommandContext& ctx) {
    return text_command<&engine::engine_preflight>(host, ctx, "engine");
  };
  family.handlers["set_engine"] = [&host](ipc::CommandContext& ctx) {
    return text_command<&engine::set_engine>(host, ctx, "engine");
  };
  family.handlers["core_binary_info_for"] = [&host](ipc::CommandContext& ctx) {
    return core_binary_info_for(host, ctx);
  };
  return family;
}

}  // namespace velmoran::app::commands
