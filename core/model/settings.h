#pragma once
// The settings records of the store: engine, UI, log files and the application's own updates.
// Every field has a default, so an older or hand-edited store that lacks a key still reads.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.h"

namespace velmoran::core {

enum class EngineKind { Mihomo, Singbox };

struct EngineConfig {
  EngineKind engine = EngineKind::Mihomo;
  // A record made whole gets "stable"; a stored record without the key reads empty text.
  std::string channel = "stable";
  std::uint16_t mixed_port = 7897;
  bool allow_lan = false;
  bool flag_emoji = true;
  bool unified_delay = true;
  bool tun_enable = false;
  bool linux_wireguard_coexist = false;
  std::vector<std::string> proxy_bypass;
  bool operator==(const EngineConfig&) const = default;
};

struct UiSettings {
  std::string theme = "system";
  std::string lang = "en";
  bool lightweight_close = false;
  bool deep_link_import_confirm = true;
  bool operator==(const UiSettings&) const = default;
};

struct LogSettings {
  bool save_enabled = true;
  std::uint32_t retention_days = 7;
  bool operator==(const LogSettings&) const = default;
};

// The retention periods of the daily log files a user may choose, in days.
inline constexpr std::uint32_t kLogRetentionChoices[] = {1, 3, 5, 7, 15, 30};
// A stored period brought into the allowed set: the smallest choice not below it, at most 30. A
// hand-edited or imported 0 would otherwise delete today's live file.
constexpr std::uint32_t clamp_log_retention_days(std::uint32_t days) {
  for (const std::uint32_t choice : kLogRetentionChoices)
    if (days <= choice) return choice;
  return 30;
}

struct UpdateSettings {
  bool auto_check = true;
  bool auto_download = false;
  bool operator==(const UpdateSettings&) const = default;
};

std::string_view json_name(EngineKind kind);

const json::Record<EngineConfig>& engine_config_record();
const json::Record<UiSettings>& ui_settings_record();
const json::Record<LogSettings>& log_settings_record();
const json::Record<UpdateSettings>& update_settings_record();

json::JsonResult<EngineConfig> deserialize_engine_config(json::Reader& r);
json::JsonResult<UiSettings> deserialize_ui_settings(json::Reader& r);
json::JsonResult<LogSettings> deserialize_log_settings(json::Reader& r);
json::JsonResult<UpdateSettings> deserialize_update_settings(json::Reader& r);

// The entries "ui", "logs" and "update": key and object, into the object the writer is writing.
void json_write_ui_section(json::Writer& w, const UiSettings& ui);
void json_write_logs_section(json::Writer& w, const LogSettings& logs);
void json_write_update_section(json::Writer& w, const UpdateSettings& update);
// One whole EngineConfig object as the next element of the array the writer is writing.
void json_write_engine_fields(json::Writer& w, const EngineConfig& engine);
// The entry "engine" holding the engine's JSON name, into the object the writer is writing.
void json_write_engine_kind_field(json::Writer& w, EngineKind kind);

}  // namespace velmoran::core

namespace velmoran::core::json {
template <>
struct CodecTraits<EngineKind> {
  static Codec<EngineKind> make();
};
template <>
struct CodecTraits<EngineConfig> {
  static Codec<EngineConfig> make();
};
template <>
struct CodecTraits<UiSettings> {
  static Codec<UiSettings> make();
};
template <>
struct CodecTraits<LogSettings> {
  static Codec<LogSettings> make();
};
template <>
struct CodecTraits<UpdateSettings> {
  static Codec<UpdateSettings> make();
};
}  // namespace velmoran::core::json
