/*
 * Gives the settings records their JSON form, with a fallback for every key so that even an empty
 * object reads. Each record is built once on first use and serves both its codec and its reader.
 * Most of the fallbacks repeat the member initialisers in the header, and the two places have to
 * be changed together or a fresh record and a stored one lacking the key will differ. The UI, log
 * and update records are written as keyed sections, the engine record as a bare object.
 */
#include "core/model/settings.h"

namespace velmoran::core {

// Anything but Mihomo yields "singbox". The pairs in the EngineKind codec below repeat both names
// and must follow a change made here.
std::string_view json_name(EngineKind kind) { return kind == EngineKind::Mihomo ? "mihomo" : "singbox"; }

// The fallbacks work key by key: {"mixed_port":8000} reads as port 8000 with Mihomo, flag_emoji
// and unified_delay on, and the LAN, TUN and WireGuard switches off. A fallback covers a missing
// key, not a present value of the wrong type.
const json::Record<EngineConfig>& engine_config_record() {
  static const auto r = json::Record<EngineConfig>("EngineConfig")
                            .defaulted("engine", &EngineConfig::engine, EngineKind::Mihomo)
                            // A stored record without a channel reads it empty; only a record
                            // made whole gets "stable".
                            .defaulted("channel", &EngineConfig::channel, std::string())
                            .defaulted("mixed_port", &EngineConfig::mixed_port, 7897)
                            .defaulted("allow_lan", &EngineConfig::allow_lan, false)
                            .defaulted("flag_emoji", &EngineConfig::flag_emoji, true)
                            .defaulted("unified_delay", &EngineConfig::unified_delay, true)
                            .defaulted("tun_enable", &EngineConfig::tun_enable, false)
                            .defaulted("linux_wireguard_coexist", &EngineConfig::linux_wireguard_coexist, false)
                            .defaulted("proxy_bypass", &EngineConfig::proxy_bypass, {});
  return r;
}

// theme and lang are plain text, so this record does not limit them to known values; whoever uses
// them has to cope with others.
const json::Record<UiSettings>& ui_settings_record() {
  static const auto r = json::Record<UiSettings>("UiSettings")
                            .defaulted("theme", &UiSettings::theme, "system")
                            .defaulted("lang", &UiSettings::lang, "en")
                            .defaulted("lightweight_close", &UiSettings::lightweight_close, false)
                            .defaulted("deep_link_import_confirm", &UiSettings::deep_link_import_confirm, true);
  return r;
}

// The number of days is taken as stored, without limiting it to the allowed choices. That is the
// work of clamp_log_retention_days, which turns 0 into 1, 10 into 15 and 45 into 30, so a value
// read here should pass through it before files are deleted by it.
const json::Record<LogSettings>& log_settings_record() {
  static const auto r = json::Record<LogSettings>("LogSettings")
                            .defaulted("save_enabled", &LogSettings::save_enabled, true)
                            .defaulted("retention_days", &LogSettings::retention_days, 7);
  return r;
}

// With both keys missing, checking is on and downloading stays off.
const json::Record<UpdateSettings>& update_settings_record() {
  static const auto r = json::Record<UpdateSettings>("UpdateSettings")
                            .defaulted("auto_check", &UpdateSettings::auto_check, true)
                            .defaulted("auto_download", &UpdateSettings::auto_download, false);
  return r;
}

// These four readers expect the object itself at the reader's position, with any key already
// consumed. They return either a complete record or the error.
json::JsonResult<EngineConfig> deserialize_engine_config(json::Reader& r) { return json::read_value<EngineConfig>(r); }
json::JsonResult<UiSettings> deserialize_ui_settings(json::Reader& r) { return json::read_value<UiSettings>(r); }
json::JsonResult<LogSettings> deserialize_log_settings(json::Reader& r) { return json::read_value<LogSettings>(r); }
json::JsonResult<UpdateSettings> deserialize_update_settings(json::Reader& r) {
  return json::read_value<UpdateSettings>(r);
}

// The three section writers put a key first, so the writer must be inside an object. Their keys
// are part of the store's layout.
void json_write_ui_section(json::Writer& w, const UiSettings& ui) { json::write_entry(w, "ui", ui); }
void json_write_logs_section(json::Writer& w, const LogSettings& logs) { json::write_entry(w, "logs", logs); }
void json_write_update_section(json::Writer& w, const UpdateSettings& update) {
  json::write_entry(w, "update", update);
}

// Goes straight to the record instead of write_entry, so no key is written. Inside an object this
// would leave a value without a name.
void json_write_engine_fields(json::Writer& w, const EngineConfig& engine) { engine_config_record().write(w, engine); }

// Writes a key, so unlike the function above it belongs inside an object, and it emits the name of
// the kind alone, not the configuration.
void json_write_engine_kind_field(json::Writer& w, EngineKind kind) { json::write_entry(w, "engine", kind); }

}  // namespace velmoran::core

namespace velmoran::core::json {
Codec<EngineKind> CodecTraits<EngineKind>::make() {
  return enum_codec<EngineKind>({{EngineKind::Mihomo, "mihomo"}, {EngineKind::Singbox, "singbox"}},
                                EnumForm::ExpectValue);
}
Codec<EngineConfig> CodecTraits<EngineConfig>::make() { return engine_config_record().codec(); }
Codec<UiSettings> CodecTraits<UiSettings>::make() { return ui_settings_record().codec(); }
Codec<LogSettings> CodecTraits<LogSettings>::make() { return log_settings_record().codec(); }
Codec<UpdateSettings> CodecTraits<UpdateSettings>::make() { return update_settings_record().codec(); }
}  // namespace velmoran::core::json
