#pragma once
// The fixture of the system-proxy tests: a private state directory for the networksetup stand-in
// (its services, its fault switches and its record of calls), the tool-path table pointed at the
// build's stand-ins, English messages, and a controller whose journals lie in the same directory.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/language/message_language.h"
#include "app/network/sysproxy/controller.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/platform/tools/tool_paths.h"
#include "core/fs/fault.h"

namespace velmoran::app::sysproxy::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using Words = std::vector<std::string>;

inline json endpoint(const std::string& server, int port, bool enabled = true) {
  return {{"enabled", enabled}, {"server", server}, {"port", port}};
}
inline json ours(int port) { return endpoint("127.0.0.1", port); }

// One enabled service with a device; `extra` sets its proxies, bypass list and the rest.
inline json service(const std::string& name, const std::string& device, json extra = json::object()) {
  json s = {{"name", name}, {"enabled", true}, {"hardware_port", name}, {"device", device}};
  s.update(extra);
  return s;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Evaluates the expression with Chinese as the message language (the tests run in English): a
// failure or a message comes out as its Chinese words (a success as no words), anything else as it is.
struct ChineseMessages {
  ChineseMessages() { set_message_language("zh"); }
  ~ChineseMessages() { set_message_language("en"); }
};
template <class T>
T words_of(T value) {
  return value;
}
template <class T>
std::string words_of(const Result<T>& result) {
  return result ? std::string() : localized(result.error());
}
inline std::string words_of(const core::Message& message) { return localized(message); }
#define IN_ZH(expr)                                            \
  ([&] {                                                       \
    ::velmoran::app::sysproxy::testing::ChineseMessages zh_;   \
    return ::velmoran::app::sysproxy::testing::words_of(expr); \
  }())

// The mixed port the tests take over with.
inline constexpr std::uint16_t kPort = 7890;

class StandinTest : public ::testing::Test {
 protected:
  // The directory and the controller exist from construction on, so that fixtures can hand the
  // controller to members of their own.
  StandinTest()
      : dir_(make_dir()), controller_(std::make_unique<SysproxyController>(dir_ / "data" / "sysproxy-journal.json")) {
    fs::create_directory(dir_ / "data");
  }

  static fs::path make_dir() {
    char tmpl[] = "/tmp/velmoran-sysproxy-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }

  void SetUp() override {
    setenv("VELMORAN_STANDIN_STATE_DIR", dir_.c_str(), 1);
    set_message_language("en");
    platform::set_tool_paths(platform::ToolPaths::in_directory(fs::path(VELMORAN_BINARY_DIR) / "standins/macos"));
  }

  void TearDown() override {
    core::fs::disarm_fs_faults();
    set_networksetup_deadlines({});
    platform::set_tool_paths(platform::ToolPaths::platform_default());
    unsetenv("VELMORAN_STANDIN_STATE_DIR");
    set_message_language("zh");
    fs::remove_all(dir_);
  }

  void services(json list) { std::ofstream(dir_ / "networksetup.state.json") << json{{"services", list}}.dump(); }
  // Replaced in one rename: a stand-in running meanwhile reads the old switches or the new ones.
  void control(const json& c) {
    const fs::path next = dir_ / "networksetup.control.json.next";
    std::ofstream(next) << c.dump();
    fs::rename(next, dir_ / "networksetup.control.json");
  }
  void no_faults() { fs::remove(dir_ / "networksetup.control.json"); }
  void clear_calls() { fs::remove(dir_ / "networksetup.calls"); }

  // The stand-in's record of one service, as it is now.
  json live(const std::string& name) {
    const json state = json::parse(slurp(dir_ / "networksetup.state.json"));
    for (const auto& s : state["services"])
      if (s["name"] == name) return s;
    return nullptr;
  }
  // The web, secure and SOCKS proxy and the bypass list of a service, for comparisons.
  json proxies(const std::string& name) {
    const json s = live(name);
    json out = json::object();
    for (const char* key : {"web", "secure", "socks", "bypass"}) out[key] = s.contains(key) ? s[key] : json(nullptr);
    return out;
  }

  // What networksetup reports for a service: the settings as the application sees them.
  ServiceSnapshot snapshot(const std::string& name) {
    auto s = read_service_snapshot(name);
    EXPECT_TRUE(s) << (s ? "" : localized(s.error()));
    return s.value_or(ServiceSnapshot{});
  }

  std::vector<Words> calls() {
    std::vector<Words> out;
    std::istringstream lines(slurp(dir_ / "networksetup.calls"));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line).get<Words>());
    return out;
  }
  // The calls that change a setting.
  std::vector<Words> set_calls() {
    std::vector<Words> out;
    for (auto& c : calls())
      if (!c.empty() && c[0].starts_with("-set")) out.push_back(std::move(c));
    return out;
  }

  fs::path journal() const { return controller_->journal_path(); }
  fs::path tun_journal() const { return controller_->tun_journal_path(); }
  void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  bool exists(const fs::path& p) const { return fs::exists(p); }

  fs::path dir_;
  std::unique_ptr<SysproxyController> controller_;
};

}  // namespace velmoran::app::sysproxy::testing
