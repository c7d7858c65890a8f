/*
 * Answers the settings commands about the engine: a trial check, the switch of the stored choice,
 * and the location of an executable. The check and the switch accept the same two names and share
 * one usability test, so a refusal carries the same message from either. The switch tests inside
 * its configuration change, and its log line, menu refresh and event follow only a successful
 * change.
 */
#include "app/engine/engine_commands.h"

#include <fmt/format.h>

#include "app/data/decision_log.h"
#include "app/engine/texts.h"
#include "app/ipc/events.h"
#include "app/language/message_language.h"
#include "core/render/dns_settings.h"
#include "core/render/render.h"

namespace velmoran::app::engine {

namespace {

// Exact, case-sensitive match: "singbox" passes, while "sing-box" is refused here.
[[nodiscard]] Result<core::EngineKind> parse_engine(const std::string& engine) {
  if (engine == "mihomo") return core::EngineKind::Mihomo;
  if (engine == "singbox") return core::EngineKind::Singbox;
  return fail(texts::unknown_engine(engine));
}

// Component-wise: `path` lies under `dir`.
bool lies_under(const fs::path& path, const fs::path& dir) {
  // Compares names only, without resolving links or "..". With dir /data, /data/binaries/mihomo
  // matches, but /database/mihomo does not, because "database" differs from "data" as a whole
  // component.
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

}  // namespace

std::optional<core::Message> check_engine_usable(const core::StoreSchema& store, core::EngineKind engine,
                                                 bool apply_overrides, ConfigRenderer& renderer) {
  if (auto refused = core::render::validate_dns_settings(store.dns, engine)) return *refused;
  // Without an active profile there is nothing to render, so the DNS check alone decides.
  if (!store.active_profile) return std::nullopt;
  // The engine is set on a copy, so the caller's document keeps its own choice.
  core::StoreSchema copy = core::clone_store_schema(store);
  copy.engine.engine = engine;
  auto rendered = renderer.render(copy, apply_overrides);
  if (!rendered) return core::render::render_error_message(rendered.error());
  return std::nullopt;
}

[[nodiscard]] Result<> engine_preflight(CoreCommandHost& host, const std::string& engine) {
  auto kind = parse_engine(engine);
  if (!kind) return fail(kind.error());
  if (auto refused = check_engine_usable(host.changes().store().snapshot()->schema, *kind,
                                         !host.changes().phase().safe_mode(), host.renderer()))
    return fail(*refused);
  return {};
}

[[nodiscard]] Result<> set_engine(CoreCommandHost& host, const std::string& engine) {
  auto kind = parse_engine(engine);
  if (!kind) return fail(kind.error());
  // The executable is spelled "sing-box", unlike the "singbox" of the command.
  const std::string display = *kind == core::EngineKind::Singbox ? "sing-box" : "mihomo";
  // Tested before the change begins, so a missing executable leaves the stored choice untouched.
  if (!installed_engine(host.data_dir(), display, *host.supervisor_env().clock))
    return fail(texts::not_installed_download_first(display));
  // The usability check renders, so it runs on the working copy and never under the store lock.
  auto changed = host.changes().run(state::ConfigChange(
      [&](core::StoreSchema& doc) -> Result<> {
        doc.engine.engine = *kind;
        return {};
      },
      [&](core::StoreSchema& doc) -> Result<> {
        if (auto refused = check_engine_usable(doc, *kind, !host.changes().phase().safe_mode(), host.renderer()))
          return fail(*refused);
        return {};
      }));
  if (!changed) return changed;
  append_core_decision_log(
      host.data_dir() / "runtime",
      fmt::format("set_engine: -> {} status={}", engine, core_manager_status(current_manager(host)).debug_text()));
  host.refresh_status_menu();
  // The payload is a JSON string, quotes included; no escaping is needed because only the two
  // accepted names get this far.
  host.emit(ipc::events::kEngineChanged, fmt::format("\"{}\"", engine));
  return {};
}

CoreBinaryInfo core_binary_info_for(CoreCommandHost& host, const std::string& engine) {
  const std::string name = core_executable_name(engine);
  const fs::path data_dir = host.data_dir();
  auto found = installed_engine(data_dir, name, *host.supervisor_env().clock);
  if (!found) return CoreBinaryInfo{"", "missing", ""};
  // An executable outside the data directory, such as one named by the environment, is reported as
  // "builtin".
  return CoreBinaryInfo{found->path.string(), lies_under(found->path, data_dir) ? "data" : "builtin",
                        std::move(found->version)};
}

}  // namespace velmoran::app::engine
