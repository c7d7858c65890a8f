// test-label: settings
#include <gtest/gtest.h>

#include "app/state/change_test_support.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/language/message_language.h"
#include "app/settings/settings_commands.h"
#include "app/settings/test_support.h"
#include "core/fs/fault.h"
#include "core/store/store_commit.h"

namespace velmoran::app::settings {
namespace {

using namespace test;
using core::EngineKind;
using core::StoreSchema;
using S = state::EngineRun;
using state::ApplyPlan;
using state::choose_plan;
using state::plan_name;
using state::selection_changed;

// Pins the choice of plan as a table. A stopped or crashed engine gets PersistOnly whatever
// changed. HotReload needs a running engine that is not sing-box, both flags true and the same
// port; the remaining rows expect Restart.
TEST(ConfigChangePlan, FollowsTheEngineStateAndWhatChanged) {
  StoreSchema base = core::default_store_schema();
  StoreSchema port = base;
  port.engine.mixed_port = 7999;
  StoreSchema singbox = base;
  singbox.engine.engine = EngineKind::Singbox;
  struct Case {
    const StoreSchema* before;
    const StoreSchema* after;
    S state;
    // Passed to `choose_plan` as its last two arguments. Either one being false turns the
    // HotReload of an otherwise equal row into Restart.
    bool endpoint, previous;
    ApplyPlan plan;
  };
  // Rows with the same document before and after show that the plan rests on the engine's state,
  // not on finding a difference. The two rows with port 7999 differ in state alone: Restart when
  // running, PersistOnly when stopped.
  const Case cases[] = {
      {&base, &base, S::Stopped, true, true, ApplyPlan::PersistOnly},
      {&base, &base, S::Crashed, true, true, ApplyPlan::PersistOnly},
      {&base, &base, S::Running, true, true, ApplyPlan::HotReload},
      {&base, &base, S::Running, false, true, ApplyPlan::Restart},
      {&base, &base, S::Running, true, false, ApplyPlan::Restart},
      {&base, &base, S::Starting, true, true, ApplyPlan::Restart},
      {&singbox, &singbox, S::Running, true, true, ApplyPlan::Restart},
      {&base, &port, S::Running, true, true, ApplyPlan::Restart},
      {&base, &port, S::Stopped, true, true, ApplyPlan::PersistOnly},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_plan(*c.before, *c.after, c.state, c.endpoint, c.previous), c.plan)
        << static_cast<int>(c.state) << " " << plan_name(c.plan);
}

// Checks one difference at a time against the base document `a`. DNS, the content of the active
// profile and its id each count as a change, but just while the engine runs and the new document
// is not on sing-box.
TEST(ConfigChangeSelection, ComparesDnsAndTheActiveProfileOnARunningMihomo) {
  StoreSchema a = core::default_store_schema();
  a.profiles.push_back({.id = "p1", .content = "x"});
  // Both profiles have the same content, so the later switch to "p2" can be noticed by its id
  // alone.
  a.profiles.push_back({.id = "p2", .content = "x"});
  a.active_profile = "p1";
  StoreSchema dns = a;
  dns.dns.mode = core::DnsMode::Custom;
  StoreSchema content = a;
  content.profiles[0].content = "y";
  StoreSchema other = a;
  other.active_profile = "p2";
  StoreSchema missing = a;
  // An id that matches no profile still counts as a changed selection.
  missing.active_profile = "gone";
  EXPECT_FALSE(selection_changed(a, a, S::Running));
  EXPECT_TRUE(selection_changed(a, dns, S::Running));
  EXPECT_TRUE(selection_changed(a, content, S::Running));
  EXPECT_TRUE(selection_changed(a, other, S::Running));
  EXPECT_TRUE(selection_changed(a, missing, S::Running));
  EXPECT_FALSE(selection_changed(a, dns, S::Starting));
  // Built from `dns`, so the DNS difference is still there; the answer turns false because of the
  // engine alone.
  StoreSchema sb = dns;
  sb.engine.engine = EngineKind::Singbox;
  EXPECT_FALSE(selection_changed(a, sb, S::Running));
}

// The application as a configuration change sees it: the store in a temporary data directory,
// the engine state, and the transaction's log lines and reports recorded.
struct ChangeHost final : state::testing::ScriptedChangeEngine {
  // Hooks the callback after a change to check that the service still reports itself as changing
  // at that moment. A null `changes` fails the expectation instead of being dereferenced.
  ChangeHost() {
    on_after_change = [this] { EXPECT_TRUE(changes && changes->changing()); };
  }
  // Set in SetUp, after the service is built, because the service takes the host's address in its
  // constructor and so the host must exist first.
  state::ConfigChangeService* changes = nullptr;
  // Another name for the base class's `reports`, not a copy, so reports recorded there show up
  // here.
  std::vector<state::ConfigChangeReport>& applied = reports;
};

// Runs the real store and change services over a temporary directory with a scripted engine.
// Member order matters: `changes` holds references to the store, the phase and the host, and being
// declared after them it is destroyed before them.
class SettingsPreferences : public ::testing::Test {
 protected:
  // The language is set for each test because one of them switches it and the others compare
  // English texts.
  void SetUp() override {
    set_message_language("en");
    core::Store opened = *core::open_store(dir.path);
    // Writes `store.json` at once, so `on_disk` and the checks of the file's time have a file to
    // read before any setting is changed.
    ASSERT_TRUE(core::save_store(opened));
    store = std::make_unique<state::StoreService>(std::move(opened));
    changes = std::make_unique<state::ConfigChangeService>(*store, phase, &host);
    host.changes = changes.get();
    activity = load_daily_state(dir.path);
  }
  // Refers to the fixture's members, so it must not outlive the test. The empty render check makes
  // `set_dns_settings` skip that step, and the unknown program folder is given as an empty
  // optional.
  SettingsContext ctx() {
    return SettingsContext{*store, *changes, *activity, shell, nullptr, dir.path, {}, follow_ups};
  }
  // An in-memory change of the document, as another writer would make it.
  void edit(const std::function<void(StoreSchema&)>& change) {
    store->write([&](state::StoreWriter& w) { w.replace([&](core::Store& s) { change(s.schema); }); });
  }
  // Parses the file afresh instead of asking the store, so a value that changed in memory alone is
  // noticed.
  StoreSchema on_disk() { return *core::parse_store_json(read_file(dir.path / "store.json")); }

  TempDir dir;
  std::unique_ptr<state::StoreService> store;
  state::AppPhase phase;
  ChangeHost host;
  std::unique_ptr<state::ConfigChangeService> changes;
  std::unique_ptr<ActivityState> activity;
  // Follow-ups that do nothing; these tests do not look at the window or the menu.
  struct : SettingsMediator {
    void apply_main_window_theme(const std::string&) override {}
    void refresh_status_menu() override {}
  } follow_ups;
  // Must stay above `shell`, which is initialised by dereferencing it.
  std::unique_ptr<platform::HeadlessShell> shell_owner = std::make_unique<platform::HeadlessShell>();
  platform::HeadlessShell& shell = *shell_owner;
};

// Flips each preference and looks for the new value in memory and in the file, then makes a save
// fail and expects the two to agree still.
TEST_F(SettingsPreferences, PreferencesAreSavedAndAFailedSaveFollowsTheDisk) {
  auto c = ctx();
  EXPECT_EQ(update_settings_json(c), R"({"auto_check":true,"auto_download":false})");
  // Pairs each field with a getter of its own, so a wrong mapping in `set_preference` shows up as
  // a value that did not flip. The getters are captureless lambdas, which convert to plain
  // function pointers.
  for (auto [field, get] : std::initializer_list<std::pair<Preference, bool (*)(const StoreSchema&)>>{
           {Preference::LightweightClose, [](const StoreSchema& s) { return s.ui.lightweight_close; }},
           {Preference::UpdateAutoCheck, [](const StoreSchema& s) { return s.update.auto_check; }},
           {Preference::UpdateAutoDownload, [](const StoreSchema& s) { return s.update.auto_download; }},
           {Preference::FlagEmoji, [](const StoreSchema& s) { return s.engine.flag_emoji; }},
           {Preference::DeepLinkImportConfirm, [](const StoreSchema& s) { return s.ui.deep_link_import_confirm; }},
       }) {
    // Taken from the current value, so the call is a real change and is not answered by the
    // shortcut for unchanged switches.
    const bool flipped = !get(store->snapshot()->schema);
    ASSERT_TRUE(set_preference(c, field, flipped));
    EXPECT_EQ(get(store->snapshot()->schema), flipped);
    EXPECT_EQ(get(on_disk()), flipped);
  }
  // A save that fails before the new file is in place: the head text, memory as on disk.
  core::fs::ScopedFsFaults faults;
  // Makes the rename of the new file onto `store.json` fail with EIO, so the old file stays in
  // place.
  faults.arm({core::fs::FsOp::Rename, EIO, dir.path / "store.json"});
  // A message is rendered when it is read, not when it arises, so this setting decides the
  // language of the text checked below.
  set_message_language("zh");
  auto r = set_preference(c, Preference::LightweightClose, !store->snapshot()->schema.ui.lightweight_close);
  ASSERT_FALSE(r);
  EXPECT_TRUE(localized(r.error()).starts_with("保存失败：")) << localized(r.error());
  EXPECT_EQ(store->snapshot()->schema, on_disk());
}

// A switch set to the value it has, or the DNS settings as they are, answer at once: the armed
// rename fault would fail any save.
TEST_F(SettingsPreferences, AnUnchangedSettingIsNotSaved) {
  auto c = ctx();
  // Taken before the calls, to show at the end that the file was not written.
  const auto before = fs::last_write_time(dir.path / "store.json");
  core::fs::ScopedFsFaults faults;
  faults.arm({core::fs::FsOp::Rename, EIO});
  const auto doc = store->snapshot();
  ASSERT_TRUE(set_preference(c, Preference::DeepLinkImportConfirm, doc->schema.ui.deep_link_import_confirm));
  ASSERT_TRUE(set_preference(c, Preference::LightweightClose, doc->schema.ui.lightweight_close));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(set_preference(c, Preference::UpdateAutoCheck, doc->schema.update.auto_check));
  ASSERT_TRUE(set_preference(c, Preference::UpdateAutoDownload, doc->schema.update.auto_download));
  ASSERT_TRUE(set_preference(c, Preference::FlagEmoji, doc->schema.engine.flag_emoji));
  // Passes a separate copy, so the shortcut has to compare by value and not by address.
  ASSERT_TRUE(set_dns_settings(c, core::DnsSettings(doc->schema.dns)));
  EXPECT_EQ(fs::last_write_time(dir.path / "store.json"), before);
  // The scripted host logged no plan, so the DNS call ended before the transaction; the empty
  // snapshot list shows that no older version of the file was put aside either.
  EXPECT_TRUE(host.log.empty());
  EXPECT_TRUE(core::list_snapshots(dir.path / "store.json").value().empty());
}

// Follows one setting through reading, validation and the plans of the transaction. The steps
// build on each other: the engine state, the engine kind and the exit phase set in one step hold
// for the later ones.
TEST_F(SettingsPreferences, DnsSettingsAreReadValidatedAndAppliedThroughTheChange) {
  auto c = ctx();
  EXPECT_EQ(dns_settings_json(c),
            R"({"mode":"inherit","proxy_nameservers":[],"direct_nameservers":[],"bootstrap_nameservers":[]})");
  struct Arg {
    const char* json;
    bool ok;
  };
  // The mode may be a plain string or an object with a null value, and the array form may leave
  // out trailing fields. Refused are a wrong payload, a wrong letter case, a repeated key, a fifth
  // element where there are four fields, and a number as a server.
  for (auto [json, ok] : std::initializer_list<Arg>{{R"({"mode":"custom"})", true},
                                                    {R"({"mode":{"custom":null}})", true},
                                                    {R"(["custom",["1.1.1.1"]])", true},
                                                    {R"({"mode":{"custom":1}})", false},
                                                    {R"({"mode":"Custom"})", false},
                                                    {R"({"mode":"custom","mode":"custom"})", false},
                                                    {R"(["custom",[],[],[],[]])", false},
                                                    {R"({"proxy_nameservers":[1]})", false}})
    EXPECT_EQ(read_dns_settings_argument(json).has_value(), ok) << json;

  // Well formed but without servers, so it gets past the reader and is stopped by the validation
  // inside the change, before a report is made.
  core::DnsSettings custom_empty;
  custom_empty.mode = core::DnsMode::Custom;
  auto r = set_dns_settings(c, custom_empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "Custom DNS requires at least one upstream (proxy or direct)");
  EXPECT_TRUE(host.applied.empty());

  // Inherit with filled lists passes without validation; saving the same again changes nothing.
  core::DnsSettings inherit;
  // This would be no valid server in custom mode.
  inherit.proxy_nameservers = {"not a server"};
  ASSERT_TRUE(set_dns_settings(c, inherit));
  ASSERT_TRUE(set_dns_settings(c, inherit));
  EXPECT_EQ(store->snapshot()->schema.dns, inherit);
  // One entry after two calls: the second found equal settings and did not start a transaction.
  EXPECT_EQ(host.log, (std::vector<std::string>{"config change: PersistOnly"}));
  EXPECT_EQ(host.applied.size(), 1u);

  // A running mihomo takes it by hot reload, with the outbound tested around it.
  host.state = S::Running;
  // Differs from the stored settings in its mode as well as its lists, so the report below must
  // show a changed selection.
  core::DnsSettings custom;
  custom.mode = core::DnsMode::Custom;
  custom.proxy_nameservers = {"https://1.1.1.1/dns-query"};
  custom.direct_nameservers = {"223.5.5.5"};
  ASSERT_TRUE(set_dns_settings(c, custom));
  EXPECT_EQ(on_disk().dns, custom);
  EXPECT_EQ(host.log.back(), "config change: HotReload");
  EXPECT_TRUE(host.applied.back().selection_changed);
  EXPECT_TRUE(host.applied.back().success);
  // The port in the call is that of the stored document, read here instead of written out, so the
  // check does not depend on the default port.
  EXPECT_EQ(host.calls.back(), "reload rendered " + std::to_string(store->snapshot()->schema.engine.mixed_port));

  // sing-box wants IP addresses for direct upstreams.
  edit([&](core::StoreSchema& doc) { doc.engine.engine = EngineKind::Singbox; });
  core::DnsSettings host_name = custom;
  // The proxy server stays as it was, so the refusal can come from the direct one alone.
  host_name.direct_nameservers = {"dns.example"};
  r = set_dns_settings(c, host_name);
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "sing-box direct DNS must use an IP address to avoid resolution loops");

  // While the application prepares to exit nothing runs.
  phase.set_exit_phase(state::ExitPhase::Preparing);
  const auto applied = host.applied.size();
  // Changed so that the settings differ from the stored ones; equal ones would be answered with
  // success before the exit phase is looked at.
  custom.proxy_nameservers = {"https://8.8.8.8/dns-query"};
  r = set_dns_settings(c, custom);
  ASSERT_FALSE(r);
  EXPECT_EQ(localized(r.error()), "Application is preparing to exit; retry after canceling exit");
  EXPECT_EQ(host.applied.size(), applied);
  // A refused change must not leave the service marked as changing.
  EXPECT_FALSE(changes->changing());
}

// Takes the setting through an unchanged value, a failed restart, a stopped engine, sing-box and a
// failed save. The counts of log lines and reports add up over the whole test, so a new step in
// the middle shifts the later ones.
TEST_F(SettingsPreferences, UnifiedDelayOnEachEngine) {
  auto c = ctx();
  // Read from the store, so the test flips the value correctly whichever default it has.
  const bool stored = store->snapshot()->schema.engine.unified_delay;
  // The stored value: nothing at all.
  ASSERT_TRUE(set_unified_delay(c, stored));
  EXPECT_TRUE(host.log.empty());
  // mihomo, engine starting: the change restarts it; a restart that fails rolls back and nothing
  // is stored.
  host.state = S::Starting;
  // One entry for each restart: the first, with the new value, fails with "boom", and the second,
  // which restores the previous state, succeeds.
  host.restart_errors = {std::string("boom"), std::nullopt};
  auto refused = set_unified_delay(c, !stored);
  ASSERT_FALSE(refused);
  EXPECT_EQ(localized(refused.error()), "Switch failed; restored previous state: boom");
  EXPECT_EQ(host.log, std::vector<std::string>{"config change: Restart"});
  EXPECT_EQ(on_disk().engine.unified_delay, stored);
  // Engine stopped: the store alone.
  host.state = S::Stopped;
  // The same value that was refused above, so it is still a real change and shows that the
  // rollback left nothing behind.
  ASSERT_TRUE(set_unified_delay(c, !stored));
  EXPECT_EQ(host.log.back(), "config change: PersistOnly");
  EXPECT_EQ(on_disk().engine.unified_delay, !stored);
  // sing-box: only the store.
  edit([&](core::StoreSchema& doc) { doc.engine.engine = EngineKind::Singbox; });
  ASSERT_TRUE(set_unified_delay(c, stored));
  // Still the Restart and the PersistOnly line from before: the sing-box route saves without the
  // transaction and so adds neither a line nor a report.
  EXPECT_EQ(host.log.size(), 2u);
  // The failed restart was reported too, which is why there are two.
  EXPECT_EQ(host.applied.size(), 2u);
  EXPECT_EQ(on_disk().engine.unified_delay, stored);
  // A failed save: the transaction's text with the save's context, memory as on disk, and the
  // events still follow.
  edit([&](core::StoreSchema& doc) { doc.engine.engine = EngineKind::Mihomo; });
  const auto disk_before = on_disk();
  core::fs::ScopedFsFaults faults;
  faults.arm({core::fs::FsOp::Rename, EIO, dir.path / "store.json"});
  // The sing-box step stored the original value again, so its opposite is a change and forces a
  // save. The engine is stopped, so the save is what fails, not a restart.
  auto r = set_unified_delay(c, !stored);
  ASSERT_FALSE(r);
  EXPECT_TRUE(localized(r.error()).starts_with("Switch failed; restored previous state: Save failed: "))
      << localized(r.error());
  // The third report belongs to this failed change: a failure is reported as well, with `success`
  // false.
  EXPECT_EQ(host.applied.size(), 3u);
  EXPECT_FALSE(host.applied.back().success);
  EXPECT_EQ(store->snapshot()->schema.engine.unified_delay, stored);
  EXPECT_EQ(on_disk().engine.unified_delay, disk_before.engine.unified_delay);
}

}  // namespace
}  // namespace velmoran::app::settings
