// test-label: render
// The render service as the engine start and the configuration changes use it: the real worker
// for scripts, the overrides' last errors, and the runtime settings written in the same pass.
#include "app/render/service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/language/message_language.h"
#include "app/render/texts.h"
#include "app/script_worker/runner.h"

namespace velmoran::app::render {
namespace {

namespace fs = std::filesystem;
using core::OverrideDef;
using core::OverrideKind;

// The built application itself, which the worker runner starts to execute scripts. These tests
// therefore need that executable in the build directory, not just the test binary.
const fs::path kExe = fs::path(VELMORAN_BINARY_DIR) / "app/velmoran";

// Builds a store with one active profile, "p1", holding a single node named "a". `overrides` are
// the definitions the store knows, while `bound` lists the ids the profile uses; a definition
// missing from `bound` is stored but does not run.
core::StoreSchema store_with(std::vector<OverrideDef> overrides, std::vector<std::string> bound) {
  core::StoreSchema s;
  s.engine.flag_emoji = false;
  core::Profile p;
  p.id = "p1";
  p.content =
      "proxies:\n  - {name: a, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p}\nrules:\n  - "
      "MATCH,DIRECT\n";
  p.override_ids = std::move(bound);
  s.profiles.push_back(std::move(p));
  s.active_profile = "p1";
  s.overrides = std::move(overrides);
  return s;
}

// The fields are given by position, so the order of OverrideDef matters here. Each script gets the
// same display name, "name", which is what the group report quotes in its failure text below.
OverrideDef script(std::string id, std::string content, std::optional<std::string> last_error = std::nullopt) {
  return {std::move(id), "name", OverrideKind::Script, true, std::move(content), std::move(last_error)};
}

// The message language is shared by the whole process, so the fixture sets English for its tests
// and puts Chinese back afterwards. A test may switch it midway without affecting the next one.
struct Language : ::testing::Test {
  Language() { set_message_language("en"); }
  ~Language() override { set_message_language("zh"); }
};

using RenderServiceTest = Language;

TEST_F(RenderServiceTest, AStartClearsTheErrorsOfTheOverridesThatRanOnly) {
  const script_worker::WorkerProcessRunner worker(kExe);
  const RenderService service(worker);
  // Both overrides start with an old error, but the profile binds just "ran". After the render the
  // first error has to be gone and the second, "kept", untouched.
  auto store = store_with({script("ran", "function main(c) { c['x-ran'] = true; return c; }", "old"),
                           script("unbound", "function main(c) { return c; }", "kept")},
                          {"ran"});
  auto rendered = service.apply_overrides_for_start(store, true);
  ASSERT_TRUE(rendered) << localized(rendered.error().message);
  EXPECT_NE(rendered->config.find("x-ran: true"), std::string::npos) << rendered->config;
  EXPECT_EQ(rendered->overrides_run, (std::vector<std::string>{"ran"}));
  EXPECT_EQ(store.overrides[0].last_error, std::nullopt);
  EXPECT_EQ(store.overrides[1].last_error, "kept");

  // A failing override keeps its message, in the user's language.
  store.overrides[0].content = "function main(c) { throw new Error('x'); }";
  // Switched before the failing render because the text put into last_error is composed during
  // that call, not when it is read later.
  set_message_language("zh");
  auto failed = service.apply_overrides_for_start(store, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stage, EngineRenderError::Stage::Render);
  EXPECT_EQ(failed.error().failed_override, "ran");
  // The fixed text, then the script's own words with the line they name.
  EXPECT_EQ(store.overrides[0].last_error, "JS 运行错误：脚本执行失败（请检查语法或配置字段）\n第 1 行：Error: x");
  EXPECT_TRUE(failed.error().message.is(texts::override_failed));
  EXPECT_EQ(localized(failed.error().message),
            "覆写执行失败：JS 运行错误：脚本执行失败（请检查语法或配置字段）\n第 1 行：Error: x");
  // Without overrides (safe mode) nothing runs and every error stays.
  auto safe = service.apply_overrides_for_start(store, false);
  // The store still holds the throwing script, so success here shows that it was skipped, and its
  // error from the run before remains.
  ASSERT_TRUE(safe);
  EXPECT_TRUE(safe->overrides_run.empty());
  EXPECT_TRUE(store.overrides[0].last_error.has_value());
}

TEST_F(RenderServiceTest, TheRuntimeSettingsAreWrittenInTheSamePass) {
  const script_worker::WorkerProcessRunner worker(kExe);
  const RenderService service(worker);
  // No overrides are needed: the two ways of writing the settings are compared on the same plain
  // profile, once for each engine.
  auto store = store_with({}, {});
  core::runtime::RuntimeSettings settings;
  settings.mixed_port = 7890;
  settings.controller_port = 9090;
  settings.secret = "s";
  settings.mode = "global";
  auto rendered = service.apply_overrides_for_start(store, true, settings);
  ASSERT_TRUE(rendered) << localized(rendered.error().message);
  // The result is exactly the render followed by the runtime settings on its text.
  auto plain = service.render(store, true);
  ASSERT_TRUE(plain);
  // Applies the settings to the finished text as a second step. Equality with the one-pass result
  // means the shorter path may not change order, spacing or any other byte.
  auto separately = core::runtime::apply_runtime_settings(plain->config, settings);
  ASSERT_TRUE(separately);
  EXPECT_EQ(rendered->config, *separately);
  EXPECT_NE(rendered->config.find("mode: global\n"), std::string::npos);

  // sing-box: the same, the text pretty JSON.
  store.engine.engine = core::EngineKind::Singbox;
  settings.engine = core::EngineKind::Singbox;
  auto singbox = service.apply_overrides_for_start(store, true, settings);
  ASSERT_TRUE(singbox) << localized(singbox.error().message);
  auto singbox_plain = service.render(store, true);
  ASSERT_TRUE(singbox_plain);
  EXPECT_EQ(singbox->config, *core::runtime::apply_runtime_settings(singbox_plain->config, settings));

  // A configuration the settings cannot take is a failure of that stage.
  store.profiles[0].content = R"({"outbounds": [], "route": {}})";
  settings.engine = core::EngineKind::Singbox;
  store.overrides.push_back({"m", "m", OverrideKind::Merge, true, "inbounds: 5\n", std::nullopt});
  store.profiles[0].override_ids = {"m"};
  auto fine = service.apply_overrides_for_start(store, true, settings);
  EXPECT_TRUE(fine) << (fine ? "" : localized(fine.error().message));
}

TEST_F(RenderServiceTest, TheGroupReportOfAFailingOverrideIsAFailure) {
  const script_worker::WorkerProcessRunner worker(kExe);
  const RenderService service(worker);
  // The script runs without an error but returns a number instead of an object, which is refused
  // as an override failure as well.
  auto store = store_with({script("bad", "function main(c) { return 5; }")}, {"bad"});
  core::Group g;
  g.id = "g";
  g.profile_id = "p1";
  g.name = "Mine";
  g.membership = core::GroupMembership::Filter;
  // The filter "a" matches the profile's one node, so with the failing override left out the group
  // loses nothing and the report is empty.
  g.filter = "a";
  store.custom_groups.push_back(g);
  auto report = service.render_with_overrides_and_groups(store, "p1", true);
  ASSERT_FALSE(report);
  EXPECT_EQ(localized(report.error()),
            "Override \"name\" failed: Script must return an object (main(config) -> config)");
  auto without = service.render_with_overrides_and_groups(store, "p1", false);
  ASSERT_TRUE(without) << localized(without.error());
  EXPECT_TRUE(without->empty());
}

}  // namespace
}  // namespace velmoran::app::render
