// test-label: settings
// The settings command family through the command table: the UI settings and the engine
// configuration as the pages read and change them.
#include "app/settings/settings_commands.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/language/message_language.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "core/fs/fault.h"
#include "core/fs/test_support.h"

namespace velmoran::app::settings {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Dir = core::fs::testing::TempDir;

// Records the follow-ups instead of carrying them out. The tests compare `themes` as a whole list
// and the rebuild count exactly, so an extra, missing or reordered follow-up fails them. Neither
// member is locked; the tests read them after the reply has arrived.
class FakeFollowUps final : public SettingsMediator {
 public:
  void apply_main_window_theme(const std::string& theme) override { themes.push_back(theme); }
  void refresh_status_menu() override { ++menu_rebuilds; }
  std::vector<std::string> themes;
  int menu_rebuilds = 0;
};

class SettingsCommands : public ::testing::Test {
 protected:
  // The message language is shared by the whole process, so it gets a known value here. It differs
  // on purpose from the stored default: a fresh store holds "en" while messages are Chinese, and
  // attaching the context does not bring the two together.
  SettingsCommands() {
    set_message_language("zh");
    shell_.set_ipc_handler([this](platform::IpcCall& call) { return table_.dispatch(call); });
    auto opened = core::open_store(data_dir_.path());
    EXPECT_TRUE(opened.has_value());
    store_ = std::make_unique<state::StoreService>(std::move(*opened));
    changes_ = std::make_unique<state::ConfigChangeService>(*store_, phase_);
    activity_ = load_daily_state(data_dir_.path());
  }
  // Tests here leave English set, which would otherwise carry over into whatever runs next in the
  // same process.
  ~SettingsCommands() override { set_message_language("zh"); }

  // Until this is called the slot is empty and a command answers that its state is not registered.
  // A second call replaces the context: the assignment destroys the former one before the slot
  // gets the new one, so no command may be running meanwhile.
  void attach(std::optional<fs::path> program_dir = std::nullopt) {
    ctx_ = std::make_unique<SettingsContext>(SettingsContext{*store_, *changes_, *activity_, shell_, nullptr,
                                                             data_dir_.path(), std::move(program_dir), app_});
    slot_.set(*ctx_);
  }
  // Sends one command and waits for its reply, so calls made through here run strictly one after
  // another. A test that needs two commands under way at once has to use `shell_.invoke` itself.
  platform::IpcReply call(const std::string& command, const std::string& payload = "{}") {
    auto f = shell_.invoke("main", command, payload);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready) << command;
    return f.get();
  }
  // A refused command carries its text as a JSON string. Parsing takes off the quotes and escapes,
  // so tests can compare the plain words.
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
  // Reads the file rather than the store's own snapshot, which shows that a change reached the
  // disk and not just memory.
  json on_disk() { return json::parse(core::fs::testing::slurp(data_dir_.path() / "store.json")); }
  std::size_t snapshots() {
    std::error_code ec;
    std::size_t n = 0;
    // A missing `snapshots` folder sets `ec` instead of throwing, and the count is then 0.
    for (auto it = fs::directory_iterator(data_dir_.path() / "snapshots", ec); !ec && it != fs::directory_iterator();
         ++it)
      ++n;
    return n;
  }

  // Declared first, so the folder exists before the store is opened in it and goes away after the
  // store is closed. Likewise `store_` and `phase_` come before `changes_`, which is built on
  // them, and `slot_` before the table made from it.
  Dir data_dir_;
  std::unique_ptr<state::StoreService> store_;
  state::AppPhase phase_;
  std::unique_ptr<state::ConfigChangeService> changes_;
  std::unique_ptr<ActivityState> activity_;
  FakeFollowUps app_;
  platform::HeadlessShell shell_;
  ipc::Slot<SettingsContext> slot_;
  std::unique_ptr<SettingsContext> ctx_;
  ipc::CommandTable table_{{settings_commands(slot_)}};
};

TEST_F(SettingsCommands, AFreshStoreReadsAsItsDefaults) {
  EXPECT_EQ(error(call("get_ui_settings")), "managed state `state` is not registered yet (command `get_ui_settings`)");
  attach();
  auto ui = call("get_ui_settings");
  ASSERT_TRUE(ui.ok);
  // Compared as text, not as parsed JSON, so the order of the keys is checked too.
  EXPECT_EQ(ui.json, R"({"theme":"system","lang":"en","lightweight_close":false,"deep_link_import_confirm":true})");
  auto engine = call("get_engine_config");
  ASSERT_TRUE(engine.ok);
  EXPECT_EQ(engine.json,
            R"({"engine":"mihomo","mixed_port":7897,"allow_lan":false,"flag_emoji":true,"unified_delay":true,)"
            R"("linux_wireguard_coexist":false,"proxy_bypass":[],"core_installed":false})");
}

TEST_F(SettingsCommands, ThemeIsSavedAppliedToTheMainWindowAndAnnounced) {
  attach();
  // Only the three exact names; nothing is saved, applied or sent for any other.
  for (const char* bad : {"System", "DARK", "", "auto"}) {
    // "System" and "DARK" show that case counts. The empty name is refused like the others, and
    // its answer simply ends after the colon and space.
    EXPECT_EQ(error(call("set_theme", json{{"theme", bad}}.dump())), std::string("invalid theme: ") + bad);
  }
  // Opening a store writes nothing; the file first appears with the first save, so its absence
  // proves that no refused call saved.
  EXPECT_FALSE(fs::exists(data_dir_.path() / "store.json"));
  EXPECT_TRUE(app_.themes.empty());
  EXPECT_TRUE(events().empty());

  ASSERT_TRUE(call("set_theme", R"({"theme":"dark"})").ok);
  EXPECT_EQ(on_disk()["ui"]["theme"], "dark");
  EXPECT_EQ(store_->snapshot()->schema.ui.theme, "dark");
  EXPECT_EQ(app_.themes, std::vector<std::string>{"dark"});
  EXPECT_EQ(events(), std::vector<std::string>{R"(ui://theme "dark")"});
  EXPECT_EQ(json::parse(call("get_ui_settings").json)["theme"], "dark");

  // The same theme again, or the same language, answers at once: no save, no snapshot, no event,
  // nothing applied.
  const std::size_t before = snapshots();
  const auto written = fs::last_write_time(data_dir_.path() / "store.json");
  ASSERT_TRUE(call("set_theme", R"({"theme":"dark"})").ok);
  // The value is read back from the store to be sure it is a repeat. Here that is "en", although
  // the message language is Chinese: a repeat is judged by the stored setting.
  ASSERT_TRUE(call("set_lang", json{{"lang", store_->snapshot()->schema.ui.lang}}.dump()).ok);
  EXPECT_EQ(snapshots(), before);
  EXPECT_EQ(fs::last_write_time(data_dir_.path() / "store.json"), written);
  // The one event and the one applied theme are those of the first "dark".
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(app_.themes.size(), 1u);
  EXPECT_EQ(app_.menu_rebuilds, 0);
}

TEST_F(SettingsCommands, LanguageIsSavedSetsTheMessageLanguageAndRebuildsTheStatusMenu) {
  attach();
  EXPECT_EQ(error(call("set_lang", R"({"lang":"en-US"})")), "invalid lang: en-US");
  EXPECT_EQ(message_language(), core::Language::Chinese);
  EXPECT_EQ(app_.menu_rebuilds, 0);

  // Moves the message language away from the Chinese set by the constructor. Without this the next
  // check would pass even if the command never touched it.
  set_message_language("en");
  ASSERT_TRUE(call("set_lang", R"({"lang":"zh"})").ok);
  EXPECT_EQ(message_language(), core::Language::Chinese);
  EXPECT_EQ(on_disk()["ui"]["lang"], "zh");
  EXPECT_EQ(app_.menu_rebuilds, 1);
  ASSERT_TRUE(call("set_lang", R"({"lang":"en"})").ok);
  EXPECT_EQ(message_language(), core::Language::English);
  EXPECT_EQ(app_.menu_rebuilds, 2);
  EXPECT_EQ(events(), (std::vector<std::string>{R"(ui://lang "zh")", R"(ui://lang "en")"}));
  set_message_language("zh");
  EXPECT_TRUE(app_.themes.empty());
}

// Two choices made quickly, while the store is being written: the second one stays, and the
// window, the events and the message language follow both in their order.
TEST_F(SettingsCommands, AQuickSecondChoiceIsTheOneThatStays) {
  // The second choice equals the value stored before the first. With "en" stored, "zh" and then
  // "en" arrive; if the second were compared with the store before the first was saved, it would
  // look like a repeat, be dropped, and leave "zh".
  attach();
  struct Case {
    const char* command;
    const char* key;
    const char* first;
    const char* second;  // the stored value before the first choice
    const char* event;
  } cases[] = {
      {"set_lang", "lang", "zh", "en", "ui://lang"},
      {"set_theme", "theme", "dark", "system", "ui://theme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(json::parse(call("get_ui_settings").json)[c.key], c.second);
    // Events of the earlier case are still in the list, so only those after this position are
    // compared.
    const std::size_t sent = events().size();
    // Another writer holds the store while both calls arrive.
    std::promise<void> holding, release;
    // Keeps the store busy from inside a write until `release` is set. A promise can be fulfilled
    // once only, so both are made anew for each case.
    std::thread writer([&] {
      store_->write([&](state::StoreWriter&) {
        holding.set_value();
        release.get_future().wait();
      });
    });
    // Without this wait the commands could run before the writer has the store, and the test would
    // no longer cover the overlap.
    holding.get_future().wait();
    auto first = shell_.invoke("main", c.command, json{{c.key, c.first}}.dump());
    auto second = shell_.invoke("main", c.command, json{{c.key, c.second}}.dump());
    // Must come before the join: the writer ends only once it is released.
    release.set_value();
    writer.join();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(first.get().ok);
    EXPECT_TRUE(second.get().ok);
    EXPECT_EQ(on_disk()["ui"][c.key], c.second);
    const auto all = events();
    // The lower bound is capped at the list's size, so a shortfall gives an empty range and a
    // failed comparison, not an iterator past the end.
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(sent, all.size())), all.end()),
        (std::vector<std::string>{std::string(c.event) + " \"" + c.first + "\"",
                                  std::string(c.event) + " \"" + c.second + "\""}));
  }
  EXPECT_EQ(message_language(), core::Language::English);
  EXPECT_EQ(app_.themes, (std::vector<std::string>{"dark", "system"}));
  EXPECT_EQ(app_.menu_rebuilds, 2);
}

TEST_F(SettingsCommands, AFailedSaveAnswersItsTextAndFollowsUpWithNothing) {
  attach();
  // Both values differ from the defaults "system" and "en", so each is a real save with one event,
  // giving two events before the faults begin.
  ASSERT_TRUE(call("set_theme", R"({"theme":"light"})").ok);
  ASSERT_TRUE(call("set_lang", R"({"lang":"zh"})").ok);
  const auto emitted = events().size();
  {
    core::fs::ScopedFsFaults faults;
    // Failing the rename onto `store.json` leaves the earlier file in place, which is why the disk
    // can still be read below and must still say "zh".
    faults.arm({core::fs::FsOp::Rename, EIO, data_dir_.path() / "store.json"});
    // In the message language of the moment: still Chinese.
    const std::string text = error(call("set_lang", R"({"lang":"en"})"));
    EXPECT_TRUE(text.starts_with("保存失败：")) << text;
    faults.arm({core::fs::FsOp::Rename, EIO, data_dir_.path() / "store.json"});  // a fault fires once
    EXPECT_TRUE(error(call("set_theme", R"({"theme":"dark"})")).starts_with("保存失败："));
  }
  // These checks fix the order: save first, then follow up. Switching the message language, the
  // snapshot or the window before the save succeeded would show here.
  EXPECT_EQ(message_language(), core::Language::Chinese);
  EXPECT_EQ(store_->snapshot()->schema.ui.lang, "zh");
  EXPECT_EQ(store_->snapshot()->schema.ui.theme, "light");
  EXPECT_EQ(on_disk()["ui"]["lang"], "zh");
  EXPECT_EQ(events().size(), emitted);
  EXPECT_EQ(app_.menu_rebuilds, 1);
  EXPECT_EQ(app_.themes, std::vector<std::string>{"light"});
}

// Installed means what an engine start would run: the file found beside the program, in
// `binaries` or (for mihomo) through VELMORAN_MIHOMO_BIN, and only when it answers its version probe.
TEST_F(SettingsCommands, TheConfiguredEngineIsInstalledWhenTheStartsExecutableAnswersItsVersion) {
  Dir program;
  Dir elsewhere;
  const fs::path binaries = data_dir_.path() / "binaries";
  fs::create_directories(binaries);
  // The three scripts separate output from exit code: one prints a version and succeeds, one
  // succeeds without a word, one prints but exits with 3. Only the first counts as installed.
  const std::string answers = "#!/bin/sh\necho 'Engine v1.2.3'\n";
  const std::string silent = "#!/bin/sh\nexit 0\n";
  const std::string fails = "#!/bin/sh\necho v1; exit 3\n";
  struct Case {
    core::EngineKind engine;
    // An empty path means that no file is placed. A path with a trailing slash stands for a
    // directory, and any other becomes an executable script holding `body`.
    fs::path present;
    std::string body;
    bool installed;
  } cases[] = {
      {core::EngineKind::Mihomo, {}, "", false},
      {core::EngineKind::Mihomo, program.path() / "mihomo", answers, true},
      {core::EngineKind::Mihomo, binaries / "mihomo", answers, true},
      {core::EngineKind::Mihomo, binaries / "sing-box", answers, false},
      {core::EngineKind::Singbox, binaries / "sing-box", answers, true},
      {core::EngineKind::Singbox, program.path() / "singbox", answers, false},
      // The override names mihomo only.
      {core::EngineKind::Mihomo, elsewhere.path() / "engine", answers, true},
      {core::EngineKind::Singbox, elsewhere.path() / "engine", answers, false},
      // Found but not runnable: no version line, a failing probe, a directory.
      {core::EngineKind::Mihomo, binaries / "mihomo", silent, false},
      {core::EngineKind::Mihomo, binaries / "mihomo", fails, false},
      {core::EngineKind::Singbox, program.path() / "sing-box" / "", "", false},
  };
  const auto set_engine = [&](core::EngineKind kind) {
    store_->write([&](state::StoreWriter& w) { w.replace([&](core::Store& s) { s.schema.engine.engine = kind; }); });
  };
  attach(program.path());
  for (const auto& c : cases) {
    // A trailing slash gives an empty `filename()`, but so does an empty path, hence the second
    // condition.
    if (c.present.filename().empty() && !c.present.empty())
      fs::create_directories(c.present);
    else if (!c.present.empty())
      core::fs::testing::put(c.present, c.body, 0755);
    // Set only for cases placed in `elsewhere` and cleared right after the call, so that a later
    // case cannot find its engine through it.
    if (c.present.parent_path() == elsewhere.path()) ::setenv("VELMORAN_MIHOMO_BIN", c.present.c_str(), 1);
    set_engine(c.engine);
    auto r = call("get_engine_config");
    ::unsetenv("VELMORAN_MIHOMO_BIN");
    ASSERT_TRUE(r.ok);
    const json reply = json::parse(r.json);
    EXPECT_EQ(reply["engine"], c.engine == core::EngineKind::Singbox ? "singbox" : "mihomo");
    EXPECT_EQ(reply["core_installed"], c.installed) << (c.present.empty() ? "none" : c.present.string()) << c.body;
    // Each case cleans up, or the next would find its engine. For a path with a trailing slash,
    // `parent_path()` is the directory itself: `sing-box/` gives `sing-box`.
    if (!c.present.empty()) fs::remove_all(c.present.filename().empty() ? c.present.parent_path() : c.present);
  }
  // A link whose target is gone runs nothing.
  fs::create_symlink(binaries / "gone", binaries / "sing-box");
  set_engine(core::EngineKind::Singbox);
  EXPECT_EQ(json::parse(call("get_engine_config").json)["core_installed"], false);
  // An override that names nothing leaves the other places to look.
  ::setenv("VELMORAN_MIHOMO_BIN", (elsewhere.path() / "gone").c_str(), 1);
  set_engine(core::EngineKind::Mihomo);
  // The variable still points at a missing file here, so a true answer can only come from this
  // copy in `binaries`.
  core::fs::testing::put(binaries / "mihomo", answers, 0755);
  EXPECT_EQ(json::parse(call("get_engine_config").json)["core_installed"], true);
  ::unsetenv("VELMORAN_MIHOMO_BIN");
  fs::remove(binaries / "mihomo");
  // Without the program's folder only the data directory is looked at.
  attach(std::nullopt);
  set_engine(core::EngineKind::Mihomo);
  // A working engine lies in the program's folder, yet the answer must be false, as the new
  // context was not told of that folder.
  core::fs::testing::put(program.path() / "mihomo", answers, 0755);
  EXPECT_EQ(json::parse(call("get_engine_config").json)["core_installed"], false);
}

}  // namespace
}  // namespace velmoran::app::settings
