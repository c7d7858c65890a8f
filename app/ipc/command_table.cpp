#include "app/ipc/command_table.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/message_language.h"
#include "app/notifications/commands.h"
#include "app/platform/tasks/task_pool.h"
#include "app/engine/manager.h"
#include "core/notices/notice_store.h"

namespace velmoran::app {

using nlohmann::json;

namespace {

constexpr auto S = ArgType::String;
constexpr auto B = ArgType::Boolean;
constexpr auto U16 = ArgType::U16;
constexpr auto U32 = ArgType::U32;
constexpr auto U64 = ArgType::U64;
constexpr auto N = ArgType::Number;
constexpr auto A = ArgType::Array;
constexpr auto AS = ArgType::StringArray;
constexpr auto O = ArgType::Object;
constexpr auto Sy = CommandKind::Sync;
constexpr auto As = CommandKind::Async;
constexpr bool opt = false;

const std::vector<CommandRow> kRows = {
    // Carried out by the table itself.
    {"core_status", Sy, {}},
    {"notification_ack_navigation", Sy, {}, true},
    {"notification_clear_completed", Sy, {}, true},
    {"notification_restore_completed", Sy, {}, true},
    // Notice center.
    {"notification_publish", Sy, {{"notice", O}}},
    {"notification_snapshot", Sy, {}, true},
    {"notification_dismiss", Sy, {{"id", S}}},
    {"notification_pause", Sy, {{"id", S}, {"paused", B}}, true},
    {"notification_mark_read", Sy, {{"id", S, opt}}},
    {"notification_resolve", Sy, {{"source", S}, {"code", S, opt}}},
    {"notification_resize", Sy, {{"height", N}}, true},
    {"notification_action", As, {{"action", S}, {"id", S, opt}}},
    // Profiles and subscriptions.
    {"list_profiles", Sy, {}},
    {"active_profile_id", Sy, {}},
    {"profile_statuses", Sy, {}},
    {"import_profile_url", As, {{"url", S}, {"name", S, opt}}},
    {"import_profile_content", As, {{"name", S}, {"content", S}}},
    {"import_profile_file", As, {{"path", S}}},
    {"inspect_profile_import", As, {{"content", S}}},
    {"update_profile", As, {{"id", S}}},
    {"set_profile_interval", As, {{"id", S}, {"intervalMin", U32}}},
    {"rename_profile", As, {{"id", S}, {"name", S}}},
    {"remove_profile", As, {{"id", S}}},
    {"set_active_profile", As, {{"id", S}}},
    // Config rendering and overrides.
    {"list_overrides", As, {}},
    {"create_override", As, {{"name", S}, {"kind", S}}},
    {"update_override", As, {{"id", S}, {"content", S, opt}, {"name", S, opt}}},
    {"remove_override", As, {{"id", S}}},
    {"set_override_enabled", As, {{"id", S}, {"enabled", B}}},
    {"toggle_override_binding", As, {{"profileId", S}, {"overrideId", S}, {"enabled", B}}},
    {"validate_overrides", As, {}},
    {"apply_overrides", As, {}},
    // Engine supervisor.
    {"core_mode", Sy, {}},
    {"set_core_mode", As, {{"mode", S}}},
    {"core_start", As, {}},
    {"core_stop", As, {}},
    {"core_restart", As, {}},
    {"engine_preflight", As, {{"engine", S}}},
    {"set_engine", As, {{"engine", S}}},
    {"core_install", As, {{"engine", S, opt}}},
    {"core_binary_info_for", As, {{"engine", S}}},
    // Engine controller link.
    {"proxies_snapshot", As, {}},
    {"select_proxy", As, {{"group", S}, {"name", S}}},
    {"reset_proxy_selection", As, {{"group", S}}},
    {"test_group_delay", As, {{"group", S}}},
    {"proxies_test_snapshot", As, {}},
    {"begin_node_delay_test", Sy, {{"context", O}, {"nodeCount", U64}}},
    {"test_node_delay_structured", As, {{"taskId", S}, {"node", S}}},
    {"end_node_delay_test", Sy, {{"taskId", S}}},
    {"test_site", As, {{"id", S}}},
    // System proxy and TUN.
    {"platform_capabilities", Sy, {}},
    {"sysproxy_status", Sy, {}},
    {"sysproxy_toggle", As, {}},
    {"set_proxy_bypass", As, {{"entries", AS}}},
    {"set_mixed_port", As, {{"port", U16}}},
    {"set_allow_lan", As, {{"enabled", B}}},
    {"lan_addresses", Sy, {}},
    {"tun_status", As, {}},
    {"set_tun", As, {{"enable", B}}},
    {"set_linux_wireguard_coexist", As, {{"enabled", B}}},
    {"coexist_detect", As, {}},
    {"diagnosis_enable_sysproxy", As, {}},
    {"diagnosis_disable_sysproxy", As, {}},
    // Routing rules and custom groups.
    {"rule_sets_get", As, {}},
    {"rule_set_save", As, {{"draft", O}}},
    {"rule_set_update", As, {{"id", S}}},
    {"rule_set_change", As, {{"id", S}, {"action", S}}},
    {"user_rules_get", As, {}},
    {"user_rules_set", As, {{"expected", A}, {"rules", A}}},
    {"process_rules_get", As, {}},
    {"process_rule_set", As, {{"id", S, opt}, {"process", S}, {"target", S}}},
    {"process_rule_remove", As, {{"id", S}}},
    {"custom_groups_get", As, {}},
    {"custom_groups_set", As, {{"expected", A}, {"groups", A}, {"sourceContext", S}}},
    {"preview_custom_group", As, {{"draft", O}, {"sourceContext", S}}},
    // Traffic, connection and log monitor.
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
    {"traffic_stats_set_paused", As, {{"paused", B}}},
    {"traffic_stats_clear", As, {}},
    {"current_outbound", As, {}},
    {"close_connection", As, {{"id", S}}},
    {"logs_settings", Sy, {}},
    {"set_logs_save", As, {{"enabled", B}}},
    {"set_logs_retention", As, {{"days", U32}}},
    {"open_logs_dir", As, {}},
    {"redact_log_lines", Sy, {{"lines", AS}}},
    {"export_log_lines", As, {{"lines", AS}}},
    // Network guard and diagnosis.
    {"run_diagnosis", As, {{"runId", S}}},
    {"open_diagnosis_guide", As, {{"url", S}}},
    {"diagnose_dns", As, {{"domain", S}, {"recordType", S}}},
    {"sysproxy_fault_evidence", As, {}},
    {"diag_log", As, {{"line", S}}},
    // Settings, updates and activity reporting.
    {"get_ui_settings", Sy, {}},
    {"set_theme", As, {{"theme", S}}},
    {"set_lang", As, {{"lang", S}}},
    {"set_lightweight_close", As, {{"enabled", B}}},
    {"set_deep_link_import_confirm", As, {{"enabled", B}}},
    {"get_engine_config", As, {}},
    {"set_flag_emoji", As, {{"enabled", B}}},
    {"set_unified_delay", As, {{"enabled", B}}},
    {"get_dns_settings", Sy, {}},
    {"set_dns_settings", As, {{"settings", O}}},
    {"autostart_status", As, {}},
    {"autostart_set", As, {{"enable", B}}},
    {"update_state_get", Sy, {}},
    {"update_settings_get", Sy, {}},
    {"set_update_auto_check", As, {{"enabled", B}}},
    {"set_update_auto_download", As, {{"enabled", B}}},
    {"update_check_now", As, {}},
    {"update_start_download", Sy, {}},
    {"update_install", As, {}},
    {"get_activity_reporting", Sy, {}},
    {"set_activity_reporting", As, {{"enabled", B}}},
    {"open_feedback_page", As, {}},
    // Backup and restore.
    {"export_config_package", As, {}},
    {"preview_config_package", As, {}},
    {"cancel_config_package", Sy, {{"id", S}}},
    {"import_config_package", As, {{"id", S}}},
    {"config_snapshots", As, {}},
    {"restore_config_snapshot", As, {{"id", S}}},
};

// How a JSON value is named in argument errors.
std::string describe_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

const char* expected_name(ArgType t) {
  switch (t) {
    case ArgType::String: return "a string";
    case ArgType::Boolean: return "a boolean";
    case ArgType::U16: return "u16";
    case ArgType::U32: return "u32";
    case ArgType::U64: return "u64";
    case ArgType::Number: return "f64";
    case ArgType::Array: return "a sequence";
    case ArgType::StringArray: return "a sequence";
    case ArgType::Object: return "a map";
  }
  return "a value";
}

std::uint64_t max_of(ArgType t) {
  return t == ArgType::U16 ? 0xFFFFULL : t == ArgType::U32 ? 0xFFFFFFFFULL : ~0ULL;
}

// The value of one argument, or the reason it cannot be read.
std::expected<CommandArgs::Value, std::string> read_value(const json& v, ArgType t) {
  auto wrong = [&] { return std::unexpected(fmt::format("invalid type: {}, expected {}", describe_value(v), expected_name(t))); };
  switch (t) {
    case ArgType::String:
      if (!v.is_string()) return wrong();
      return v.get<std::string>();
    case ArgType::Boolean:
      if (!v.is_boolean()) return wrong();
      return v.get<bool>();
    case ArgType::U16:
    case ArgType::U32:
    case ArgType::U64: {
      if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > max_of(t)) return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_value(v), expected_name(t)));
        return n;
      }
      if (v.is_number_integer()) {
        return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_value(v), expected_name(t)));
      }
      if (v.is_number_float()) {
        const double d = v.get<double>();
        // A whole number written with a fraction part is still a whole number.
        if (std::isfinite(d) && d == std::floor(d) && d >= 0 && d <= static_cast<double>(max_of(t)) &&
            d < 18446744073709551616.0)
          return static_cast<std::uint64_t>(d);
        if (std::isfinite(d) && d == std::floor(d))
          return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_value(v), expected_name(t)));
      }
      return wrong();
    }
    case ArgType::Number:
      if (!v.is_number()) return wrong();
      return v.get<double>();
    case ArgType::Array:
    case ArgType::Object:
      if (t == ArgType::Array ? !v.is_array() : !v.is_object()) return wrong();
      return std::vector<std::string>{v.dump()};
    case ArgType::StringArray: {
      if (!v.is_array()) return wrong();
      std::vector<std::string> out;
      for (const auto& e : v) {
        if (!e.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", describe_value(e)));
        out.push_back(e.get<std::string>());
      }
      return out;
    }
  }
  return wrong();
}

std::string invalid_args(const std::string& key, const std::string& command, const std::string& reason) {
  return invalid_args_text(key, command, reason);
}

std::expected<CommandArgs, std::string> resolve_args(const CommandRow& row, const platform::IpcCall& call) {
  CommandArgs out;
  json payload;
  if (call.json_payload) payload = json::parse(*call.json_payload, nullptr, false);
  for (const auto& spec : row.args) {
    if (!call.json_payload) {
      return std::unexpected(invalid_args(
          spec.key, row.name,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", row.name, spec.key)));
    }
    const json* v = nullptr;
    if (payload.is_object()) {
      auto it = payload.find(spec.key);
      if (it != payload.end()) v = &*it;
    }
    if (!v || (v->is_null() && !spec.required)) {
      if (spec.required)
        return std::unexpected(invalid_args(spec.key, row.name,
                                            fmt::format("command {} missing required key {}", row.name, spec.key)));
      continue;
    }
    auto value = read_value(*v, spec.type);
    if (!value) return std::unexpected(invalid_args(spec.key, row.name, value.error()));
    // Array and object arguments keep their JSON text, which the reader above wrapped in a list.
    if (spec.type == ArgType::Array || spec.type == ArgType::Object)
      out.set(std::string(spec.key) + "\x1fjson", std::get<std::vector<std::string>>(*value).front());
    else
      out.set(spec.key, std::move(*value));
  }
  return out;
}

std::string not_available_text(const std::string& command) {
  return localized(fmt::format("命令 {} 暂不可用", command), fmt::format("Command {} is not available yet", command));
}

// ---- The commands the table carries out itself ----

CommandResult core_status(CommandContext& ctx) {
  auto state = ctx.state();
  if (!state) return reply_error(state.error());
  auto manager = (*state)->current_core_manager();
  engine::CoreStatus status;
  {
    std::lock_guard lock(manager->mu);
    status = manager->status;
  }
  return reply_json(status.to_json());
}

CommandResult notification_ack_navigation(CommandContext& ctx) {
  auto window = ctx.window();
  if (!window) return reply_error(window.error());
  auto service = ctx.service();
  if (!service) return reply_error(service.error());
  if (*window == "main") {
    std::lock_guard lock((*service)->mu);
    core::notices::acknowledge_navigation(**service);
  }
  return reply_null();
}

// The two notice-history commands answer their count; from any window but "main" they change
// nothing and answer 0.
CommandResult notice_history_command(CommandContext& ctx, std::size_t (*op)(core::notices::Notifications&)) {
  auto window = ctx.window();
  if (!window) return reply_error(window.error());
  auto service = ctx.service();
  if (!service) return reply_error(service.error());
  if (*window != "main") return reply_json("0");
  std::lock_guard lock((*service)->mu);
  return reply_json(std::to_string(op(**service)));
}

CommandResult notification_clear_completed(CommandContext& ctx) {
  return notice_history_command(ctx, core::notices::clear_completed_notices);
}

CommandResult notification_restore_completed(CommandContext& ctx) {
  return notice_history_command(ctx, core::notices::restore_completed_notices);
}

}  // namespace

// ---- CommandArgs ----

template <class T>
std::optional<T> CommandArgs::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (auto* v = std::get_if<T>(&it->second)) return *v;
  return std::nullopt;
}

std::optional<std::string> CommandArgs::string(const std::string& key) const { return get<std::string>(key); }
std::optional<bool> CommandArgs::boolean(const std::string& key) const { return get<bool>(key); }
std::optional<std::uint64_t> CommandArgs::integer(const std::string& key) const { return get<std::uint64_t>(key); }
std::optional<double> CommandArgs::number(const std::string& key) const { return get<double>(key); }
std::optional<std::vector<std::string>> CommandArgs::strings(const std::string& key) const {
  return get<std::vector<std::string>>(key);
}
std::optional<std::string> CommandArgs::json(const std::string& key) const { return string(key + "\x1fjson"); }

CommandResult reply_json(std::string text) { return text; }
CommandResult reply_null() { return std::string("null"); }
CommandResult reply_error(const std::string& text) { return std::unexpected(nlohmann::json(text).dump()); }

std::string invalid_args_text(const std::string& key, const std::string& command, const std::string& reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// ---- CommandContext ----

std::expected<AppState*, std::string> CommandContext::state() const {
  if (AppState* s = app_state_lookup(app)) return s;
  return std::unexpected(fmt::format("managed state `state` is not registered yet (command `{}`)", command));
}

std::expected<core::notices::Notifications*, std::string> CommandContext::service() const {
  if (auto* n = app.state<core::notices::Notifications>()) return n;
  return std::unexpected(fmt::format("managed state `service` is not registered yet (command `{}`)", command));
}

std::expected<std::string, std::string> CommandContext::window() const {
  if (window_label) return *window_label;
  return std::unexpected("current webview is not a WebviewWindow");
}

// ---- CommandTable ----

bool command_allowed_from(const std::string& label, std::string_view command) {
  if (label != "notifications") return true;
  // The notifications window shows notices; it has no business with anything else.
  return command.starts_with("notification_") || command == "get_ui_settings" || command == "diag_log";
}

CommandTable::CommandTable(platform::Clock& clock) : clock_(clock) {
  handlers_["core_status"] = std::make_shared<CommandHandler>(core_status);
  handlers_["notification_ack_navigation"] = std::make_shared<CommandHandler>(notification_ack_navigation);
  handlers_["notification_clear_completed"] = std::make_shared<CommandHandler>(notification_clear_completed);
  handlers_["notification_restore_completed"] = std::make_shared<CommandHandler>(notification_restore_completed);
  notifications::bind_notification_commands(*this);
}

const std::vector<CommandRow>& CommandTable::rows() { return kRows; }

const CommandRow* CommandTable::find(std::string_view name) {
  for (const auto& row : kRows)
    if (name == row.name) return &row;
  return nullptr;
}

bool CommandTable::bind(const std::string& name, CommandHandler handler) {
  if (!find(name)) return false;
  handlers_[name] = std::make_shared<CommandHandler>(std::move(handler));
  return true;
}

std::vector<std::string> CommandTable::unbound() const {
  std::vector<std::string> out;
  for (const auto& row : kRows)
    if (!handlers_.count(row.name)) out.push_back(row.name);
  return out;
}

void CommandTable::run(platform::Shell& app, const CommandRow& row, platform::IpcCall& call) {
  auto answer = [&](CommandResult r) {
    if (call.reply) call.reply(platform::IpcReply{r.has_value(), r.has_value() ? *r : r.error()});
  };
  auto args = resolve_args(row, call);
  if (!args) return answer(reply_error(args.error()));
  auto it = handlers_.find(row.name);
  if (it == handlers_.end()) return answer(reply_error(not_available_text(row.name)));
  CommandContext ctx{app, row.name, call.window_label, std::move(*args), clock_};
  answer((*it->second)(ctx));
}

bool CommandTable::dispatch(platform::Shell& app, platform::IpcCall& call) {
  const CommandRow* row = find(call.command);
  if (!row) return false;
  if (!call.from_packaged_page) {
    if (call.reply) call.reply({false, json("IPC calls are accepted only from the application's own pages").dump()});
    return true;
  }
  if (call.window_label && !command_allowed_from(*call.window_label, call.command)) {
    if (call.reply)
      call.reply({false, json(fmt::format("Command {} is not allowed from the window {}", call.command,
                                          *call.window_label))
                             .dump()});
    return true;
  }
  if (row->kind == CommandKind::Sync) {
    run(app, *row, call);
    return true;
  }
  auto moved = std::make_shared<platform::IpcCall>(std::move(call));
  platform::async_pool().post([this, &app, row, moved] { run(app, *row, *moved); });
  return true;
}

}  // namespace velmoran::app
