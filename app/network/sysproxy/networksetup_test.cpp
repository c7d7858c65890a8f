// test-label: sysproxy
#include "app/network/sysproxy/networksetup.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/language/message_language.h"
#include "app/network/sysproxy/test_support.h"
#include "app/platform/tools/tool_paths.h"

namespace velmoran::app::sysproxy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Words = std::vector<std::string>;

json layer_proxy(bool enabled, std::string server, int port) {
  return {{"enabled", enabled}, {"server", std::move(server)}, {"port", port}};
}

json layer_service(std::string name, std::string device, json extra = json::object()) {
  json s = {{"name", std::move(name)}, {"enabled", true}, {"hardware_port", "port"}, {"device", std::move(device)}};
  s.update(extra);
  return s;
}

// Four services: Wi-Fi with the web proxy on, a secure proxy that is on without a port and a SOCKS
// proxy that is off; Bob's Wi-Fi with nothing set; a disabled service; a tunnel service.
json fixture_services() {
  return json::array({
      layer_service("Wi-Fi", "en0",
                    {{"web", layer_proxy(true, "127.0.0.1", 7890)},
                     {"secure", layer_proxy(true, "proxy.lan", 0)},
                     {"socks", layer_proxy(false, "s", 1080)},
                     {"bypass", {"*.local", "169.254/16"}}}),
      layer_service("Bob's Wi-Fi", "en1"),
      layer_service("Disabled", "en5", {{"enabled", false}}),
      layer_service("VPN", "utun3"),
  });
}

class NetworksetupLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmoran-networksetup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VELMORAN_STANDIN_STATE_DIR", dir_.c_str(), 1);
    set_message_language("en");
    platform::set_tool_paths(platform::ToolPaths::in_directory(fs::path(VELMORAN_BINARY_DIR) / "standins/macos"));
    write_state({{"services", fixture_services()}});
  }

  void TearDown() override {
    set_networksetup_deadlines({});
    set_sysproxy_script_lock(std::nullopt);
    platform::set_tool_paths(platform::ToolPaths::platform_default());
    unsetenv("VELMORAN_STANDIN_STATE_DIR");
    set_message_language("zh");
    fs::remove_all(dir_);
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
  }

  void write_state(const json& state) { std::ofstream(dir_ / "networksetup.state.json") << state.dump(); }
  void control(const json& c) { std::ofstream(dir_ / "networksetup.control.json") << c.dump(); }
  void clear_calls() { fs::remove(dir_ / "networksetup.calls"); }

  json live(const std::string& name) {
    const json state = json::parse(slurp(dir_ / "networksetup.state.json"));
    for (const auto& s : state["services"])
      if (s["name"] == name) return s;
    return nullptr;
  }

  std::vector<Words> calls() {
    std::vector<Words> out;
    std::istringstream lines(slurp(dir_ / "networksetup.calls"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line).get<Words>());
    return out;
  }

  bool called(const Words& words) {
    for (const auto& c : calls())
      if (c == words) return true;
    return false;
  }

  fs::path dir_;
};

TEST_F(NetworksetupLayer, ReadsServicesSnapshotsAndDevices) {
  auto services = list_network_services();
  ASSERT_TRUE(services) << localized(services.error());
  EXPECT_EQ(*services, (Words{"Wi-Fi", "Bob's Wi-Fi", "VPN"}));

  clear_calls();
  auto wifi = read_service_snapshot("Wi-Fi");
  ASSERT_TRUE(wifi) << localized(wifi.error());
  ServiceSnapshot expected;
  expected.web = ProxyEndpoint{"127.0.0.1", 7890};
  expected.bypass = "*.local\n169.254/16";
  EXPECT_EQ(*wifi, expected);
  EXPECT_EQ(calls(), (std::vector<Words>{{"-getwebproxy", "Wi-Fi"},
                                         {"-getsecurewebproxy", "Wi-Fi"},
                                         {"-getsocksfirewallproxy", "Wi-Fi"},
                                         {"-getproxybypassdomains", "Wi-Fi"}}));

  auto bob = read_service_snapshot("Bob's Wi-Fi");
  ASSERT_TRUE(bob) << localized(bob.error());
  ServiceSnapshot nothing_set;
  nothing_set.bypass = "";
  EXPECT_EQ(*bob, nothing_set);

  EXPECT_EQ(any_proxy_enabled("Wi-Fi"), true);
  EXPECT_EQ(any_proxy_enabled("Bob's Wi-Fi"), false);
  EXPECT_EQ(excluded_services(), std::set<std::string>{"VPN"});

  // The secure proxy reports itself on without a port: the snapshot has no endpoint, so it does not
  // match the live settings; a snapshot of what the tool prints does.
  EXPECT_EQ(snapshot_matches_live("Wi-Fi", *wifi), false);
  EXPECT_EQ(snapshot_matches_live("Bob's Wi-Fi", *bob), true);
}

TEST_F(NetworksetupLayer, SetsProxiesThenSwitchesThemOff) {
  auto commands = set_proxy_commands("Wi-Fi", 7899, {"corp.example"});
  for (auto& line : set_proxy_commands("Bob's Wi-Fi", 7899, {"corp.example"})) commands.push_back(line);
  const std::string tool = (fs::path(VELMORAN_BINARY_DIR) / "standins/macos/networksetup").string();
  EXPECT_EQ(commands[4], "'" + tool + "' '-setwebproxy' 'Bob'\\''s Wi-Fi' '127.0.0.1' '7899'");
  auto set = run_sysproxy_script(commands, false);
  ASSERT_TRUE(set) << localized(set.error());

  for (const char* name : {"Wi-Fi", "Bob's Wi-Fi"}) {
    SCOPED_TRACE(name);
    const json s = live(name);
    for (const char* kind : {"web", "secure", "socks"})
      EXPECT_EQ(s[kind], layer_proxy(true, "127.0.0.1", 7899)) << kind;
    EXPECT_EQ(s["bypass"], json({"127.0.0.1", "localhost", "192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "*.local",
                                 "*.sentry.io", "corp.example"}));
  }

  clear_calls();
  auto off = switch_off_service_proxies({"Wi-Fi", "Bob's Wi-Fi", "VPN", "Gone"});
  ASSERT_FALSE(off);
  // networksetup reports on standard output; its standard error is empty.
  EXPECT_EQ(localized(off.error()),
            "Gone: networksetup -getwebproxy Gone: Gone is not a recognized network service.\n"
            "** Error: The parameters were not valid.\n\nExit status: exit status: 4");
  for (const char* name : {"Wi-Fi", "Bob's Wi-Fi"})
    for (const char* kind : {"web", "secure", "socks"}) EXPECT_EQ(live(name)[kind]["enabled"], false) << name << kind;
  // VPN had nothing on: no command was sent for it.
  EXPECT_FALSE(called({"-setwebproxystate", "VPN", "off"}));
  EXPECT_TRUE(called({"-setsocksfirewallproxystate", "Bob's Wi-Fi", "off"}));

  // Nothing on anywhere: an empty script, and success.
  EXPECT_TRUE(switch_off_service_proxies({"Wi-Fi", "VPN"}));
  EXPECT_TRUE(run_sysproxy_script({}, false));
}

TEST_F(NetworksetupLayer, RestoresWhatDiffersAndVerifiesIt) {
  SnapshotMap saved;
  saved["Wi-Fi"].web = ProxyEndpoint{"proxy.lan", 3128};
  saved["Wi-Fi"].bypass = "";
  saved["Bob's Wi-Fi"] = ServiceSnapshot{};  // already as live; bypass not recorded
  clear_calls();
  auto restored = restore_and_verify_snapshot(saved);
  ASSERT_TRUE(restored) << localized(restored.error());
  const json wifi = live("Wi-Fi");
  EXPECT_EQ(wifi["web"], layer_proxy(true, "proxy.lan", 3128));
  EXPECT_EQ(wifi["secure"]["enabled"], false);
  EXPECT_EQ(wifi["socks"]["enabled"], false);
  EXPECT_EQ(wifi["bypass"], json::array());
  EXPECT_TRUE(called({"-setproxybypassdomains", "Wi-Fi", "Empty"}));
  for (const auto& c : calls()) EXPECT_FALSE(c[0].starts_with("-set") && c[1] == "Bob's Wi-Fi") << c[0];

  // A saved host the tool cannot print back (it trims it) never verifies.
  SnapshotMap unreachable;
  unreachable["Wi-Fi"].web = ProxyEndpoint{" padded", 1};
  unreachable["Bob's Wi-Fi"].socks = ProxyEndpoint{" padded", 2};
  auto english = restore_and_verify_snapshot(unreachable);
  ASSERT_FALSE(english);
  EXPECT_EQ(localized(english.error()),
            "Bob's Wi-Fi: system proxy restore did not match saved snapshot; "
            "Wi-Fi: system proxy restore did not match saved snapshot");
  auto chinese = IN_ZH(restore_and_verify_snapshot(unreachable));
  ASSERT_FALSE(chinese.empty());
  EXPECT_EQ(chinese, "Bob's Wi-Fi: 系统代理恢复结果与快照不一致；Wi-Fi: 系统代理恢复结果与快照不一致");

  EXPECT_EQ(localized(rollback_incomplete_text(core::Message::verbatim("x"))), "; rollback incomplete: x");
  EXPECT_EQ(IN_ZH(rollback_incomplete_text(core::Message::verbatim("x"))), "；回滚未完成：x");
}

// The settings saved before a takeover come back whatever their size: a bypass list of 16,000
// entries makes a script of about 400 KiB, more than the system lets one argument be.
TEST_F(NetworksetupLayer, ALongSavedBypassListIsRestoredInOneScript) {
  ServiceSnapshot saved;
  std::string bypass;
  for (int i = 0; i < 16'000; ++i) bypass += (i > 0 ? "\n" : "") + fmt::format("host-{:05}.corp.example", i);
  saved.bypass = bypass;
  auto restored = run_sysproxy_script(restore_snapshot_commands("Wi-Fi", saved), true);
  ASSERT_TRUE(restored) << localized(restored.error());
  const json list = live("Wi-Fi")["bypass"];
  ASSERT_EQ(list.size(), 16'000u);
  EXPECT_EQ(list.front(), "host-00000.corp.example");
  EXPECT_EQ(list.back(), "host-15999.corp.example");
  EXPECT_EQ(live("Wi-Fi")["web"]["enabled"], false);
}

TEST_F(NetworksetupLayer, FailingToolAndScript) {
  control({{"fail_status", 1}, {"fail_stderr", "boom\n"}, {"only", "-getsecurewebproxy"}});
  clear_calls();
  auto english = read_service_snapshot("Wi-Fi");
  ASSERT_FALSE(english);
  EXPECT_EQ(localized(english.error()), "networksetup -getsecurewebproxy Wi-Fi: boom\nExit status: exit status: 1");
  EXPECT_FALSE(called({"-getsocksfirewallproxy", "Wi-Fi"}));  // the first failure ends the read
  auto chinese = IN_ZH(any_proxy_enabled("Wi-Fi"));
  ASSERT_FALSE(chinese.empty());
  EXPECT_EQ(chinese, "networksetup -getsecurewebproxy Wi-Fi: boom\n退出状态：exit status: 1");

  // Stop at the first failure: Bob's secure proxy fails, so its SOCKS proxy is never set.
  control(
      {{"fail_status", 3}, {"fail_stderr", "denied"}, {"only", "-setsecurewebproxy"}, {"only_service", "Bob's Wi-Fi"}});
  auto commands = set_proxy_commands("Wi-Fi", 7000, {});
  for (auto& line : set_proxy_commands("Bob's Wi-Fi", 7000, {})) commands.push_back(line);
  auto stopped = run_sysproxy_script(commands, false);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(localized(stopped.error()), "Re-enable system proxy manually to authorize recovery: exit status: 3 denied");
  EXPECT_EQ(live("Wi-Fi")["socks"], layer_proxy(true, "127.0.0.1", 7000));
  EXPECT_EQ(live("Bob's Wi-Fi")["web"], layer_proxy(true, "127.0.0.1", 7000));
  EXPECT_TRUE(live("Bob's Wi-Fi")["socks"].is_null());
  // Keep going: every command runs; the failure still decides the status.
  auto kept = IN_ZH(run_sysproxy_script(commands, true));
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept, "请手动重新开启系统代理以授权恢复：exit status: 3 denied");
  EXPECT_EQ(live("Bob's Wi-Fi")["socks"], layer_proxy(true, "127.0.0.1", 7000));

  // A user without administrator rights: the tool's refusal, which it prints on standard output,
  // reaches the failure text through the script's standard error.
  control({{"require_admin", true}});
  auto refused = run_sysproxy_script(proxy_off_commands("Wi-Fi"), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(localized(refused.error()),
            "Re-enable system proxy manually to authorize recovery: exit status: 14 "
            "** Error: Command requires admin privileges.\n** Error: Command requires admin privileges.\n"
            "** Error: Command requires admin privileges.\n");
  EXPECT_EQ(live("Wi-Fi")["web"]["enabled"], true);
  EXPECT_EQ(read_service_snapshot("Wi-Fi").has_value(), true);

  // A failing script reports at most 8,192 bytes of its output; a character cut there is left out.
  const std::string prefix = "Re-enable system proxy manually to authorize recovery: exit status: 1 ";
  control({{"fail_status", 1}, {"fail_stderr", std::string(20000, 'x')}});
  EXPECT_EQ(localized(run_sysproxy_script(proxy_off_commands("Wi-Fi"), true).error()), prefix + std::string(8192, 'x'));
  std::string accents = "a";
  for (int i = 0; i < 5000; ++i) accents += "\xC3\xA9";
  control({{"fail_status", 1}, {"fail_stderr", accents}});
  EXPECT_EQ(localized(run_sysproxy_script(proxy_off_commands("Wi-Fi"), true).error()),
            prefix + accents.substr(0, 8191));

  // No tool at all.
  platform::set_tool_paths(platform::ToolPaths::in_directory(dir_ / "missing"));
  EXPECT_EQ(localized(list_network_services().error()), "run networksetup: No such file or directory");
}

TEST_F(NetworksetupLayer, ScriptStatusOfBothForms) {
  // Every command runs; the last failure decides.
  EXPECT_EQ(localized(run_sysproxy_script({"echo one; (exit 3)", "echo two; (exit 5)"}, true).error()),
            "Re-enable system proxy manually to authorize recovery: exit status: 5 one\ntwo\n");
  // The first failure ends the script.
  EXPECT_EQ(localized(run_sysproxy_script({"echo one", "(exit 4)", "echo three"}, false).error()),
            "Re-enable system proxy manually to authorize recovery: exit status: 4 one\n");
}

TEST_F(NetworksetupLayer, TheScriptLockIsHeldUntilTheLastProcessOfAScriptHasEnded) {
  set_sysproxy_script_lock(dir_ / "sysproxy-script.lock");
  const std::string order = (dir_ / "order").string(), go = (dir_ / "go").string();
  // The script ends at once but leaves a process behind, as a killed instance leaves its script;
  // that process goes on once the test lets it.
  auto left = run_sysproxy_script(
      {"{ (while [ ! -e '" + go + "' ]; do sleep 0.02; done; echo left >> '" + order + "') >/dev/null 2>&1 & }"}, true);
  ASSERT_TRUE(left) << localized(left.error());
  EXPECT_FALSE(wait_for_running_scripts(std::chrono::milliseconds(100)));
  std::ofstream(dir_ / "go").put('\n');
  // The next script runs only after it.
  auto next = run_sysproxy_script({"echo next >> '" + order + "'"}, true);
  ASSERT_TRUE(next) << localized(next.error());
  EXPECT_EQ(slurp(order), "left\nnext\n");
  EXPECT_TRUE(wait_for_running_scripts(std::chrono::milliseconds(100)));
}

TEST(ExitStatusText, SaysHowTheChildEnded) {
  platform::ProcessOutcome outcome;
  outcome.exit_code = 4;
  EXPECT_EQ(exit_status_text(outcome), "exit status: 4");
  outcome.exit_code = -1;
  outcome.signal = 9;
  EXPECT_EQ(exit_status_text(outcome), "signal: 9 (SIGKILL)");
  outcome.signal = 6;
  outcome.core_dumped = true;
  EXPECT_EQ(exit_status_text(outcome), "signal: 6 (SIGABRT) (core dumped)");
}

TEST_F(NetworksetupLayer, HangingToolIsStopped) {
  set_networksetup_deadlines({std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
  control({{"hang_seconds", 1.5}, {"only", "-getwebproxy"}});
  EXPECT_EQ(localized(read_service_snapshot("Wi-Fi").error()),
            "networksetup -getwebproxy Wi-Fi: did not finish within 0.3 s and was stopped");
  EXPECT_EQ(IN_ZH(read_service_snapshot("Wi-Fi")), "networksetup -getwebproxy Wi-Fi: 0.3 秒内未结束，已被终止");

  // The script's deadline kills the shell and the networksetup it started: had the hanging
  // networksetup survived, it would switch the web proxy off once its sleep ended.
  control({{"hang_seconds", 1.5}, {"only", "-setwebproxystate"}});
  EXPECT_EQ(localized(run_sysproxy_script(proxy_off_commands("Wi-Fi"), true).error()),
            "Background system proxy recovery timed out; re-enable system proxy manually");
  EXPECT_EQ(IN_ZH(run_sysproxy_script(proxy_off_commands("Wi-Fi"), true)),
            "后台系统代理恢复超时，请手动重新开启系统代理");
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  const json wifi = live("Wi-Fi");
  EXPECT_EQ(wifi["web"]["enabled"], true);
  EXPECT_EQ(wifi["secure"]["enabled"], true);
}

}  // namespace
}  // namespace velmoran::app::sysproxy
