/*
 * Declares the takeover commands of the web UI and connects their names to the actions. A table of
 * rows gives each command its kind and argument types, and handlers are then added under the same
 * names. A bound handler looks up the takeover context at each call, runs the action and turns its
 * outcome into a reply, so the table can be built before the context is filled.
 */
#include "app/network/sysproxy/commands.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "app/platform/tasks/run_and_wait.h"
#include "core/sysproxy/status.h"

namespace velmoran::app::sysproxy {

namespace {

using ipc::CommandContext;
using ipc::CommandResult;

using ipc::reply_done;

}  // namespace

ipc::CommandFamily takeover_commands(const ipc::Slot<TakeoverContext>& slot) {
  using ipc::ArgType;
  constexpr auto Sy = ipc::CommandKind::Sync;
  // Every body here waits for the system's tools, the engine or an administrator dialog: on a
  // blocking worker, never one of the asynchronous commands'.
  constexpr auto Bl = ipc::CommandKind::Blocking;
  // Rows and handlers meet by name only, so a command renamed here has to be renamed in its
  // handler too.
  ipc::CommandFamily family{{
                                {"platform_capabilities", Sy, {}},
                                {"sysproxy_status", Sy, {}},
                                {"sysproxy_toggle", Bl, {}},
                                {"set_proxy_bypass", Bl, {{"entries", ArgType::StringArray}}},
                                {"set_mixed_port", Bl, {{"port", ArgType::U16}}},
                                {"set_allow_lan", Bl, {{"enabled", ArgType::Boolean}}},
                                {"lan_addresses", Sy, {}},
                                {"tun_status", Bl, {}},
                                {"set_tun", Bl, {{"enable", ArgType::Boolean}}},
                                {"set_linux_wireguard_coexist", Bl, {{"enabled", ArgType::Boolean}}},
                                {"coexist_detect", Bl, {}},
                                {"diagnosis_enable_sysproxy", Bl, {}},
                                {"diagnosis_disable_sysproxy", Bl, {}},
                            },
                            {}};
  using Handler = std::function<CommandResult(TakeoverContext&, CommandContext&)>;
  auto bind = [&](const char* name, Handler handler) {
    // The slot is captured by reference and must outlive the returned family; the handler is
    // copied. An empty slot gives an error reply, and the handler does not run.
    family.handlers[name] = [&slot, handler](CommandContext& ctx) -> CommandResult {
      auto context = slot.require("state", ctx.command);
      if (!context) return ipc::reply_error(context.error());
      return handler(**context, ctx);
    };
  };
  // The takeover features this platform offers: all of them, always.
  family.handlers["platform_capabilities"] = [](CommandContext&) {
    return ipc::reply_json(R"({"system_proxy":true,"tun":true,"app_update":true})");
  };
  // Reads the port cell under its own short lock and not under takeover_lock, so the answer does
  // not wait for a takeover change in progress. That is why the row can be synchronous.
  bind("sysproxy_status", [](TakeoverContext& t, CommandContext&) {
    const auto status = t.sysproxy.status();
    return ipc::reply_json(core::sysproxy::sysproxy_status_payload(status.port, status.enabled));
  });
  // The task may refer to the context by reference because this handler waits for its result
  // before it returns.
  bind("sysproxy_toggle", [](TakeoverContext& t, CommandContext&) {
    return reply_done(platform::run_and_wait_expected([&t] { return sysproxy_toggle_command(t); }));
  });
  bind("diagnosis_enable_sysproxy", [](TakeoverContext& t, CommandContext&) {
    return reply_done(platform::run_and_wait_expected([&t] { return diagnosis_enable_sysproxy(t); }));
  });
  bind("diagnosis_disable_sysproxy", [](TakeoverContext& t, CommandContext&) {
    return reply_done(platform::run_and_wait_expected([&t] { return diagnosis_disable_sysproxy(t); }));
  });
  bind("set_proxy_bypass", [](TakeoverContext& t, CommandContext& ctx) {
    // Without a value the action gets an empty list, the same request as clearing all entries.
    const auto entries = ctx.args.strings("entries").value_or(std::vector<std::string>{});
    auto saved = platform::run_and_wait_expected([&t, entries] { return set_proxy_bypass(t, entries); });
    if (!saved) return ipc::reply_error(saved.error());
    // Replies with the list as normalized and not as sent, so the page can show what is stored: "
    // Corp.example " comes back as "Corp.example".
    return ipc::reply_json(nlohmann::json(*saved).dump());
  });
  return family;
}

}  // namespace velmoran::app::sysproxy
