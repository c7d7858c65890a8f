/*
 * Fills the command family with handlers that share one wrapper: it takes the TunContext from the
 * slot, then passes context and call to the command's own lambda. Apart from lan_addresses, which
 * calls straight through, the handlers do their work inside run_and_wait_expected and turn its
 * Result into a reply. set_allow_lan and set_mixed_port share change_listener_settings, while
 * tun_status and coexist_detect gather engine, settings and proxy state and answer with JSON.
 */
#include "app/network/tun/commands.h"

#include <sys/stat.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "app/engine/manager.h"
#include "app/language/message_language.h"
#include "app/network/tun/coexist.h"
#include "app/network/tun/status.h"
#include "app/network/tun/texts.h"
#include "app/platform/tasks/run_and_wait.h"

namespace velmoran::app::tun {

namespace {

using engine::CoreStatus;
using ipc::CommandContext;
using ipc::CommandResult;

using ipc::reply_done;

// Folds each way of having no device into none: an engine that is not Running, no controller
// endpoint, a failed request, or a controller that reports no usable TUN device. The caller cannot
// tell these apart.
std::optional<std::string> own_tun_device(TunContext& ctx) {
  auto manager = engine::current_manager(ctx.engine);
  if (engine::core_manager_status(manager).state != CoreStatus::State::Running) return std::nullopt;
  auto endpoint = engine::controller_endpoint_snapshot(manager);
  if (!endpoint) return std::nullopt;
  auto device = fetch_controller_tun_config(*endpoint);
  if (!device) return std::nullopt;
  return *device;
}

}  // namespace

[[nodiscard]] Result<> change_listener_settings(TunContext& ctx,
                                                const std::function<void(core::EngineConfig&)>& change) {
  // The transaction takes the operation lock, refuses while the application prepares to exit, and
  // sends the status events and rebuilds the status menu after the change, whatever its outcome.
  return ctx.app.change_engine_settings(change);
}

void bind_tun_commands(ipc::CommandFamily& family, const ipc::Slot<TunContext>& slot) {
  using Handler = std::function<CommandResult(TunContext&, CommandContext&)>;
  auto bind = [&](const char* name, Handler handler) {
    // The slot is captured by reference, so it must outlive the family's handlers; handler is
    // copied because bind's parameter is gone once bind returns.
    family.handlers[name] = [&slot, handler](CommandContext& ctx) -> CommandResult {
      // Looked up on each call rather than at binding, so a slot without a context gives that call
      // an error reply and leaves the binding in place.
      auto context = slot.require("state", ctx.command);
      if (!context) return ipc::reply_error(context.error());
      return handler(**context, ctx);
    };
  };
  bind("set_tun", [](TunContext& t, CommandContext& ctx) {
    // A missing argument reads as false, which asks for TUN off.
    const bool enable = ctx.args.boolean("enable").value_or(false);
    return reply_done(platform::run_and_wait_expected([&t, enable] { return set_tun_command(t, enable); }));
  });
  bind("tun_status", [](TunContext& t, CommandContext&) {
    auto body = platform::run_and_wait_expected([&t]() -> Result<std::string> {
      const auto settings = t.app.engine_settings();
      // Readiness is asked for the engine chosen in the settings, which need not be the one now
      // running.
      const bool ready = tun_copy_ready(t.engine.data_dir(), settings.singbox ? "sing-box" : "mihomo");
      const bool core_running =
          engine::core_manager_status(engine::current_manager(t.engine)).state == CoreStatus::State::Running;
      nlohmann::ordered_json out{{"enabled", settings.tun_enable}, {"ready", ready}, {"core_running", core_running}};
      return out.dump();
    });
    if (!body) return ipc::reply_error(body.error());
    return ipc::reply_json(*body);
  });
  bind("lan_addresses", [](TunContext&, CommandContext&) {
    auto addresses = lan_addresses();
    if (!addresses) return ipc::reply_error(addresses.error());
    return ipc::reply_json(lan_addresses_json(*addresses));
  });
  bind("set_linux_wireguard_coexist", [](TunContext& t, CommandContext&) {
    return reply_done(platform::run_and_wait_expected([&t]() -> Result<> {
      // One message serves both the notice and the reply; the command refuses without touching any
      // setting.
      const core::Message message = texts::wireguard_unsupported();
      t.notices.publish_result("linux-wireguard-coexist", "linux.wireguardCoexist", localized(message));
      return fail(message);
    }));
  });
  bind("coexist_detect", [](TunContext& t, CommandContext&) {
    auto body = platform::run_and_wait_expected([&t]() -> Result<std::string> {
      CoexistState s;
      s.engine_running =
          engine::core_manager_status(engine::current_manager(t.engine)).state == CoreStatus::State::Running;
      // own_tun_device reads the state again, so an engine that stops in between yields none
      // rather than an error.
      if (s.engine_running) s.own_device = own_tun_device(t);
      const auto settings = t.app.engine_settings();
      s.tun_enable = settings.tun_enable;
      s.mixed_port = settings.mixed_port;
      s.sysproxy_enabled = t.sysproxy.enabled_port().has_value();
      struct stat st{};
      // Any stat failure, not just a missing file, reads as no journal here.
      s.journal_exists = ::stat(t.sysproxy.journal_path().c_str(), &st) == 0;
      return findings_json(detect_coexistence(s, *t.engine.supervisor_env().clock));
    });
    if (!body) return ipc::reply_error(body.error());
    return ipc::reply_json(*body);
  });
  bind("set_allow_lan", [](TunContext& t, CommandContext& ctx) {
    const bool enabled = ctx.args.boolean("enabled").value_or(false);
    return reply_done(platform::run_and_wait_expected([&t, enabled] {
      return change_listener_settings(t, [enabled](core::EngineConfig& e) { e.allow_lan = enabled; });
    }));
  });
  bind("set_mixed_port", [](TunContext& t, CommandContext& ctx) {
    const auto port = static_cast<std::uint16_t>(ctx.args.integer("port").value_or(0));
    return reply_done(platform::run_and_wait_expected([&t, port]() -> Result<> {
      // An absent port has become 0 by now and is refused here with the others below 1024, before
      // any setting is touched.
      if (port < 1024) return fail(texts::port_too_low());
      auto r = change_listener_settings(t, [port](core::EngineConfig& e) { e.mixed_port = port; });
      // Once more after the lock: the system proxy's final port.
      if (r) sysproxy::emit_sysproxy_status(t.events, t.sysproxy.status());
      // The status goes out only on success, but the caller gets the transaction's result either
      // way.
      return r;
    }));
  });
}

}  // namespace velmoran::app::tun
