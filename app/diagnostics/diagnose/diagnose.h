#pragma once
// The diagnosis: seven checks in dependency order, from the engine process outwards to name
// resolution, each announced and then reported as a "diagnosis://progress" event, answered as a
// report of seven rows and the context the checks saw. Also the checks' helpers that other callers
// use: the controller version query and the TUN capture state's controller query.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/engine/bridge/controller.h"
#include "app/engine/status.h"
#include "app/language/result.h"
#include "app/network/sysproxy/controller.h"
#include "app/network/tun/status.h"
#include "app/platform/clock/clock.h"

namespace velmoran::app::diagnose {

// What the diagnosis asks of the rest of the application; the root's wiring answers it.
class DiagnoseHost {
 public:
  virtual ~DiagnoseHost() = default;
  struct EngineSettings {
    bool singbox = false;
    std::uint16_t mixed_port = 0;
    bool tun_enable = false;
  };
  // Read under the store lock.
  virtual EngineSettings engine_settings() = 0;
  virtual engine::CoreStatus engine_status() = 0;
  virtual std::optional<bridge::ControllerEndpoint> controller_endpoint() = 0;
  // The active configuration rendered as an engine start renders it (overrides on): the active
  // profile's id, or the render error's text. The store is copied under its lock and rendered
  // outside it, so that override scripts never run while the lock is held.
  [[nodiscard]] virtual Result<std::string> render_active() = 0;
  virtual sysproxy::SysproxyController& sysproxy() = 0;
  // "off", "inactive", "unknown" or "ready".
  virtual std::string tun_capture_state(bool tun_enable) = 0;
  // "diagnosis://progress" with its JSON payload, to every page; a failure is ignored.
  virtual void emit_progress(const std::string& payload_json) = 0;

  // For the DNS diagnosis: the configuration revision and the transition flag (atomic reads), the
  // store's DNS mode and active profile (under the store lock), the engine's process id and the
  // clocks.
  virtual std::uint64_t config_revision() = 0;
  virtual bool config_changing() = 0;
  struct DnsContext {
    bool singbox = false;
    bool custom_dns = false;
    std::optional<std::string> active_profile;
  };
  virtual DnsContext dns_context() = 0;
  virtual std::optional<std::uint32_t> engine_pid() = 0;
  virtual platform::Clock& clock() = 0;
};

struct DiagnosisRow {
  std::string id;
  bool ok = false;
  bool skipped = false;
  std::string detail;
  std::optional<std::string> fix;
  bool operator==(const DiagnosisRow&) const = default;
};
std::string json_write_diagnosis_row(const DiagnosisRow& row);

struct DiagnosisContext {
  std::optional<std::string> os_version;
  std::string engine;
  std::string core_state;
  std::optional<std::string> core_version;
  std::string proxy;
  std::string tun;
  std::uint16_t mixed_port = 0;
};

struct DiagnosisReport {
  std::vector<DiagnosisRow> rows;
  DiagnosisContext context;
};
std::string json_write_diagnosis_report(const DiagnosisReport& report);

inline constexpr const char* kCheckIds[] = {"core_running", "controller",      "config_renders", "listener",
                                            "sysproxy",     "proxied_traffic", "dns_direct"};

// The probe endpoint of the proxied check (a plain-http URL whose /generate_204 answers 204); its
// host is the name the DNS check resolves. Tests point it at a loopback server.
std::string diagnosis_probe_url();
void set_diagnosis_probe_url(std::string url);

// The system resolver for the DNS check: the first address's text, or the resolver's error text.
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
void set_host_resolver(HostResolver resolver);  // none: getaddrinfo
[[nodiscard]] Result<std::vector<std::string>> resolve_host(const std::string& host);

DiagnosisReport run_diagnose_checks(DiagnoseHost& host, const std::string& run_id);

// GET /version: the "version" text, "unknown" when the answer holds none; the request's error.
[[nodiscard]] Result<std::string> fetch_core_version(const bridge::ControllerEndpoint& endpoint);
// GET /configs: the TUN device ("utun" and digits) when the engine reports TUN enabled (the TUN
// subsystem's query).
using tun::fetch_controller_tun_config;

// The version text kept for the context: 1 to 40 digits, ".", "+" or "-" after the leading "v"s.
std::optional<std::string> context_core_version(std::string_view detail);
// ProductVersion of the system version property list as major.minor.patch; none when unknown.
std::optional<std::string> os_product_version(const std::string& plist_text);

}  // namespace velmoran::app::diagnose
