// test-label: settings
// The UI settings and the engine configuration as the pages read and change them.
#include "app/commands/settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/platform/shell/headless/headless_shell.h"
#include "app/settings/language/message_language.h"
#include "core/fs/fault.h"
#include "core/fs/test_support.h"

namespace velmoran::app::commands {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using core::fs::testing::TempDir;

// Records the follow-ups instead of carrying them out: themes in call order, menu rebuilds as a
// count. Tests can thus tell a missing follow-up from a repeated one.
class FakeApp final : public SettingsMediator {
 public:
  void apply_main_window_theme(const std::string& theme) override { themes.push_back(theme); }
  void refresh_status_menu() override { ++menu_rebuilds; }
  std::vector<std::string> themes;
  int menu_rebuilds = 0;
};

// Runs the real command table over a real store in a temporary directory. A call goes through the
// headless shell to `table_.dispatch`, and the same shell collects the events that handlers emit.
// The slot starts empty, so a test calls `attach` before it expects a command to work.
class SettingsCommands : public ::testing::Test {
 protected:
  SettingsCommands() {
    // The message language is shared by the whole process. It is set here and again in the
    // destructor, so no test inherits another's choice.
    set_message_language("zh");
    // The lambda reaches `table_` through `this`; all members are constructed before this body
    // runs.
    shell_.set_ipc_handler([this](platform::IpcCall& call) { return table_.dispatch(call); });
    auto opened = core::open_store(data_dir_.path());
    EXPECT_TRUE(opened.has_value());
    store_ = std::make_unique<state::StoreService>(std::move(*opened));
  }
  ~SettingsCommands() override { set_message_language("zh"); }

  // Builds a fresh context and points the slot at it. A second call replaces the first context, so
  // no command may be running at that moment.
  void attach(std::optional<fs::path> program_dir = std::nullopt) {
    ctx_ = std::make_unique<SettingsContext>(
        SettingsContext{*store_, data_dir_.path(), std::move(program_dir), shell_, app_});
    slot_.set(*ctx_);
  }
  platform::IpcReply call(const std::string& command, const std::string& payload = "{}") {
    // The shell returns a future whatever the command's kind, so tests treat synchronous and
    // blocking commands alike.
    auto f = shell_.invoke("main", command, payload);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready) << command;
    return f.get();
  }
  // An error reply is a JSON string; parsing removes the quotes and escapes so that tests compare
  // plain text.
  std::string error(const platform::IpcReply& r) {
    EXPECT_FALSE(r.ok) << r.json;
    return json::parse(r.json).get<std::string>();
  }
  // The events sent to the pages, as "name payload".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : shell_.emitted()) out.push_back(e.event + " " + e.payload);
    return out;
  }
  // Reads the file itself rather than the store's memory, which shows that a change was really
  // written.
  json on_disk() { return json::parse(core::fs::testing::slurp(data_dir_.path() / "store.json")); }
  std::size_t snapshots() {
    std::error_code ec;
    std::size_t n = 0;
    // If the directory does not exist, `ec` is set and the loop never starts, so the count is 0.
    for (auto it = fs::directory_iterator(data_dir_.path() / "snapshots", ec); !ec && it != fs::directory_iterator();
         ++it)
      ++n;
    return n;
  }

  TempDir data_dir_;
  std::unique_ptr<state::StoreService> store_;
  FakeApp app_;
  platform::HeadlessShell shell_;
  ipc::Slot<SettingsContext> slot_;
  ipc::Slot<settings::SettingsContext> prefs_;  // the settings subsystem's commands are tested with it
  std::unique_ptr<SettingsContext> ctx_;
  // Its handlers keep references to both slots, so the slots are declared before it and destroyed
  // after it.
  ipc::CommandTable table_{{settings_commands(slot_, prefs_)}};
};

TEST_F(SettingsCommands, AFreshStoreReadsAsItsDefaults) {
  // No context is attached yet, so the handler answers the slot's own error, naming the parameter
  // and the command.
  EXPECT_EQ(error(call("get_ui_settings")), "managed state `state` is not registered yet (command `get_ui_settings`)");
  attach();
  auto ui = call("get_ui_settings");
  ASSERT_TRUE(ui.ok);
  // Compared as text, not as parsed JSON, so the order of the keys is checked too.
  EXPECT_EQ(ui.json, R"({"theme":"system","lang":"en","lightweight_close":false,"deep_link_import_confirm":true})");
  auto engine = call("get_engine_config");
  ASSERT_TRUE(engine.ok);
  // `core_installed` is false because no program folder was given and the temporary data directory
  // holds no engine.
  EXPECT_EQ(engine.json,
            R"({"engine":"mihomo","mixed_port":7897,"allow_lan":false,"flag_emoji":true,"unified_delay":true,)"
            R"("linux_wireguard_coexist":false,"proxy_bypass":[],"core_installed":false})");
}

TEST_F(SettingsCommands, ThemeIsSavedAppliedToTheMainWindowAndAnnounced) {
  attach();
  // Only the three exact names; nothing is saved, applied or sent for any other.
  for (const char* bad : {"System", "DARK", "", "auto"}) {
    EXPECT_EQ(error(call("set_theme", json{{"theme", bad}}.dump())), std::string("invalid theme: ") + bad);
  }
  // A fresh store has not written its file yet, so its absence proves that none of the refused
  // names was saved.
  EXPECT_FALSE(fs::exists(data_dir_.path() / "store.json"));
  EXPECT_TRUE(app_.themes.empty());
  EXPECT_TRUE(events().empty());

  // The default is "system", so this is a real change and goes through the save, the window and
  // the event.
  ASSERT_TRUE(call("set_theme", R"({"theme":"dark"})").ok);
  EXPECT_EQ(on_disk()["ui"]["theme"], "dark");
  EXPECT_EQ(store_->snapshot()->schema.ui.theme, "dark");
  EXPECT_EQ(app_.themes, std::vector<std::string>{"dark"});
  EXPECT_EQ(events(), std::vector<std::string>{R"(ui://theme "dark")"});
  EXPECT_EQ(json::parse(call("get_ui_settings").json)["theme"], "dark");

  // The same theme again still saves (a new snapshot) and is still announced.
  const std::size_t before = snapshots();
  ASSERT_TRUE(call("set_theme", R"({"theme":"dark"})").ok);
  EXPECT_EQ(snapshots(), before + 1);
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(SettingsCommands, LanguageIsSavedSetsTheMessageLanguageAndRebuildsTheStatusMenu) {
  attach();
  // "en-US" is refused before the store is reached, so the message language stays as the
  // constructor set it and the menu is not rebuilt.
  EXPECT_EQ(error(call("set_lang", R"({"lang":"en-US"})")), "invalid lang: en-US");
  EXPECT_EQ(message_language(), core::Language::Chinese);
  EXPECT_EQ(app_.menu_rebuilds, 0);

  ASSERT_TRUE(call("set_lang", R"({"lang":"en"})").ok);
  EXPECT_EQ(message_language(), core::Language::English);
  EXPECT_EQ(on_disk()["ui"]["lang"], "en");
  EXPECT_EQ(app_.menu_rebuilds, 1);
  ASSERT_TRUE(call("set_lang", R"({"lang":"zh"})").ok);
  EXPECT_EQ(message_language(), core::Language::Chinese);
  EXPECT_EQ(events(), (std::vector<std::string>{R"(ui://lang "en")", R"(ui://lang "zh")"}));
  EXPECT_TRUE(app_.themes.empty());
}

TEST_F(SettingsCommands, AFailedSaveAnswersItsTextAndFollowsUpWithNothing) {
  attach();
  // These two calls change the defaults "system" and "en", so each emits one event; the language
  // change also accounts for the single menu rebuild expected at the end.
  ASSERT_TRUE(call("set_theme", R"({"theme":"light"})").ok);
  ASSERT_TRUE(call("set_lang", R"({"lang":"zh"})").ok);
  const auto emitted = events().size();
  {
    // Faults live only in this block, so the checks after it run on an undisturbed file system.
    core::fs::ScopedFsFaults faults;
    // Makes the rename onto `store.json` fail. Since "zh" is stored, "en" is a real change and
    // does reach the commit.
    faults.arm({core::fs::FsOp::Rename, EIO, data_dir_.path() / "store.json"});
    // In the message language of the moment: still Chinese.
    const std::string text = error(call("set_lang", R"({"lang":"en"})"));
    EXPECT_TRUE(text.starts_with("保存失败：")) << text;
    faults.arm({core::fs::FsOp::Rename, EIO, data_dir_.path() / "store.json"});  // a fault fires once
    EXPECT_TRUE(error(call("set_theme", R"({"theme":"dark"})")).starts_with("保存失败："));
  }
  EXPECT_EQ(message_language(), core::Language::Chinese);
  EXPECT_EQ(store_->snapshot()->schema.ui.lang, "zh");
  EXPECT_EQ(store_->snapshot()->schema.ui.theme, "light");
  // The new content never replaced the file, so disk and memory both still hold the earlier
  // choice.
  EXPECT_EQ(on_disk()["ui"]["lang"], "zh");
  EXPECT_EQ(events().size(), emitted);
  EXPECT_EQ(app_.menu_rebuilds, 1);
  EXPECT_EQ(app_.themes, std::vector<std::string>{"light"});
}

TEST_F(SettingsCommands, TheConfiguredEngineCountsAsInstalledBesideTheProgramOrInBinaries) {
  TempDir program;
  const fs::path binaries = data_dir_.path() / "binaries";
  fs::create_directories(binaries);
  ::setenv("VELMORAN_MIHOMO_BIN", "/bin/sh", 1);  // plays no part
  // One engine setting, the entries created for it and the expected answer. The engine is called
  // "singbox" in the settings but its executable is "sing-box", so a file named `singbox` does not
  // count.
  struct Case {
    core::EngineKind engine;
    std::vector<fs::path> present;
    bool installed;
  } cases[] = {
      {core::EngineKind::Mihomo, {}, false},
      {core::EngineKind::Mihomo, {program.path() / "mihomo"}, true},
      {core::EngineKind::Mihomo, {binaries / "mihomo"}, true},
      {core::EngineKind::Mihomo, {binaries / "sing-box"}, false},
      {core::EngineKind::Singbox, {binaries / "sing-box"}, true},
      {core::EngineKind::Singbox, {program.path() / "singbox"}, false},
      // Any kind of entry counts, a directory included.
      {core::EngineKind::Singbox, {program.path() / "sing-box" / ""}, true},
  };
  attach(program.path());
  for (const auto& c : cases) {
    for (const auto& p : c.present) {
      // A path ending in an empty component stands for a directory: `sing-box/` has no filename,
      // so a directory is created instead of a script.
      if (p.filename().empty())
        fs::create_directories(p);
      else
        core::fs::testing::put(p, "#!/bin/sh\n", 0755);
    }
    store_->write(
        [&](state::StoreWriter& w) { w.replace([&](core::Store& s) { s.schema.engine.engine = c.engine; }); });
    auto r = call("get_engine_config");
    ASSERT_TRUE(r.ok);
    const json reply = json::parse(r.json);
    EXPECT_EQ(reply["engine"], c.engine == core::EngineKind::Singbox ? "singbox" : "mihomo");
    EXPECT_EQ(reply["core_installed"], c.installed) << (c.present.empty() ? "none" : c.present[0].string());
    // Clears the entries so that the next case starts with none. For `sing-box/`, the parent path
    // is the directory `sing-box` itself.
    for (const auto& p : c.present) fs::remove_all(p.filename().empty() ? p.parent_path() : p);
  }
  // A link whose target is gone has no metadata of its own to read through it.
  fs::create_symlink(binaries / "gone", binaries / "sing-box");
  // The last case left Singbox configured, so the broken link carries exactly the name being
  // looked for.
  EXPECT_EQ(json::parse(call("get_engine_config").json)["core_installed"], false);
  // Without the program's folder only the data directory is looked at.
  attach(std::nullopt);
  // Back to Mihomo, so that the `mihomo` file put beside the program below has the right name and
  // goes unfound only because its folder is unknown.
  store_->write([&](state::StoreWriter& w) {
    w.replace([&](core::Store& s) { s.schema.engine.engine = core::EngineKind::Mihomo; });
  });
  core::fs::testing::put(program.path() / "mihomo", "x");
  EXPECT_EQ(json::parse(call("get_engine_config").json)["core_installed"], false);
  ::unsetenv("VELMORAN_MIHOMO_BIN");
}

}  // namespace
}  // namespace velmoran::app::commands
