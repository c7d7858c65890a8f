/*
 * Keeps the record of what the engine was configured with, and reads or edits the few settings
 * that record needs in the configuration text itself. The text is JSON for sing-box and YAML for
 * the other engine, so each text function branches on the engine kind first. Records are immutable
 * snapshots swapped into the status cell under its lock; a change builds a new snapshot and leaves
 * the old one to its readers. A mode change goes through the snapshot first, then config.yaml,
 * then the descriptor.
 */
#include "app/engine/running_config.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/engine/digest.h"
#include "app/engine/manager.h"
#include "app/engine/manager_internal.h"
#include "app/engine/switch.h"
#include "app/platform/log/log.h"
#include "core/fs/file_ops.h"
#include "core/text/utf8.h"
#include "core/yaml/yaml.h"

namespace velmoran::app::engine {

// Takes only `mu_`, not the lock behind `hold()`, so the mode stays readable while another thread
// holds a long mode change or start.
std::string RoutingModeCell::mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void RoutingModeCell::set(std::string mode) {
  std::lock_guard lock(mu_);
  mode_ = std::move(mode);
}

RoutingModeCell& process_routing_mode() {
  static RoutingModeCell cell;
  return cell;
}

std::string profile_revision(std::string_view content) { return sha256_hex(content); }

// The temporary from `hold_cell` lives until the end of the full expression, so the status lock
// covers the whole read.
std::optional<RunningConfig> running_config(CoreManager& manager) { return running_config_locked(*hold_cell(manager)); }

std::string running_config_json(const RunningConfig& value) {
  nlohmann::ordered_json j;
  j["engine"] = std::string(core::json_name(value.engine));
  // `dump()` throws on invalid UTF-8, so the id is made well formed first.
  j["profile_id"] = value.profile_id ? nlohmann::ordered_json(core::text::to_well_formed_utf8(*value.profile_id))
                                     : nlohmann::ordered_json(nullptr);
  j["profile_revision"] =
      value.profile_revision.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(value.profile_revision);
  j["mode"] = value.mode;
  j["mixed_port"] = value.mixed_port;
  j["controller_port"] =
      value.controller_port ? nlohmann::ordered_json(*value.controller_port) : nlohmann::ordered_json(nullptr);
  j["tun"] = value.tun;
  return j.dump();
}

void record_running_config(CoreManager& manager, std::optional<std::string> text, RunningConfig value) {
  // The endpoint is the status cell's: the value keeps no copy that could fall behind it.
  value.controller_port.reset();
  value.secret.reset();
  // Built before the lock is taken. Every call publishes a new pointer, even for equal content:
  // `spawn_core` compares pointers to notice that the configuration changed while it was writing
  // the file.
  auto snapshot = std::make_shared<const RunningSnapshot>(RunningSnapshot{std::move(text), std::move(value)});
  RunningSnapshotPtr replaced;  // released after the lock
  replaced = std::exchange(hold_cell(manager)->running, std::move(snapshot));
}

std::optional<std::string> reported_routing_mode(std::string_view mode) {
  std::string lower(mode);
  // The lambda takes `unsigned char` because `std::tolower` is undefined for negative values.
  // "Global" becomes "global"; "script" matches nothing and gives none.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "rule" || lower == "global" || lower == "direct") return lower;
  return std::nullopt;
}

std::optional<std::string> set_config_mode(std::string_view text, core::EngineKind engine, std::string_view mode) {
  if (engine == core::EngineKind::Singbox) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto experimental = doc.find("experimental");
    // Without a clash API section there is no mode to replace: the text comes back unchanged,
    // which callers see as success, not as unreadable.
    if (experimental == doc.end() || !experimental->is_object()) return std::string(text);
    auto api = experimental->find("clash_api");
    if (api == experimental->end() || !api->is_object()) return std::string(text);
    std::string name(mode);
    // Only the first letter is raised: "rule" is written as "Rule". `reported_routing_mode` lowers
    // it again.
    if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    (*api)["default_mode"] = name;
    return doc.dump(2);
  }
  auto doc = core::yaml::read(text);
  if (!doc || !doc->untagged().is_mapping()) return std::nullopt;
  doc->untagged().set("mode", core::yaml::Value(std::string(mode)));
  auto written = core::yaml::write(*doc);
  if (!written) return std::nullopt;
  return std::move(*written);
}

std::optional<std::uint16_t> configured_mixed_port(std::string_view text, core::EngineKind engine) {
  auto valid = [](std::int64_t port) -> std::optional<std::uint16_t> {
    // Checked before narrowing: 70000 would otherwise wrap to 4464.
    if (port < 1 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
  };
  if (engine == core::EngineKind::Singbox) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    // A failed parse yields a discarded value, which is not an object, so it ends here too.
    if (!doc.is_object() || !doc.contains("inbounds") || !doc["inbounds"].is_array()) return std::nullopt;
    for (const auto& in : doc["inbounds"]) {
      if (!in.is_object() || in.value("type", "") != "mixed") continue;
      auto port = in.find("listen_port");
      // The first mixed inbound with an integer port decides, even when out of range: ports 0 then
      // 7890 give none. One without an integer port is passed over.
      if (port != in.end() && port->is_number_integer()) return valid(port->get<std::int64_t>());
    }
    return std::nullopt;
  }
  auto doc = core::yaml::read(text);
  if (!doc || !doc->untagged().is_mapping()) return std::nullopt;
  const core::yaml::Value* port = doc->untagged().find("mixed-port");
  if (!port) return std::nullopt;
  auto n = port->untagged().as_int();
  return n ? valid(*n) : std::nullopt;
}

std::optional<bool> configured_tun(std::string_view text, core::EngineKind engine) {
  if (engine == core::EngineKind::Singbox) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    // Readable text without inbounds means TUN is off; none is kept for text that cannot be read.
    if (!doc.contains("inbounds") || !doc["inbounds"].is_array()) return false;
    for (const auto& in : doc["inbounds"])
      if (in.is_object() && in.value("type", "") == "tun") return true;
    return false;
  }
  auto doc = core::yaml::read(text);
  if (!doc || !doc->untagged().is_mapping()) return std::nullopt;
  const core::yaml::Value* tun = doc->untagged().find("tun");
  if (!tun || !tun->untagged().is_mapping()) return false;
  const core::yaml::Value* enable = tun->untagged().find("enable");
  return enable && enable->untagged().as_bool().value_or(false);
}

void record_running_mode(CoreManager& manager, const std::string& mode) {
  // The rewrite of a large configuration takes its time: it runs on the snapshot, outside the
  // status lock, which the window's reads of the status and the mode take.
  bool rewritten = false;
  const auto published = manager.update_running([&](const RunningSnapshot& now) {
    RunningSnapshot next{std::nullopt, now.value};
    next.value.mode = mode;
    // Cleared on entry, so if the callback runs again the flag describes the latest run only.
    rewritten = false;
    if (now.text) {
      if (manager.env.rewrite_begins) manager.env.rewrite_begins();
      next.text = set_config_mode(*now.text, now.value.engine, mode);
      rewritten = next.text.has_value();
      if (!rewritten) {
        platform::log::warn("routing mode: the running configuration could not be rewritten");
        // The old text is kept because `config_to_write` refuses a snapshot without one, and a
        // restart would then fail. The value still takes the new mode.
        next.text = now.text;
      }
    }
    return std::optional(std::move(next));
  });
  if (!published || !rewritten) return;
  // The file and the descriptor follow, so that an engine adopted after a light quit is known to run
  // this text.
  if (core_run_state(manager)) {
    if (auto w = core::fs::write_file_atomic(manager.runtime_dir / "config.yaml", *published->text); !w)
      platform::log::warn("routing mode: config.yaml not rewritten: {}", w.error().to_string());
  }
  // Also reached when the write failed or no engine runs.
  persist_core_descriptor(manager);
}

}  // namespace velmoran::app::engine
