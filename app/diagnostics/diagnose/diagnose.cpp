/*
 * Runs a fixed series of health checks on the proxy engine and its surroundings and gathers them
 * into one report. run_diagnose_checks drives it: a Recorder announces each check, emits its
 * finished row as a progress event and keeps it for the report. Earlier results steer later ones,
 * since the listener and traffic checks need a running engine and the controller row supplies the
 * core version. The probe address and the resolver are process-wide settings under one mutex, read
 * by copying them out.
 */
#include "app/diagnostics/diagnose/diagnose.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/diagnostics/diagnose/texts.h"
#include "app/engine/http.h"
#include "app/engine/processes.h"
#include "app/language/message_language.h"
#include "app/network/sysproxy/inspection.h"
#include "app/platform/net/loopback.h"
#include "core/notices/redaction.h"

namespace velmoran::app::diagnose {

namespace {

using nlohmann::ordered_json;
using State = engine::CoreStatus::State;

// Guards both the probe address and the resolver below.
std::mutex g_probe_mu;
std::string g_probe_url = "http://connectivitycheck.gstatic.com/generate_204";
HostResolver g_resolver;

// The host of a plain "scheme://host[:port]/..." URL.
std::string url_host(const std::string& url) {
  auto start = url.find("://");
  // A text without "://" is read from its start, so a bare host works too.
  start = start == std::string::npos ? 0 : start + 3;
  auto end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // A bracketed IPv6 host contains colons itself, so it is cut at the bracket and not at the first
  // colon: "[::1]:80" gives "::1".
  if (authority.starts_with("[")) return authority.substr(1, authority.find(']') - 1);
  return authority.substr(0, authority.find(':'));
}

// The error side carries an errno value, which becomes its system text here so that it can be
// shown in a row.
[[nodiscard]] Result<> connect_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
  if (auto connected = platform::net::connect_loopback_within(port, limit); !connected)
    return fail(core::Message::verbatim(std::strerror(connected.error())));
  return {};
}

// The row recorder: announces checks and records finished rows as progress events.
class Recorder {
 public:
  // Keeps a reference to the host, which must outlive the recorder.
  Recorder(DiagnoseHost& host, std::string run_id) : host_(host), run_id_(std::move(run_id)) {}
  void announce(const std::string& id) { send(id, nullptr); }
  void push(DiagnosisRow row) {
    // Redacts before both uses of the row, so the progress event and the final report carry the
    // same text. The event is sent first because the move afterwards empties the row.
    row.detail = core::notices::redact_message(row.detail);
    send(row.id, &row);
    rows_.push_back(std::move(row));
  }
  // A skipped row is neither passed nor failed: ok is false, skipped is true, and no fix is
  // offered.
  void dependency_not_ready(const std::string& id) { push({id, false, true, "Dependency is not ready", std::nullopt}); }
  bool has(const std::string& id) const {
    for (const auto& r : rows_)
      if (r.id == id) return true;
    return false;
  }
  // The pointer refers to an element of rows_, so it is valid until the next push or take.
  const DiagnosisRow* find(const std::string& id) const {
    for (const auto& r : rows_)
      if (r.id == id) return &r;
    return nullptr;
  }
  std::vector<DiagnosisRow> take() { return std::move(rows_); }

 private:
  // Sends a null result for an announcement and the full row once the check is done, so a listener
  // can tell a started check from a finished one by the same id.
  void send(const std::string& id, const DiagnosisRow* row) {
    ordered_json payload;
    payload["run_id"] = run_id_;
    payload["id"] = id;
    // Parsing the written row nests it as an object instead of a quoted string. Its text is valid
    // UTF-8 by then, because the row writer replaces bad bytes.
    payload["result"] = row ? ordered_json::parse(json_write_diagnosis_row(*row)) : ordered_json(nullptr);
    host_.emit_progress(payload.dump());
  }
  DiagnoseHost& host_;
  std::string run_id_;
  std::vector<DiagnosisRow> rows_;
};

DiagnosisRow ok_row(const char* id, std::string detail) { return {id, true, false, std::move(detail), std::nullopt}; }
DiagnosisRow failed_row(const char* id, std::string detail, std::optional<std::string> fix) {
  return {id, false, false, std::move(detail), std::move(fix)};
}

// The system-proxy row and its context label.
std::pair<DiagnosisRow, std::string> sysproxy_row(DiagnoseHost& host, std::uint16_t port, bool running,
                                                  const std::string& tun) {
  Result<sysproxy::ServiceProxyInspection> inspection;
  {
    // Held just for the inspection, so that it does not read the services while a takeover under
    // the same lock is changing them. The texts are built after the release.
    std::lock_guard lock(host.sysproxy().takeover_lock);
    inspection = sysproxy::inspect_network_services_proxy(port);
  }
  const std::string sep = localized(texts::separator());
  DiagnosisRow row{"sysproxy", false, false, {}, std::nullopt};
  std::string label;
  // Tells whether the TUN state still has to be added at the end. The off branch clears it where
  // its own text already accounts for TUN.
  bool tun_addition = true;
  if (!inspection) {
    label = "unknown";
    row.detail = localized(texts::inspect_failed());
  } else if (std::holds_alternative<sysproxy::InspectionOff>(*inspection)) {
    label = "off";
    // With the system proxy off, TUN decides the verdict: ready means traffic is captured anyway
    // and the row passes, off means nothing captures it and the row fails. Other states start as
    // skipped and are settled by the TUN step at the end.
    if (tun == "ready") {
      row = ok_row("sysproxy", localized(texts::off_tun_ready()));
      tun_addition = false;
    } else if (tun == "off") {
      row = failed_row("sysproxy", localized(texts::off_explicit()),
                       running ? std::optional<std::string>("enable_sysproxy") : std::nullopt);
      tun_addition = false;
    } else {
      row = {"sysproxy", false, true, localized(texts::not_in_use()), std::nullopt};
    }
  } else if (std::holds_alternative<sysproxy::InspectionConfigured>(*inspection)) {
    label = "configured";
    row = ok_row("sysproxy", localized(texts::configured(std::to_string(port))));
  } else if (const auto* p = std::get_if<sysproxy::InspectionPartial>(&*inspection)) {
    label = "mismatch";
    std::vector<std::string> parts;
    if (!p->configured.empty())
      parts.push_back(localized(texts::part_configured(fmt::format("{}", fmt::join(p->configured, ", ")))));
    if (!p->partial.empty())
      parts.push_back(localized(texts::part_partial(fmt::format("{}", fmt::join(p->partial, ", ")))));
    if (!p->off.empty()) parts.push_back(localized(texts::part_off(fmt::format("{}", fmt::join(p->off, ", ")))));
    // The fix removes the half-set proxy when TUN is ready, or when TUN is off and the engine is
    // not running. With TUN off and a running engine it completes the setup instead. Other TUN
    // states offer none.
    std::optional<std::string> fix;
    if (tun == "ready")
      fix = "disable_sysproxy";
    else if (tun == "off")
      fix = running ? "enable_sysproxy" : "disable_sysproxy";
    row = failed_row("sysproxy",
                     localized(texts::partial(std::to_string(port), fmt::format("{}", fmt::join(parts, sep)))), fix);
  } else {
    const auto& c = std::get<sysproxy::InspectionConflicting>(*inspection);
    label = "mismatch";
    const bool all = c.http_all && c.https_all && c.socks_all;
    // Automatic settings are named as the cause when no service is mismatched or when all three
    // protocols match. Otherwise the row lists the protocols that do not match and the services
    // concerned.
    if (!c.automatic.empty() && (c.mismatched.empty() || all)) {
      row = failed_row("sysproxy", localized(texts::automatic(fmt::format("{}", fmt::join(c.automatic, ", ")))),
                       std::nullopt);
    } else {
      std::vector<std::string> protocols;
      if (!c.http_all) protocols.push_back("HTTP");
      if (!c.https_all) protocols.push_back("HTTPS");
      if (!c.socks_all) protocols.push_back("SOCKS");
      // Joins both lists without repeats, in order of first appearance: mismatched A, B and
      // automatic B, C give A, B, C.
      std::vector<std::string> affected;
      for (const auto* list : {&c.mismatched, &c.automatic})
        for (const auto& name : *list)
          if (std::find(affected.begin(), affected.end(), name) == affected.end()) affected.push_back(name);
      row = failed_row("sysproxy",
                       localized(texts::not_all(fmt::format("{}", fmt::join(protocols, " / ")), std::to_string(port),
                                                fmt::format("{}", fmt::join(affected, ", ")))),
                       std::nullopt);
    }
  }
  if (tun_addition) {
    if (tun == "ready") {
      row.detail += sep + localized(texts::tun_ready());
      row.ok = row.ok || row.skipped;
      // An inactive or unknown TUN fails the row even when the proxy itself is configured
      // correctly, and drops a fix chosen above, since changing the proxy would not settle the TUN
      // state.
      row.skipped = false;
    } else if (tun == "inactive" || tun == "unknown") {
      row.detail += sep + localized(tun == "inactive" ? texts::tun_inactive() : texts::tun_unknown());
      row.ok = false;
      row.skipped = false;
      row.fix.reset();
    }
  }
  return {row, label};
}

// The switch has no default, so a compiler can warn when a state is added. The last return covers
// values outside the enumeration.
const char* state_text(State s) {
  switch (s) {
    case State::Stopped: return "stopped";
    case State::Starting: return "starting";
    case State::Running: return "running";
    case State::Crashed: return "crashed";
  }
  return "stopped";
}

std::optional<std::string> read_os_version() {
  // Where this file does not exist, the report simply has no system version.
  std::ifstream in("/System/Library/CoreServices/SystemVersion.plist");
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  return os_product_version(buf.str());
}

}  // namespace

std::string json_write_diagnosis_row(const DiagnosisRow& row) {
  ordered_json j;
  j["id"] = row.id;
  j["ok"] = row.ok;
  j["skipped"] = row.skipped;
  j["detail"] = row.detail;
  j["fix"] = row.fix ? ordered_json(*row.fix) : ordered_json(nullptr);
  // Bytes that are not valid UTF-8 are replaced, where the default handler would throw. Details
  // can hold text from the system or the engine, so one bad byte must not end the run.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string json_write_diagnosis_report(const DiagnosisReport& report) {
  ordered_json j;
  j["rows"] = ordered_json::array();
  // Goes through the row writer so that a row has the same shape in the report as in the progress
  // events.
  for (const auto& r : report.rows) j["rows"].push_back(ordered_json::parse(json_write_diagnosis_row(r)));
  const auto& c = report.context;
  ordered_json ctx;
  ctx["os"] = "macos";
  ctx["os_version"] = c.os_version ? ordered_json(*c.os_version) : ordered_json(nullptr);
  ctx["engine"] = c.engine;
  ctx["core_state"] = c.core_state;
  ctx["core_version"] = c.core_version ? ordered_json(*c.core_version) : ordered_json(nullptr);
  ctx["proxy"] = c.proxy;
  ctx["tun"] = c.tun;
  ctx["mixed_port"] = c.mixed_port;
  j["context"] = std::move(ctx);
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string diagnosis_probe_url() {
  std::lock_guard lock(g_probe_mu);
  return g_probe_url;
}

void set_diagnosis_probe_url(std::string url) {
  std::lock_guard lock(g_probe_mu);
  g_probe_url = std::move(url);
}

// An empty function brings back the system lookup, because resolve_host tests the resolver before
// using it.
void set_host_resolver(HostResolver resolver) {
  std::lock_guard lock(g_probe_mu);
  g_resolver = std::move(resolver);
}

[[nodiscard]] Result<std::vector<std::string>> resolve_host(const std::string& host) {
  HostResolver custom;
  {
    // Copies the resolver and releases the lock before calling it. A slow lookup then blocks
    // nobody, and a resolver that calls one of the setters does not deadlock on the mutex.
    std::lock_guard lock(g_probe_mu);
    custom = g_resolver;
  }
  if (custom) return custom(host);
  addrinfo hints{};
  // Limits the answer to one socket type, otherwise the same address could be listed once for each
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), "80", &hints, &list);
  // EAI_SYSTEM means that the real cause is in errno; the other codes have their own texts.
  if (rc != 0) return fail(core::Message::verbatim(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    else if (a->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

// An answer without a string version still counts as a reachable controller and gives "unknown".
// context_core_version later refuses that word, so the row passes while the report's core version
// stays null.
[[nodiscard]] Result<std::string> fetch_core_version(const bridge::ControllerEndpoint& endpoint) {
  auto answer = bridge::controller_get_json(endpoint, "/version");
  if (!answer) return fail(answer.error());
  if (answer->is_object()) {
    auto it = answer->find("version");
    if (it != answer->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string("unknown");
}

// Reduces a version to digits, dots, plus and minus, after trimming blanks and leading v letters:
// " v1.19.2 " gives "1.19.2". Other letters refuse the whole text, so "1.13.0-beta.1" gives
// nothing, as does a text longer than 40 characters.
std::optional<std::string> context_core_version(std::string_view detail) {
  while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.front()))) detail.remove_prefix(1);
  while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back()))) detail.remove_suffix(1);
  while (!detail.empty() && detail.front() == 'v') detail.remove_prefix(1);
  if (detail.empty() || detail.size() > 40) return std::nullopt;
  for (char c : detail)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-')) return std::nullopt;
  return std::string(detail);
}

// Fills a short version up to three parts: "14.5" becomes "14.5.0". Four parts, an empty part as
// in "14..5" or a character that is neither digit nor dot give no version.
std::optional<std::string> os_product_version(const std::string& plist) {
  const auto key = plist.find("<key>ProductVersion</key>");
  if (key == std::string::npos) return std::nullopt;
  // Searching from the key onwards picks the value that belongs to it. If no opening tag is found,
  // the next search starts past the end and fails as well, so one test covers both.
  const auto open = plist.find("<string>", key);
  const auto close = plist.find("</string>", open);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  // 8 is the length of "<string>", taken off at the start and again from the length.
  const std::string text = plist.substr(open + 8, close - open - 8);
  // Starts with one empty part, so the digits before the first dot have somewhere to go.
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == '.')
      parts.emplace_back();
    else if (c >= '0' && c <= '9')
      parts.back() += c;
    else
      return std::nullopt;
  }
  if (parts.size() > 3) return std::nullopt;
  for (const auto& p : parts)
    if (p.empty()) return std::nullopt;
  while (parts.size() < 3) parts.emplace_back("0");
  return fmt::format("{}", fmt::join(parts, "."));
}

DiagnosisReport run_diagnose_checks(DiagnoseHost& host, const std::string& run_id) {
  Recorder rec(host, run_id);
  // Settings and engine status are each read once, so the checks and the context describe the same
  // port and the same state even if they change during the run.
  const auto settings = host.engine_settings();
  const std::uint16_t port = settings.mixed_port;

  // The engine process.
  rec.announce("core_running");
  const engine::CoreStatus status = host.engine_status();
  const bool running = status.state == State::Running;
  switch (status.state) {
    case State::Running: rec.push(ok_row("core_running", localized(texts::core_running()))); break;
    case State::Stopped: rec.push(failed_row("core_running", localized(texts::core_stopped()), "start_core")); break;
    case State::Starting: rec.push(failed_row("core_running", localized(texts::core_starting()), "start_core")); break;
    // The detail is the engine's own message, which passes through the recorder's redaction like
    // the others.
    case State::Crashed: rec.push(failed_row("core_running", status.message, "restart_core")); break;
  }

  // The controller.
  rec.announce("controller");
  // The secret goes only to the engine's own listener: an endpoint whose engine is gone (or whose
  // port another process holds now) counts as no endpoint.
  auto endpoint = host.controller_endpoint();
  if (endpoint && !engine::endpoint_owner_verified(*endpoint, host.clock())) endpoint.reset();
  if (endpoint) {
    auto version = fetch_core_version(*endpoint);
    if (version)
      rec.push(ok_row("controller", *version));
    else
      rec.push(failed_row("controller", localized(version.error()), "restart_core"));
  } else if (running) {
    // Without a verified endpoint, a running engine makes this a failure. If the engine is not
    // running, no row is added here and the check below records a skipped one.
    rec.push(failed_row("controller", localized(texts::controller_missing()), "restart_core"));
  }
  if (!rec.has("controller")) rec.dependency_not_ready("controller");

  // The configuration renders.
  rec.announce("config_renders");
  // Does not depend on a running engine, so a broken configuration is reported even when it is the
  // reason the engine will not start.
  if (auto rendered = host.render_active())
    rec.push(ok_row("config_renders", "profile " + *rendered));
  else
    rec.push(failed_row("config_renders", localized(rendered.error()), std::nullopt));

  // The mixed port listens.
  rec.announce("listener");
  if (running) {
    // This shows just that something accepts connections on the port; whether traffic gets through
    // is left to the proxied_traffic check.
    if (auto connected = connect_loopback(port, std::chrono::milliseconds(1200)))
      rec.push(ok_row("listener", localized(texts::listener_ok(std::to_string(port)))));
    else
      rec.push(failed_row("listener", localized(connected.error()), "restart_core"));
  } else {
    rec.dependency_not_ready("listener");
  }

  // The takeover.
  rec.announce("sysproxy");
  const std::string tun = host.tun_capture_state(settings.tun_enable);
  auto [proxy_row, proxy_label] = sysproxy_row(host, port, running, tun);
  rec.push(std::move(proxy_row));

  // Traffic through the mixed port.
  rec.announce("proxied_traffic");
  const std::string probe_url = diagnosis_probe_url();
  if (running) {
    engine::HttpOptions options;
    options.overall = std::chrono::seconds(8);
    options.max_redirects = 5;
    options.proxy = fmt::format("http://127.0.0.1:{}", port);
    auto answer = engine::http_request(probe_url, options);
    // Only 204 passes. A 200, as a login page might send, fails with its status, while a 502 or no
    // answer at all is reported as a failed request.
    if (answer && answer->status == 204)
      rec.push(ok_row("proxied_traffic", localized(texts::proxied_ok())));
    else if (answer && answer->status < 400)
      rec.push(
          failed_row("proxied_traffic", localized(texts::probe_status(std::to_string(answer->status))), std::nullopt));
    else
      rec.push(failed_row("proxied_traffic",
                          localized(texts::proxied_failed(answer ? texts::probe_status_code(probe_url, answer->status)
                                                                 : core::Message::verbatim(answer.error().text))),
                          std::nullopt));
  } else {
    rec.dependency_not_ready("proxied_traffic");
  }

  // Name resolution outside the engine.
  rec.announce("dns_direct");
  // Looks up the probe's host from this process without the proxy, and runs even when the engine
  // is stopped. This helps to tell a name problem from a proxy problem.
  auto resolved = resolve_host(url_host(probe_url));
  if (resolved)
    rec.push(ok_row("dns_direct", localized(texts::dns_ok(resolved->empty() ? std::string() : resolved->front()))));
  else
    rec.push(failed_row("dns_direct", localized(texts::dns_failed(resolved.error())), std::nullopt));

  DiagnosisReport report;
  report.context.os_version = read_os_version();
  report.context.engine = settings.singbox ? "sing-box" : "mihomo";
  report.context.core_state = state_text(status.state);
  // Has to come before take below, because the pointer refers to rows that take moves away. A
  // failed controller row is passed over, since its detail is an error text and not a version.
  if (const DiagnosisRow* c = rec.find("controller"); c && c->ok)
    report.context.core_version = context_core_version(c->detail);
  report.context.proxy = proxy_label;
  report.context.tun = tun;
  report.context.mixed_port = port;
  report.rows = rec.take();
  return report;
}

}  // namespace velmoran::app::diagnose
