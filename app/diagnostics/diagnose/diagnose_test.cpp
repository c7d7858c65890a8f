// test-label: guard
// The diagnosis: the seven checks passing and failing against scripted stand-ins and loopback
// servers, in both languages, with their progress events, fixes and context; and the DNS diagnosis.
#include "app/diagnostics/diagnose/diagnose.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/diagnostics/diagnose/dns.h"
#include "app/diagnostics/diagnose/texts.h"
#include "app/language/message_language.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/platform/process/identity.h"
#include "app/platform/tools/tool_paths.h"
#include "standins/engine/testing/http_server.h"

namespace velmoran::app::diagnose {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using standin::test::HttpRequest;
using Server = standin::test::LoopbackHttpServer;
namespace reply = standin::test::engine_reply;

// Answers the checks from plain fields, so a test scripts a run by setting them beforehand and
// reads the recorded events afterwards. The defaults describe a running engine whose configuration
// renders as profile "p1", with TUN off. The endpoint starts empty and the fixture fills it in.
class FakeDiagnoseHost final : public DiagnoseHost {
 public:
  explicit FakeDiagnoseHost(sysproxy::SysproxyController& c) : controller(c) {}
  EngineSettings engine_settings() override { return settings; }
  engine::CoreStatus engine_status() override { return status; }
  // As the supervisor's snapshot: the endpoint names the engine process, here the one `pid` names
  // now, unless the test set another owner.
  std::optional<bridge::ControllerEndpoint> controller_endpoint() override {
    // Works on a copy, so the owner is worked out again on each call and follows a later change of
    // `pid`. An owner set by the test is kept, and with `pid` empty the endpoint goes out without
    // one.
    auto e = endpoint;
    if (e && !e->owner && pid) e->owner = platform::process_identity(static_cast<pid_t>(*pid));
    return e;
  }
  Result<std::string> render_active() override { return render; }
  sysproxy::SysproxyController& sysproxy() override { return controller; }
  // The scripted state counts only while TUN is enabled. With it disabled the answer is "off",
  // whatever `tun` holds.
  std::string tun_capture_state(bool tun_enable) override { return tun_enable ? tun : "off"; }
  void emit_progress(const std::string& payload) override {
    // The lock keeps the two lists in step, so index i names the same event in both. Parsing here
    // makes a malformed payload throw inside the run instead of being recorded.
    std::lock_guard lock(mu);
    events.push_back(json::parse(payload));
    raw_events.push_back(payload);
  }
  std::uint64_t config_revision() override { return revision; }
  bool config_changing() override { return changing; }
  DnsContext dns_context() override { return {false, false, std::string("p1")}; }
  std::optional<std::uint32_t> engine_pid() override { return pid; }
  platform::Clock& clock() override { return platform::system_clock(); }

  // Held by reference, so the controller must outlive this host.
  sysproxy::SysproxyController& controller;
  EngineSettings settings{false, 7890, false};
  engine::CoreStatus status = engine::CoreStatus::running();
  std::optional<bridge::ControllerEndpoint> endpoint;
  Result<std::string> render = std::string("p1");
  std::string tun = "off";
  std::mutex mu;
  std::vector<json> events;
  std::vector<std::string> raw_events;
  std::uint64_t revision = 3;
  bool changing = false;
  // The engine is this process, which holds the fixture's controller listener.
  std::optional<std::uint32_t> pid = static_cast<std::uint32_t>(::getpid());
};

// Starts from a state in which all seven checks pass, and each test then breaks what it is about.
// The language, tool paths, resolver, probe URL and state directory are process-wide settings, so
// two of these tests cannot run at once in one process.
class Diagnosis : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/velmoran-diagnose-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("VELMORAN_STANDIN_STATE_DIR", dir_.c_str(), 1);
    set_message_language("en");
    platform::set_tool_paths(platform::ToolPaths::in_directory(fs::path(VELMORAN_BINARY_DIR) / "standins/macos"));
    // The member initializers have run by now, so the server's port is known. The mixed port, the
    // controller endpoint and the probe URL all use it, which lets one listener serve the three
    // roles.
    host_.settings.mixed_port = server_.port;
    host_.endpoint = bridge::ControllerEndpoint{server_.port, "s3cret"};
    // The host has to be "localhost": it is the name the DNS check resolves, and the resolver set
    // below refuses other names.
    set_diagnosis_probe_url("http://localhost:" + std::to_string(server_.port) + "/generate_204");
    set_host_resolver([](const std::string& host) -> Result<std::vector<std::string>> {
      if (host == "localhost") return std::vector<std::string>{"127.0.0.1"};
      return fail(core::Message::verbatim("Name or service not known"));
    });
    // The outer braces make an array holding one service, with its web, secure and socks proxies
    // all pointing at the fixture's port. Dropping one of the three would turn the sysproxy row
    // from configured into partial.
    services({{{"name", "Wi-Fi"},
               {"enabled", true},
               {"hardware_port", "Wi-Fi"},
               {"device", "en0"},
               {"web", ours()},
               {"secure", ours()},
               {"socks", ours()}}});
  }
  // Puts process-wide settings back so that later tests do not inherit them. An empty resolver
  // means getaddrinfo again, and the language returns to "zh", which is why tests that expect
  // English set "en" first.
  void TearDown() override {
    set_host_resolver({});
    set_message_language("zh");
    platform::set_tool_paths(platform::ToolPaths::platform_default());
    unsetenv("VELMORAN_STANDIN_STATE_DIR");
    fs::remove_all(dir_);
  }
  json ours() { return {{"enabled", true}, {"server", "127.0.0.1"}, {"port", server_.port}}; }
  // Replaces the whole state file. The temporary stream is destroyed at the end of the statement,
  // so the file is flushed and closed before a check can read it.
  void services(json list) { std::ofstream(dir_ / "networksetup.state.json") << json{{"services", list}}.dump(); }
  // Returns a reference into the report, so with a temporary report the result may be used only
  // within the same full expression. An unknown id throws, which fails the test instead of
  // comparing against a made-up row.
  const DiagnosisRow& row(const DiagnosisReport& r, const std::string& id) {
    for (const auto& x : r.rows)
      if (x.id == id) return x;
    throw std::runtime_error("no row " + id);
  }

  fs::path dir_;
  // Atomic because a test changes it while the server is up. This and the version body are
  // declared before the server, whose handler reads them: members are destroyed in reverse order,
  // so the server goes first.
  std::atomic<int> probe_status_{204};
  std::string version_body_ = R"({"meta":true,"version":"v1.19.32"})";
  // The controller, the mixed port relaying the probe, and the probe endpoint: an empty 204, or a
  // page in its place.
  Server server_{[this](const HttpRequest& r) {
    // The version is given only for the bearer secret that SetUp puts into the endpoint. A request
    // relayed through the mixed port carries an absolute URL in its request line, so it does not
    // match this prefix and falls through to the probe answer.
    if (r.line.starts_with("GET /version"))
      return reply::check_bearer(r, "s3cret", [this](const HttpRequest&) { return reply::json(200, version_body_); });
    const int status = probe_status_.load();
    return status == 204 ? reply::generate_204() : reply::page(status);
  }};
  // Declared before the host, which keeps a reference to it.
  sysproxy::SysproxyController controller_{dir_ / "sysproxy-journal.json"};
  FakeDiagnoseHost host_{controller_};
};

TEST_F(Diagnosis, EverythingHealthy) {
  auto report = run_diagnose_checks(host_, "run-1");
  ASSERT_EQ(report.rows.size(), 7u);
  // Rows must come in the order of kCheckIds, which is also the order in which the checks are
  // announced.
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(report.rows[i].id, kCheckIds[i]);
    EXPECT_TRUE(report.rows[i].ok) << report.rows[i].id << ": " << report.rows[i].detail;
  }
  EXPECT_EQ(row(report, "core_running").detail, "Core process is running");
  EXPECT_EQ(row(report, "controller").detail, "v1.19.32");
  EXPECT_EQ(row(report, "config_renders").detail, "profile p1");
  EXPECT_EQ(row(report, "listener").detail, "127.0.0.1:" + std::to_string(server_.port) + " reachable");
  EXPECT_EQ(row(report, "sysproxy").detail,
            "System proxy points to Velmoran :" + std::to_string(server_.port) + "; browser usage not verified");
  EXPECT_EQ(row(report, "proxied_traffic").detail, "Test endpoint reached via explicit mixed HTTP proxy (HTTP 204)");
  EXPECT_EQ(row(report, "dns_direct").detail, "Resolved (127.0.0.1)");
  // The row shows the text as the controller gave it, "v1.19.32", while the context keeps it
  // without the leading "v".
  EXPECT_EQ(report.context.core_version, "1.19.32");
  EXPECT_EQ(report.context.core_state, "running");
  EXPECT_EQ(report.context.proxy, "configured");
  EXPECT_EQ(report.context.tun, "off");
  // Two events per check, in order, the first of each pair without a result.
  ASSERT_EQ(host_.events.size(), 14u);
  // Events 2 and 3, for example, both carry kCheckIds[1]: event 2 has a null result and event 3
  // the finished row.
  for (std::size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(host_.events[i]["run_id"], "run-1");
    EXPECT_EQ(host_.events[i]["id"], kCheckIds[i / 2]);
    EXPECT_EQ(host_.events[i]["result"].is_null(), i % 2 == 0);
  }
  // Compared as raw text because a parsed json object sorts its keys and would hide their order on
  // the wire. The missing fix is written as null and not left out.
  EXPECT_EQ(host_.raw_events[1],
            R"({"run_id":"run-1","id":"core_running","result":{"id":"core_running","ok":true,"skipped":false,)"
            R"("detail":"Core process is running","fix":null}})");
  const std::string text = json_write_diagnosis_report(report);
  // The expected piece ends just before the port number, which differs from run to run.
  EXPECT_NE(text.find(R"("context":{"os":"macos","os_version":null,"engine":"mihomo","core_state":"running",)"
                      R"("core_version":"1.19.32","proxy":"configured","tun":"off","mixed_port":)"),
            std::string::npos)
      << text;
}

// A check whose dependency failed is reported as skipped, with ok still false and no fix offered,
// so the user is pointed to the one real cause. Rendering the configuration and resolving the name
// do not need the engine and still run.
TEST_F(Diagnosis, EngineStoppedSkipsWhatDependsOnIt) {
  host_.status = engine::CoreStatus::stopped();
  host_.endpoint.reset();
  auto report = run_diagnose_checks(host_, "r");
  EXPECT_EQ(row(report, "core_running"),
            (DiagnosisRow{"core_running", false, false, "Core is not running", "start_core"}));
  for (const char* id : {"controller", "listener", "proxied_traffic"})
    EXPECT_EQ(row(report, id), (DiagnosisRow{id, false, true, "Dependency is not ready", std::nullopt}));
  EXPECT_TRUE(row(report, "config_renders").ok);
  EXPECT_TRUE(row(report, "dns_direct").ok);
  EXPECT_EQ(report.context.core_state, "stopped");
  EXPECT_FALSE(report.context.core_version);
}

// Runs the diagnosis three times on one host, each run building on the state the previous one
// left. The missing endpoint and the failing render of the second run are therefore still in place
// in the third.
TEST_F(Diagnosis, FailuresEachWithTheirTextAndFix) {
  host_.status = engine::CoreStatus::crashed("core exited (code 1)");
  auto report = run_diagnose_checks(host_, "r");
  EXPECT_EQ(row(report, "core_running").detail, "core exited (code 1)");
  EXPECT_EQ(row(report, "core_running").fix, "restart_core");
  EXPECT_EQ(report.context.core_state, "crashed");

  host_.status = engine::CoreStatus::running();
  // With the engine running, a missing endpoint is a failure of the controller check itself, not a
  // skipped dependency as it is when the engine is stopped.
  host_.endpoint.reset();
  host_.render = fail(core::Message::verbatim("No active profile"));
  // Any page in place of the empty 204 fails the probe, even one with a success status: something
  // answered, but not the probe endpoint.
  probe_status_ = 200;
  // This name splits the last two checks. The resolver refuses it, so the DNS row fails, while the
  // proxied request still gets an answer, since the client hands the URL to the mixed port and the
  // server there replies whatever the host is.
  set_diagnosis_probe_url("http://nowhere.invalid:" + std::to_string(server_.port) + "/generate_204");
  report = run_diagnose_checks(host_, "r");
  EXPECT_EQ(row(report, "controller"),
            (DiagnosisRow{"controller", false, false, "Running, but controller info is missing", "restart_core"}));
  EXPECT_EQ(row(report, "config_renders"),
            (DiagnosisRow{"config_renders", false, false, "No active profile", std::nullopt}));
  EXPECT_EQ(row(report, "proxied_traffic").detail, "Probe returned HTTP 200");
  EXPECT_EQ(row(report, "dns_direct").detail, "System DNS lookup failed: Name or service not known");

  // The mixed port closed while the engine runs.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind picks a free one. getsockname then reads that port back into
  // the same structure, and closing the socket leaves a port on which nothing listens.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  host_.settings.mixed_port = ntohs(addr.sin_port);
  report = run_diagnose_checks(host_, "r");
  EXPECT_EQ(row(report, "listener"), (DiagnosisRow{"listener", false, false, "Connection refused", "restart_core"}));
  // Only the beginning is compared, because the rest is the transport's own error text.
  EXPECT_EQ(row(report, "proxied_traffic").detail.find("Failed to reach endpoint through core: "), 0u);
}

// Each case keeps the endpoint and its secret but breaks the link between the listening port and
// the engine process. The controller check must then stop before it sends a request that carries
// the secret.
TEST_F(Diagnosis, TheSecretGoesOnlyToTheEnginesOwnListener) {
  struct Case {
    engine::CoreStatus status;
    std::optional<std::uint32_t> pid;
    DiagnosisRow want;
    const char* label;
  };
  const DiagnosisRow missing{"controller", false, false, "Running, but controller info is missing", "restart_core"};
  const DiagnosisRow skipped{"controller", false, true, "Dependency is not ready", std::nullopt};
  // A crashed engine makes the check skipped, a running one with the wrong owner makes it fail.
  // The value 0x7ffffff0 is positive as a pid_t but far above the ids the system hands out, so no
  // process identity is found and the endpoint has no owner.
  const Case cases[] = {
      // The engine crashed for good; another program listens on its last controller port.
      {engine::CoreStatus::crashed("core exited (code 1)"), std::nullopt, skipped, "crashed"},
      {engine::CoreStatus::crashed("core exited (code 1)"), 0x7ffffff0u, skipped, "crashed, pid gone"},
      // Running as far as the supervisor knows, but the port is held by a process that is not it.
      {engine::CoreStatus::running(), static_cast<std::uint32_t>(::getppid()), missing, "someone else's port"},
      {engine::CoreStatus::running(), 0x7ffffff0u, missing, "pid gone"},
  };
  for (const auto& c : cases) {
    host_.status = c.status;
    host_.pid = c.pid;
    EXPECT_EQ(row(run_diagnose_checks(host_, "r"), "controller"), c.want) << c.label;
  }
  // The pid holds the port, but it is not the process the supervisor started: it began at another
  // moment (the engine ended and its pid went to someone else).
  host_.status = engine::CoreStatus::running();
  host_.pid = static_cast<std::uint32_t>(::getpid());
  auto reused = platform::process_identity(::getpid());
  ASSERT_TRUE(reused);
  // Same pid, start time one tick later: the pid alone would match the listener, so this case
  // passes only if the start time is compared as well. The owner is set here explicitly, which
  // keeps the host from filling in the true one.
  reused->start_ticks += 1;
  host_.endpoint->owner = reused;
  EXPECT_EQ(row(run_diagnose_checks(host_, "r"), "controller"), missing) << "reused pid";
  // The server has collected the requests of all the runs above, including probes relayed through
  // the mixed port, and none of them may carry the header.
  for (const auto& r : server_.requests())
    EXPECT_EQ(r.header("Authorization"), "") << "the secret reached a stranger: " << r.line;
}

TEST_F(Diagnosis, VersionsKeptForTheContext) {
  // Surrounding spaces and every leading "v" go first, so " vv1.2+3-4 " leaves "1.2+3-4". One
  // letter in what remains rejects the whole text instead of cutting it short, and 41 digits are
  // one over the limit of 40.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"v1.19.32", "1.19.32"},
      {" vv1.2+3-4 ", "1.2+3-4"},
      {"v1.2+meta-3", std::nullopt},
      {"v1.19.32 Meta", std::nullopt},
      {std::string(41, '1'), std::nullopt},
      {"unknown", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(context_core_version(text), want) << text;
  version_body_ = "{}";
  EXPECT_EQ(row(run_diagnose_checks(host_, "r"), "controller").detail, "unknown");
  // A version that is a number and not text counts as missing, so the row reads "unknown" just as
  // for an empty object.
  version_body_ = R"({"version":7})";
  EXPECT_EQ(row(run_diagnose_checks(host_, "r"), "controller").detail, "unknown");
  // A missing patch number is filled with 0, so "14.2" becomes "14.2.0".
  EXPECT_EQ(os_product_version("<key>ProductVersion</key>\n<string>14.2</string>"), "14.2.0");
  EXPECT_EQ(os_product_version("<key>ProductVersion</key><string>Unknown</string>"), std::nullopt);
}

TEST_F(Diagnosis, SystemProxyRowsByInspectionAndTun) {
  const std::string p = std::to_string(server_.port);
  struct Case {
    json services;
    bool tun_enable;
    std::string tun;
    DiagnosisRow want;
    std::string label;
  };
  // Without `extra` the service has no proxy entries, which the inspection treats as off. `update`
  // adds the given entries to that base.
  auto svc = [](const std::string& name, const std::string& device, json extra = json::object()) {
    json s = {{"name", name}, {"enabled", true}, {"hardware_port", name}, {"device", device}};
    s.update(extra);
    return s;
  };
  json all = {{"web", ours()}, {"secure", ours()}, {"socks", ours()}};
  json two = {{"web", ours()}, {"secure", ours()}};
  json local = {{"web", {{"enabled", true}, {"server", "localhost"}, {"port", server_.port}}}};
  json pac = all;
  pac["auto_proxy_url"] = {{"enabled", true}, {"url", "http://wpad/p.pac"}};
  // Ready TUN capture makes a row pass when the proxy is off, but not when it is only partly set:
  // stale entries can still misroute, so the fix there becomes disable_sysproxy. An unset service
  // on utun3 is ignored, while one on en5 makes the result a mismatch. An automatic proxy URL
  // outweighs three correct entries. The last field is the context's proxy label, which depends on
  // the proxy settings alone and not on TUN.
  const Case cases[] = {
      {{svc("Wi-Fi", "en0")},
       false,
       "off",
       {"sysproxy", false, false, "System proxy is off; explicit proxy is still available on the mixed port",
        "enable_sysproxy"},
       "off"},
      {{svc("Wi-Fi", "en0")},
       true,
       "ready",
       {"sysproxy", true, false, "System proxy is off; Velmoran TUN capture is ready", std::nullopt},
       "off"},
      {{svc("Wi-Fi", "en0")},
       true,
       "inactive",
       {"sysproxy", false, false,
        "System proxy not in use; TUN is enabled, but Velmoran's capture route or adapter is not ready", std::nullopt},
       "off"},
      {{svc("Wi-Fi", "en0", all)},
       true,
       "ready",
       {"sysproxy", true, false,
        "System proxy points to Velmoran :" + p + "; browser usage not verified; Velmoran TUN capture is ready",
        std::nullopt},
       "configured"},
      {{svc("Wi-Fi", "en0", all), svc("VPN", "utun3")},
       false,
       "off",
       {"sysproxy", true, false, "System proxy points to Velmoran :" + p + "; browser usage not verified",
        std::nullopt},
       "configured"},
      {{svc("Wi-Fi", "en0", all), svc("Ethernet", "en5")},
       false,
       "off",
       {"sysproxy", false, false,
        "Only some network services point to Velmoran :" + p + " (configured: Wi-Fi; off: Ethernet)",
        "enable_sysproxy"},
       "mismatch"},
      {{svc("Wi-Fi", "en0", two)},
       true,
       "ready",
       {"sysproxy", false, false,
        "Only some network services point to Velmoran :" + p + " (partial: Wi-Fi); Velmoran TUN capture is ready",
        "disable_sysproxy"},
       "mismatch"},
      {{svc("Wi-Fi", "en0", local)},
       false,
       "off",
       {"sysproxy", false, false, "HTTP / HTTPS / SOCKS not all pointing to Velmoran :" + p + " (affected: Wi-Fi)",
        std::nullopt},
       "mismatch"},
      {{svc("Wi-Fi", "en0", pac)},
       false,
       "off",
       {"sysproxy", false, false,
        "Automatic proxy configuration detected (Wi-Fi); cannot confirm traffic routes through Velmoran", std::nullopt},
       "mismatch"},
  };
  int i = 0;
  for (const auto& c : cases) {
    services(c.services);
    host_.settings.tun_enable = c.tun_enable;
    host_.tun = c.tun;
    auto report = run_diagnose_checks(host_, "r");
    EXPECT_EQ(row(report, "sysproxy"), c.want) << "case " << i;
    EXPECT_EQ(report.context.proxy, c.label) << "case " << i;
    ++i;
  }
  // The inspection fails: its own text is not shown.
  std::ofstream(dir_ / "networksetup.control.json") << R"({"fail_status": 1})";
  host_.settings.tun_enable = false;
  auto report = run_diagnose_checks(host_, "r");
  EXPECT_EQ(row(report, "sysproxy"),
            (DiagnosisRow{"sysproxy", false, false, "Failed to inspect system proxy settings", std::nullopt}));
  EXPECT_EQ(report.context.proxy, "unknown");
}

// The skipped-dependency text is the same in both languages, while the other details follow the
// message language. The service list is replaced by one without proxies to reach the "off" text.
TEST_F(Diagnosis, ChineseTexts) {
  set_message_language("zh");
  host_.status = engine::CoreStatus::stopped();
  host_.endpoint.reset();
  services({{{"name", "Wi-Fi"}, {"enabled", true}, {"hardware_port", "Wi-Fi"}, {"device", "en0"}}});
  auto report = run_diagnose_checks(host_, "r");
  EXPECT_EQ(row(report, "core_running").detail, "内核未运行");
  EXPECT_EQ(row(report, "controller").detail, "Dependency is not ready");
  EXPECT_EQ(row(report, "sysproxy").detail, "系统代理未开启；仍可通过混合端口使用显式代理");
  EXPECT_EQ(row(report, "dns_direct").detail, "解析正常（127.0.0.1）");
  set_message_language("en");
}

TEST_F(Diagnosis, DetailsAreRedacted) {
  // The crash text becomes the row's detail, so a key inside a URL would reach the page and any
  // copied report. The test asks only that the key is gone, not what replaces it.
  host_.status = engine::CoreStatus::crashed("fetch https://sub.example/token?key=abcdef123456 failed");
  auto report = run_diagnose_checks(host_, "r");
  EXPECT_EQ(row(report, "core_running").detail.find("abcdef123456"), std::string::npos)
      << row(report, "core_running").detail;
}

// ---- the DNS diagnosis ----

TEST(DnsInput, NormalizationAndItsMessages) {
  set_message_language("en");
  // Spaces are trimmed, letters lowered and one trailing dot removed. Five numeric labels, or an
  // octet with a leading zero, do not form an IPv4 address and pass as names.
  EXPECT_EQ(normalize_dns_domain(" Example.COM. "), "example.com");
  EXPECT_EQ(normalize_dns_domain("_srv.example"), "_srv.example");
  EXPECT_EQ(normalize_dns_domain("1.2.3.4.5"), "1.2.3.4.5");
  EXPECT_EQ(normalize_dns_domain("01.2.3.4"), "01.2.3.4");
  // Several inputs break two rules and so fix the order of the tests. 250 letters plus ".com" make
  // 254 characters, reported as too long a domain before too long a label. A hyphen plus 63
  // letters make a 64-character label, reported for its length before its hyphen. "1.2.3.4." is
  // refused as an address because the trailing dot goes first.
  const std::pair<std::string, const char*> refused[] = {
      {"   ", "Enter a domain to inspect"},
      {"example.com..", "Domain contains an empty label"},
      {".", "Domain contains an empty label"},
      {"1.2.3.4", "Enter a domain, not an IP address"},
      {"1.2.3.4.", "Enter a domain, not an IP address"},
      {"::1", "Enter a domain, not an IP address"},
      {std::string(250, 'a') + ".com", "Domain is too long (max 253 characters)"},
      {"bücher.example", "Only ASCII hostnames are supported; enter punycode for IDN"},
      {"a b.example", "Domain contains unsupported characters"},
      {"a!b.example", "Domain contains unsupported characters"},
      {"-" + std::string(63, 'a') + ".example", "Domain label is too long (max 63 characters per label)"},
      {"-a.example", "Domain labels cannot start or end with a hyphen"},
  };
  for (const auto& [input, message] : refused)
    EXPECT_EQ(localized(normalize_dns_domain(input).error()), message) << input;
  // 63 + 63 + 63 + 61 characters and three dots make 253, the longest name accepted, with three
  // labels at their own limit of 63.
  std::string max =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
  ASSERT_EQ(max.size(), 253u);
  EXPECT_TRUE(normalize_dns_domain(max));
  set_message_language("zh");
  // The space and the exclamation mark give the same English sentence but differently worded
  // Chinese ones, so they are two separate messages that must not be merged.
  EXPECT_EQ(localized(normalize_dns_domain("a b.example").error()), "域名包含不支持的字符");
  EXPECT_EQ(localized(normalize_dns_domain("a!b.example").error()), "域名含不支持的字符");
  set_message_language("en");
  EXPECT_EQ(normalize_record_type(" aaaa "), "AAAA");
  EXPECT_EQ(localized(normalize_record_type("MX").error()), "Only A or AAAA records are supported");
}

TEST(DnsInput, HostsLinesAndLookupKinds) {
  // An address has to come first on the line, names are compared without regard to case, and text
  // after "#" is ignored.
  EXPECT_TRUE(hosts_text_lists("127.0.0.1 Example.COM # test\n", "example.com"));
  EXPECT_FALSE(hosts_text_lists("example.com 127.0.0.1\n", "example.com"));
  EXPECT_FALSE(hosts_text_lists("# 127.0.0.1 example.com\n", "example.com"));
  EXPECT_EQ(lookup_error_kind(EAI_NONAME, 0), LookupErrorKind::NotFound);
  EXPECT_EQ(lookup_error_kind(EAI_NODATA, 0), LookupErrorKind::NotFound);
  EXPECT_EQ(lookup_error_kind(EAI_AGAIN, 0), LookupErrorKind::Temporary);
  // EAI_SYSTEM says only that errno holds the cause, so here the second argument decides the kind.
  EXPECT_EQ(lookup_error_kind(EAI_SYSTEM, ETIMEDOUT), LookupErrorKind::TimedOut);
  EXPECT_EQ(lookup_error_kind(EAI_FAIL, 0), LookupErrorKind::Other);
}

// Adds a scripted system lookup and a second server that answers DNS queries as the engine. The
// endpoint still names the base fixture's server, so a test that wants the engine's answers must
// point it at `engine_` itself.
class DnsCheck : public Diagnosis {
 protected:
  void SetUp() override {
    Diagnosis::SetUp();
    set_system_lookup([](const std::string& name) -> std::expected<std::vector<std::string>, LookupError> {
      if (name == "missing.example")
        return std::unexpected(LookupError{LookupErrorKind::NotFound, "Name or service not known"});
      if (name == "flaky.example")
        return std::unexpected(LookupError{LookupErrorKind::Temporary, "Temporary failure in name resolution"});
      return std::vector<std::string>{"192.0.2.1", "2001:db8::1", "192.0.2.1", "192.0.2.2"};
    });
  }
  void TearDown() override {
    set_system_lookup({});
    Diagnosis::TearDown();
  }
  // A refused diagnosis throws with its message, so the calling test fails with the reason instead
  // of reading an empty result.
  json check(const std::string& name, const std::string& type = "A") {
    auto probe = diagnose_dns(host_, name, type);
    if (!probe) throw std::runtime_error(localized(probe.error()));
    return json::parse(*probe);
  }
  std::string dns_answer_ =
      R"({"Status":0,"Answer":[{"type":1,"data":"198.51.100.7","TTL":60},{"type":5,"data":"x.","TTL":5}]})";
  Server engine_{[this](const HttpRequest& r) {
    if (r.line.starts_with("GET /version")) return reply::version_mihomo();
    if (r.line.starts_with("GET /dns/query")) return reply::json(200, dns_answer_);
    return reply::unknown_path();
  }};
};

TEST_F(DnsCheck, BothPathsSideBySide) {
  host_.endpoint = bridge::ControllerEndpoint{engine_.port, "s3cret"};
  auto probe = check(" Example.COM. ");
  EXPECT_EQ(probe["domain"], "example.com");
  EXPECT_EQ(probe["system"]["state"], "ok");
  EXPECT_EQ(probe["system"]["answers"], json({"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(probe["kernel"]["state"], "ok");
  EXPECT_EQ(probe["kernel"]["rcode"], 0);
  EXPECT_EQ(probe["kernel"]["answers"], json({"198.51.100.7"}));
  // The TTL comes from the A record, 60, and not from the CNAME beside it, whose TTL is 5.
  EXPECT_EQ(probe["kernel"]["ttl"], 60);
  EXPECT_EQ(probe["verdict"], "both_ok");
  EXPECT_EQ(probe["core_version"], "v1.19.2");
  EXPECT_EQ(probe["unknown_fields"], json({"upstream", "cache", "kernel_time"}));
  std::string keys;
  for (auto it = probe.begin(); it != probe.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys,
            "at_ms,config_revision,core_pid,core_running,core_version,dns_mode,domain,engine,hosts_override,kernel,"
            "profile_id,record_type,system,unknown_fields,verdict,");  // parsed back in byte order
  EXPECT_EQ(check("example.com", "AAAA")["system"]["answers"], json({"2001:db8::1"}));

  // Only a CNAME is left, so the query succeeded without an address of the requested type. That is
  // reported as no_record, apart from the nxdomain that status 3 gives.
  dns_answer_ = R"({"Status":0,"Answer":[{"type":5,"data":"x.","TTL":5}]})";
  probe = check("example.com");
  EXPECT_EQ(probe["kernel"]["state"], "no_record");
  EXPECT_EQ(probe["kernel"]["note"], "Core returned RCODE 0 without any A answer");
  dns_answer_ = R"({"Status":3})";
  EXPECT_EQ(check("example.com")["kernel"]["state"], "nxdomain");
  dns_answer_ = R"({"Status":1})";
  probe = check("example.com");
  EXPECT_EQ(probe["kernel"]["note"], "Core returned RCODE 1");
  EXPECT_TRUE(probe["kernel"]["rcode"].is_null());
  dns_answer_ = R"({"Status":"0"})";
  EXPECT_EQ(check("example.com")["kernel"]["note"], "Core returned an unrecognized DNS response");
  const std::string nx = R"({"Status":3})";
  // Leading spaces are valid JSON, so they can pad the answer to an exact size: 262131 spaces and
  // the 12 characters of `nx` make 262143, and the newline brings the body to 262144. One space
  // more, below, must be refused.
  dns_answer_ = std::string(262144 - nx.size() - 1, ' ') + nx;  // the engine's newline ends the body
  ASSERT_EQ(dns_answer_.size() + 1, 262144u);
  EXPECT_EQ(check("example.com")["kernel"]["state"], "nxdomain") << "exactly the cap is parsed";
  dns_answer_ += " ";
  EXPECT_EQ(check("example.com")["kernel"]["note"], "DNS query response too large");
}

TEST_F(DnsCheck, ResolverFailuresByTheirKind) {
  host_.status = engine::CoreStatus::stopped();
  host_.endpoint.reset();
  auto probe = check("missing.example");
  // The verdict names the unavailable engine even though the system lookup failed too; that
  // failure shows in the system part's own state and note.
  EXPECT_EQ(probe["verdict"], "kernel_unavailable");
  EXPECT_TRUE(probe["core_version"].is_null());
  EXPECT_EQ(probe["system"]["state"], "error");
  EXPECT_EQ(probe["system"]["note"],
            "System resolver returned no address for host (NXDOMAIN and no-record cannot be distinguished): Name or "
            "service not known");
  EXPECT_EQ(check("flaky.example")["system"]["note"],
            "System resolver failed temporarily; try again shortly: Temporary failure in name resolution");
  EXPECT_EQ(probe["kernel"]["note"], "Core is not running; recorded only the OS lookup");
}

// One lookup at a time, but a check that follows an answered one at once is never told that the
// previous lookup still runs.
TEST_F(DnsCheck, ACheckRightAfterAnAnsweredOneLooksUpAgain) {
  host_.status = engine::CoreStatus::stopped();
  host_.endpoint.reset();
  // Repeated many times because a lookup slot released too late would show up only now and then.
  // With the engine stopped, each round comes down to the system lookup.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(check("example.com")["system"]["state"], "ok") << "check " << i;
}

TEST_F(DnsCheck, RefusedWhileTheConfigurationChanges) {
  host_.changing = true;
  // Compared by message identity and not by text, so the result does not depend on the language
  // set.
  EXPECT_TRUE(diagnose_dns(host_, "example.com", "A").error().is(texts::dns_changing));
}

}  // namespace
}  // namespace velmoran::app::diagnose
