#include <future>

#include "app/commands/families.h"
#include "app/commands/rows.h"
#include "app/engine/control.h"
#include "app/platform/tasks/task_pool.h"

namespace velmoran::app::commands {

using namespace rows;

namespace {

using Host = ipc::Slot<engine::CoreCommandHost>;

// Runs blocking work on a blocking worker and waits for its answer.
template <class F>
auto on_blocking_worker(F work) -> decltype(work()) {
  auto done = std::make_shared<std::promise<decltype(work())>>();
  auto answer = done->get_future();
  platform::blocking_pool().post([done, work = std::move(work)]() mutable { done->set_value(work()); });
  return answer.get();
}

ipc::CommandResult core_status(const Host& slot, ipc::CommandContext& ctx) {
  auto host = slot.require("state", ctx.command);
  if (!host) return ipc::reply_error(host.error());
  return ipc::reply_json(engine::core_status(**host).to_json());
}

ipc::CommandResult core_start(const Host& slot, ipc::CommandContext& ctx) {
  auto host = slot.require("state", ctx.command);
  if (!host) return ipc::reply_error(host.error());
  auto r = on_blocking_worker([h = *host] { return engine::core_start(*h); });
  if (!r) return std::unexpected(r.error().to_json());  // the start error travels as its object
  return ipc::reply_null();
}

ipc::CommandResult core_stop(const Host& slot, ipc::CommandContext& ctx) {
  auto host = slot.require("state", ctx.command);
  if (!host) return ipc::reply_error(host.error());
  auto r = on_blocking_worker([h = *host] { return engine::core_stop(*h); });
  return r ? ipc::reply_null() : ipc::reply_error(r.error());
}

ipc::CommandResult core_restart(const Host& slot, ipc::CommandContext& ctx) {
  auto host = slot.require("state", ctx.command);
  if (!host) return ipc::reply_error(host.error());
  auto r = on_blocking_worker([h = *host] { return engine::core_restart(*h); });
  return r ? ipc::reply_null() : ipc::reply_error(r.error());
}

ipc::CommandResult core_install(const Host& slot, ipc::CommandContext& ctx) {
  auto host = slot.require("state", ctx.command);
  if (!host) return ipc::reply_error(host.error());
  auto engine = ctx.args.string("engine");
  auto r = on_blocking_worker([h = *host, engine] { return engine::core_install(*h, engine); });
  return r ? ipc::reply_json(r->to_json()) : ipc::reply_error(r.error());
}

}  // namespace

// Engine supervisor.
ipc::CommandFamily core_commands(const ipc::Slot<engine::CoreCommandHost>& host) {
  ipc::CommandFamily family{{
                                {"core_status", Sy, {}},
                                {"core_mode", Sy, {}},
                                {"set_core_mode", As, {{"mode", S}}},
                                {"core_start", As, {}},
                                {"core_stop", As, {}},
                                {"core_restart", As, {}},
                                {"engine_preflight", As, {{"engine", S}}},
                                {"set_engine", As, {{"engine", S}}},
                                {"core_install", As, {{"engine", S, opt}}},
                                {"core_binary_info_for", As, {{"engine", S}}},
                            },
                            {}};
  family.handlers["core_status"] = [&host](ipc::CommandContext& ctx) { return core_status(host, ctx); };
  family.handlers["core_start"] = [&host](ipc::CommandContext& ctx) { return core_start(host, ctx); };
  family.handlers["core_stop"] = [&host](ipc::CommandContext& ctx) { return core_stop(host, ctx); };
  family.handlers["core_restart"] = [&host](ipc::CommandContext& ctx) { return core_restart(host, ctx); };
  family.handlers["core_install"] = [&host](ipc::CommandContext& ctx) { return core_install(host, ctx); };
  return family;
}

}  // namespace velmoran::app::commands
