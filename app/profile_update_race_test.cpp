// test-label: engine
// A subscription update that finishes while the user switches to that profile: the application set
// up over the stand-in engine (as sing-box, whose restarts wait for readiness), driven through its
// command table. Whatever order the two changes take, the engine ends up running the content the
// store holds.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/data/test_home.h"
#include "app/engine/bridge/controller.h"
#include "app/engine/manager.h"
#include "app/ipc/command_table.h"
#include "app/language/message_language.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/profiles/test_server.h"
#include "app/setup.h"
#include "app/standin_app_test_support.h"
#include "app/wiring.h"
#include "core/store/store_edits.h"
#include "core/store/store_file.h"
#include "core/store/store_schema.h"
#include "standins/engine/test_harness.h"

namespace velmoran::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(ProfileUpdateRace, AnUpdateThatMeetsASwitchToItsProfileReachesTheEngine) {
  test_support::TempHome home;
  const fs::path data = home.data_dir();
  const std::uint16_t port = standin::test::free_port();

  // The subscription answers only when the test lets it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> asked;
  std::atomic<bool> asked_once{false};
  profiles::test_support::TestServer server([&](const profiles::test_support::Request&) {
    if (!asked_once.exchange(true)) asked.set_value();
    released.wait();
    return profiles::test_support::reply(200, test_support::standin_profile_text(port, "new-a"));
  });

  auto schema = core::default_store_schema();
  schema.engine.engine = core::EngineKind::Singbox;
  schema.engine.mixed_port = port;
  core::Profile p1, p2;
  p1.id = p1.name = "p1";
  p1.content = test_support::standin_profile_text(port, "local-a");
  p2.id = p2.name = "p2";
  p2.content = test_support::standin_profile_text(port, "old-a");
  p2.url = server.url("/sub");
  schema.profiles = {p1, p2};
  schema.active_profile = "p1";
  test_support::StandinApp app(data, schema, "sing-box");
  auto invoke = [&](const std::string& command, const json& args = json::object()) {
    return app.invoke(command, args);
  };
  auto answer = [](auto& f) { return test_support::StandinApp::answer(f); };
  ASSERT_TRUE(app.set_up());
  set_message_language("en");
  auto started = invoke("core_start");
  ASSERT_EQ(answer(started), "null");

  // The update is downloading; the switch to its profile begins, and its restart waits for an
  // engine slow to get ready, so the download ends while the switch is still under way.
  auto update = invoke("update_profile", {{"id", "p2"}});
  ASSERT_EQ(asked.get_future().wait_for(60s), std::future_status::ready);
  std::ofstream(data / "runtime" / "standin-faults") << "ready_delay_ms=3000\n";
  auto activate = invoke("set_active_profile", {{"id", "p2"}});
  AppState* state = app_state_lookup(app.shell);
  while (!state->changes->changing() && activate.wait_for(1ms) != std::future_status::ready) {
  }
  release.set_value();
  EXPECT_EQ(answer(activate), "null");
  const std::string updated = answer(update);
  EXPECT_FALSE(updated.starts_with("ERR")) << updated;
  fs::remove(data / "runtime" / "standin-faults");

  const auto stored = core::open_store(data)->schema;
  EXPECT_EQ(stored.active_profile, "p2");
  ASSERT_NE(core::find_profile(stored.profiles, "p2")->content.find("new-a"), std::string::npos);
  auto endpoint = engine::controller_endpoint_snapshot(state->current_core_manager());
  ASSERT_TRUE(endpoint.has_value());
  auto proxies = bridge::controller_get_json(*endpoint, "/proxies");
  ASSERT_TRUE(proxies) << localized(proxies.error());
  EXPECT_TRUE(proxies->at("proxies").contains("new-a")) << proxies->dump();
  EXPECT_FALSE(proxies->at("proxies").contains("old-a"));

  auto stopped = invoke("core_stop");
  EXPECT_EQ(answer(stopped), "null");
  set_message_language("zh");
}

}  // namespace
}  // namespace velmoran::app
