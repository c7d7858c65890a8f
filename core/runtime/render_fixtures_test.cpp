// test-label: render
// Whole renders of fixture profiles, byte for byte, as the engine is given them: the render and the
// runtime settings in one pass, for mihomo and sing-box, with LAN access, TUN and the controller
// port varied. The fixtures hold a subscription's own controller, servers and listeners.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/test_support.h"
#include "core/runtime/runtime_settings.h"

namespace velmoran::core::render {
namespace {

namespace fs = std::filesystem;
using test_support::en;

const fs::path kData = fs::path(VELMORAN_SOURCE_DIR) / "core/render/testdata";

std::string read(const std::string& name) {
  std::ifstream in(kData / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class NoScripts final : public ScriptRunner {
 public:
  std::expected<std::string, ScriptError> run(std::string_view, std::string_view, Deadline) const override {
    return std::unexpected(ScriptError{ScriptError::Kind::WorkerFailed, {}});
  }
};

struct Case {
  const char* expected;  // file in testdata
  const char* profile;   // file in testdata
  EngineKind engine;
  bool lan;
  bool tun;
  std::uint16_t controller_port;
  const char* mode;
  bool custom_dns;
};

StoreSchema store_for(const Case& c) {
  StoreSchema store;
  Profile p;
  p.id = "p1";
  p.content = read(c.profile);
  if (c.engine == EngineKind::Singbox && std::string_view(c.profile).ends_with(".yaml")) {
    // sing-box cannot take the subscription's own DNS: the user removed it.
    const auto from = p.content.find("dns:\n");
    p.content.erase(from, p.content.find("proxies:\n") - from);
  }
  // A Clash profile gets a merge override that puts a rule first.
  if (std::string_view(c.profile).ends_with(".yaml")) p.override_ids = {"m"};
  store.profiles.push_back(std::move(p));
  store.active_profile = "p1";
  store.overrides.push_back(
      {"m", "merge", OverrideKind::Merge, true, "+rules: [\"DOMAIN,merged.example,DIRECT\"]\n", {}});
  store.engine.engine = c.engine;
  store.engine.allow_lan = c.lan;
  store.engine.mixed_port = 7890;
  store.engine.flag_emoji = true;
  if (c.custom_dns) store.dns = {DnsMode::Custom, {"https://dns.example/dns-query"}, {"192.0.2.53"}, {}};
  return store;
}

TEST(RenderFixtures, ByteForByte) {
  const Case cases[] = {
      {"mihomo-lan-off.yaml", "clash-hostile.yaml", EngineKind::Mihomo, false, false, 9097, "global", true},
      {"mihomo-lan-on-tun-no-controller.yaml", "clash-hostile.yaml", EngineKind::Mihomo, true, true, 0, "rule", false},
      {"singbox-converted.json", "clash-hostile.yaml", EngineKind::Singbox, false, false, 9097, "direct", true},
      {"singbox-native-tun-no-controller.json", "native-hostile.json", EngineKind::Singbox, false, true, 0, "rule",
       false},
  };
  const NoScripts scripts;
  const RenderEnv env{scripts};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const StoreSchema store = store_for(c);
    runtime::RuntimeSettings s;
    s.secret = "our-secret";
    s.mixed_port = store.engine.mixed_port;
    s.controller_port = c.controller_port;
    s.engine = c.engine;
    s.allow_lan = c.lan;
    s.tun_enable = c.tun;
    s.ipv6_default_route = !c.tun;
    s.mode = c.mode;
    auto rendered = runtime::render_for_engine(store, true, s, env);
    ASSERT_TRUE(rendered) << (rendered.error().final_failure ? en(*rendered.error().final_failure)
                                                             : en(render_error_message(rendered.error().error)));
    EXPECT_EQ(rendered->config, read(c.expected));

    // The same as the render followed by the runtime settings on its text.
    auto plain = render_engine_config(store, true, env);
    ASSERT_TRUE(plain);
    EXPECT_EQ(rendered->config, *runtime::apply_runtime_settings(plain->config, s));
  }
}

}  // namespace
}  // namespace velmoran::core::render
