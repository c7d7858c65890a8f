// test-label: engine
// No override script, render or network call runs while the store's writer lock is held: the
// application set up over the stand-in engine, with a script runner and a subscription server that
// probe the lock from a thread of their own whenever they are reached. Every change that renders
// is driven: the scheduler's pass, updates of the active and of an inactive profile (both with a
// bound script and a custom group), the engine switch, the routing edits, the overrides' apply and
// the backup import.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/data/test_home.h"
#include "app/ipc/command_table.h"
#include "app/language/message_language.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/profiles/auto_update.h"
#include "app/profiles/test_server.h"
#include "app/setup.h"
#include "app/standin_app_test_support.h"
#include "app/wiring.h"
#include "core/render/render.h"
#include "core/store/store_file.h"
#include "core/store/store_schema.h"
#include "standins/engine/test_harness.h"

namespace velmoran::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Asks, from another thread, whether a writer holds the store now.
struct LockProbe {
  std::atomic<const state::StoreService*> store{nullptr};
  std::atomic<int> probes{0}, held{0};
  void check() {
    const state::StoreService* s = store.load();
    if (!s) return;
    ++probes;
    if (std::async(std::launch::async, [s] { return s->writer_busy(); }).get()) ++held;
  }
};

// Answers as the worker does (the configuration back unchanged), probing while it "runs".
class ProbingScripts final : public core::render::ScriptRunner {
 public:
  explicit ProbingScripts(LockProbe& probe) : probe_(probe) {}
  std::expected<std::string, core::render::ScriptError> run(std::string_view, std::string_view config,
                                                            core::render::Deadline) const override {
    probe_.check();
    return "\nVELMORAN_SCRIPT_RESULT " + json{{"ok", true}, {"result", std::string(config)}}.dump() + "\n";
  }

 private:
  LockProbe& probe_;
};

TEST(StoreLockProbe, NothingSlowRunsUnderTheStoreLock) {
  test_support::TempHome home;
  const fs::path data = home.data_dir();
  const std::uint16_t port = standin::test::free_port();
  LockProbe probe;
  profiles::test_support::TestServer server([&](const profiles::test_support::Request&) {
    probe.check();
    return profiles::test_support::reply(200, test_support::standin_profile_text(port, "n1"));
  });

  auto schema = core::default_store_schema();
  schema.engine.mixed_port = port;
  core::OverrideDef script{"s",         "script", core::OverrideKind::Script, true, "function main(c) { return c; }",
                           std::nullopt};
  schema.overrides = {script};
  for (const char* id : {"p1", "p2"}) {
    core::Profile p;
    p.id = p.name = id;
    p.kind = core::ProfileKind::Remote;
    p.url = server.url(std::string("/") + id);
    p.update_interval_min = 60;
    p.content = test_support::standin_profile_text(port, "n1");
    p.override_ids = {"s"};
    schema.profiles.push_back(p);
    core::Group g;
    g.id = std::string("g-") + id;
    g.profile_id = id;
    g.name = "Mine";
    g.members = {"n1"};
    g.url = "https://example.com/204";
    g.interval = 300;
    g.tolerance = 50;
    schema.custom_groups.push_back(g);
  }
  schema.active_profile = "p1";
  ProbingScripts scripts(probe);
  test_support::StandinApp app(data, schema, "mihomo", &scripts);
  auto call = [&](const std::string& command, const json& args = json::object()) { return app.call(command, args); };
  ASSERT_TRUE(app.set_up());
  set_message_language("en");
  probe.store = app_state_lookup(app.shell)->store.get();
  ASSERT_EQ(call("core_start"), "null");

  // Each step must reach the probe at least once, and never while a writer holds the store.
  auto step = [&](const char* name, const std::function<void()>& body) {
    SCOPED_TRACE(name);
    const int before = probe.probes.load(), held_before = probe.held.load();
    body();
    EXPECT_GT(probe.probes.load(), before) << "nothing was probed";
    EXPECT_EQ(probe.held.load(), held_before) << "reached while a writer held the store";
  };
  step("scheduler pass", [&] { profiles::auto_update_pass(*app.wiring.profiles()); });
  step("update of the active profile",
       [&] { EXPECT_FALSE(call("update_profile", {{"id", "p1"}}).starts_with("ERR")); });
  step("update of an inactive profile",
       [&] { EXPECT_FALSE(call("update_profile", {{"id", "p2"}}).starts_with("ERR")); });
  step("engine switch", [&] { EXPECT_EQ(call("set_engine", {{"engine", "mihomo"}}), "null"); });
  step("user rules", [&] {
    const json rules = json::array(
        {{{"id", "1"}, {"kind", "DOMAIN"}, {"value", "a.example"}, {"target", "PROXY"}, {"enabled", true}}});
    EXPECT_EQ(call("user_rules_set", {{"expected", json::array()}, {"rules", rules}}), "null");
  });
  step("custom groups", [&] {
    const json view = json::parse(call("custom_groups_get"));
    const json groups = view["groups"];
    EXPECT_EQ(call("custom_groups_set", {{"expected", groups}, {"groups", groups}, {"sourceContext", view["context"]}}),
              "null");
  });
  step("apply overrides", [&] { EXPECT_EQ(call("apply_overrides"), "null"); });
  step("backup import", [&] {
    const fs::path package = home.root() / "package.json";
    app.shell.queue_dialog_answer(package);
    ASSERT_EQ(call("export_config_package"), "true");
    app.shell.queue_dialog_answer(package);
    const std::string preview = call("preview_config_package");
    ASSERT_FALSE(preview.starts_with("ERR")) << preview;
    EXPECT_EQ(call("import_config_package", {{"id", json::parse(preview)["id"]}}), "null");
  });

  EXPECT_EQ(call("core_stop"), "null");
  set_message_language("zh");
}

}  // namespace
}  // namespace velmoran::app
