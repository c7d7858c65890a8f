// test-label: shell
#include <gtest/gtest.h>
#include <glib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/desktop/app_config.h"
#include "app/desktop/app_menu.h"
#include "app/desktop/packaged.h"
#include "app/desktop/quit_delegate.h"
#include "app/desktop/wake_observer.h"
#include "app/desktop/xdg.h"
#include "app/platform/shell/gtk/web_assets.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "tools/asset_pack.h"

namespace velmoran::app::desktop {
namespace {

namespace fs = std::filesystem;
using platform::MenuItem;

// A file that cannot be opened reads as an empty string, so a missing entry shows up as a failed
// text search in the test that called this.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

// Pins the packaged values themselves, so a deliberate change to the configuration, such as a new
// version or one more grant, has to be made here too.
TEST(PackagedConfig, IdentityWindowPolicyAndGrants) {
  auto c = load_packaged_config();
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->identifier, "com.norvale.velmoran");
  EXPECT_EQ(c->product_name, "Velmoran");
  EXPECT_EQ(c->version, "0.15.8");
  EXPECT_EQ(c->version_parts.minor, 15u);
  const auto& w = c->main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1120.0, 720.0, 880.0, 560.0));
  EXPECT_TRUE(w.centered && w.visible && w.overlay_title_bar);
  EXPECT_EQ(w.background, (platform::Rgba{10, 12, 16, 255}));
  EXPECT_EQ(c->policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; style-src-attr 'unsafe-inline'; "
            "img-src 'self' data:; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost");
#ifndef VELMORAN_RELEASE
  ASSERT_TRUE(c->dev_policy.has_value());
  EXPECT_NE(c->dev_policy->find("script-src 'self' 'unsafe-inline'"), std::string::npos);
#endif
  EXPECT_EQ(c->deep_link_schemes, std::vector<std::string>{"velmoran"});
  EXPECT_EQ(c->updater_endpoints.size(), 1u);
  EXPECT_EQ(c->updater_pubkey.size(), 152u);
  // The key is stored as base64 of a whole minisign key text, comment line included. GLib returns
  // a buffer that the caller must free, so the bytes are copied out by length before g_free. The
  // search with rfind at position 0 is a prefix test.
  gsize n = 0;
  guchar* key = g_base64_decode(c->updater_pubkey.c_str(), &n);
  const std::string key_text(reinterpret_cast<char*>(key), n);
  g_free(key);
  EXPECT_EQ(key_text.rfind("untrusted comment: minisign public key ", 0), 0u);

  EXPECT_EQ(c->grants.at("main").size(), 97u);
  EXPECT_EQ(c->grants.at("notifications").size(), 4u);
  // Label and command are checked as a pair: reading the app version is granted to main but
  // refused to notifications, and a label outside the configuration gets nothing even for a
  // command that notifications may use.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"main", "plugin:app|version", true},
      {"main", "plugin:window|start_dragging", true},
      {"main", "plugin:window|close", false},
      {"main", "plugin:autostart|enable", false},
      {"notifications", "plugin:event|listen", true},
      {"notifications", "plugin:app|version", false},
      {"notifications", "plugin:window|start_dragging", false},
      {"other", "plugin:event|listen", false},
  };
  for (const auto& [label, cmd, granted] : cases) EXPECT_EQ(command_granted(*c, label, cmd), granted) << label << " " << cmd;
}

TEST(PackagedConfig, RefusesValuesThatDoNotParse) {
  const std::string good(packaged_config_text());
  // Breaks one value in a copy of the valid text, so that a refusal can be traced to that value.
  // The search string must occur exactly as written, without added spaces: if it is not found,
  // replace throws std::out_of_range.
  auto with = [&](std::string from, std::string to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return parse_app_config(t);
  };
  // A version needs three parts, so "0.15" is refused where "0.15.8" parses. The next case shows
  // that a window labelled other cannot stand in for main.
  EXPECT_FALSE(with("\"version\":\"0.15.8\"", "\"version\":\"0.15\"").has_value());
  EXPECT_FALSE(with("\"label\":\"main\"", "\"label\":\"other\"").has_value());
  EXPECT_FALSE(parse_app_config("{").has_value());
}

TEST(PackagedAssets, EntryPageScriptsAreAdmittedByTheirDigests) {
  const auto& table = packaged_assets();
  ASSERT_NE(platform::find_asset(table, "/index.html"), nullptr);
  for (std::size_t i = 0; i < table.count; ++i) EXPECT_EQ(table.entries[i].key.substr(0, 1), "/");
  // Asking for "/" yields the entry page together with a policy extended for that response: it
  // starts from the policy given here and gains the script digests and the nonce built from "abc".
  auto served = platform::serve_asset(table, "/", "script-src 'self'; style-src 'self'", "abc");
  ASSERT_TRUE(served.has_value());
  const std::string& policy = *served->content_security_policy;
  const auto scripts = tools::inline_scripts(served->body);
  // Without this check the loop below would pass on a page with no inline scripts and prove
  // nothing.
  ASSERT_FALSE(scripts.empty());
  for (const auto& s : scripts) EXPECT_NE(policy.find(tools::csp_digest(s)), std::string::npos);
  EXPECT_NE(policy.find("'nonce-abc'"), std::string::npos);
}

// Only the exact value "en" gives English titles. "en-US" and the empty string fall to the Chinese
// ones, so there is no matching by language prefix.
TEST(AppMenu, TitlesFollowTheStoredLanguageExactly) {
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"en", "Settings…", "Edit", "Window"},
      {"zh", "设置…", "编辑", "窗口"},
      {"en-US", "设置…", "编辑", "窗口"},
      {"", "设置…", "编辑", "窗口"},
  };
  for (const auto& [lang, settings, edit, window] : cases) {
    const auto menu = app_menu_items(lang, "Velmoran");
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].label, "Velmoran");
    EXPECT_EQ(menu[0].items[1].label, settings) << lang;
    EXPECT_EQ(menu[1].label, edit) << lang;
    EXPECT_EQ(menu[2].label, window) << lang;
  }
  const auto menu = app_menu_items("en", "Velmoran");
  std::vector<std::string> first;
  // Separators are written as "-" so that one list comparison covers both the order of the items
  // and the grouping between them.
  for (const auto& i : menu[0].items) first.push_back(i.kind == MenuItem::Kind::Separator ? "-" : i.id);
  EXPECT_EQ(first, (std::vector<std::string>{"about", "app-settings", "-", "services", "-", "hide", "hide_others", "-",
                                             "quit"}));
  EXPECT_EQ(menu[0].items[1].accelerator, "CmdOrControl+,");
  EXPECT_EQ(menu[1].items.size(), 7u);
  EXPECT_EQ(menu[2].items.size(), 4u);
}

// The callback is tied to one item id. Clicks on quit and on an unknown id leave the count at 0,
// and the settings id raises it to 1.
TEST(AppMenu, OnlyTheSettingsItemOpensSettings) {
  platform::HeadlessShell shell;
  int opened = 0;
  ASSERT_TRUE(build_app_menu(shell, "en", "Velmoran", [&] { ++opened; }).has_value());
  shell.click_menu_item("quit");
  shell.click_menu_item("other-menu-item");
  EXPECT_EQ(opened, 0);
  shell.click_menu_item(kSettingsItemId);
  EXPECT_EQ(opened, 1);
}

// Points the XDG configuration and data directories at a fresh temporary tree, so the tests
// neither read nor change the desktop entries of the user who runs them.
class XdgDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into this buffer, so it has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/velmoran-xdg-XXXXXX";
    root_ = fs::path(::mkdtemp(tmpl));
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(XdgDirs, AutostartEntryIsWrittenAndRemoved) {
  // The space in the path is deliberate: the Exec line must quote it, or the desktop would read
  // the path as two arguments.
  const fs::path exe = "/opt/Velmoran App/bin/velmoran";
  EXPECT_EQ(autostart_enabled(), false);
  ASSERT_TRUE(set_autostart(exe, true).has_value());
  const fs::path entry = root_ / "config/autostart/com.norvale.velmoran.desktop";
  const std::string text = read(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/Velmoran App/bin/velmoran\"\n"), std::string::npos);
  EXPECT_EQ(autostart_enabled(), true);
  {
    // The entry still exists after this, yet it counts as disabled. Autostart therefore depends on
    // the entry's content as well as on its presence.
    std::ofstream(entry, std::ios::app) << "Hidden=true\n";
  }
  EXPECT_EQ(autostart_enabled(), false);
  ASSERT_TRUE(set_autostart(exe, false).has_value());
  EXPECT_FALSE(fs::exists(entry));
  // Disabling twice succeeds, so callers need not check first whether an entry exists.
  EXPECT_TRUE(set_autostart(exe, false).has_value());
}

TEST_F(XdgDirs, UrlHandlerBecomesTheDefaultAndKeepsOtherDefaults) {
  fs::create_directories(root_ / "config");
  // Seeds the list with a comment and an unrelated default. Registration has to merge its own line
  // into the file, because rewriting it would lose the user's other choices.
  std::ofstream(root_ / "config/mimeapps.list") << "# mine\n[Default Applications]\ntext/html=other.desktop\n";
  ASSERT_TRUE(register_url_handler("/usr/bin/velmoran", {"velmoran"}).has_value());
  const std::string entry = read(root_ / "data/applications/com.norvale.velmoran.desktop");
  // The %u stands outside the quotes, since the desktop entry format does not expand field codes
  // inside a quoted argument.
  EXPECT_NE(entry.find("\nExec=\"/usr/bin/velmoran\" %u\n"), std::string::npos);
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/velmoran;\n"), std::string::npos);
  const std::string list = read(root_ / "config/mimeapps.list");
  EXPECT_NE(list.find("text/html=other.desktop"), std::string::npos);
  EXPECT_NE(list.find("x-scheme-handler/velmoran=com.norvale.velmoran.desktop"), std::string::npos);
  EXPECT_NE(list.find("# mine"), std::string::npos);
}

TEST(Xdg, ExecQuotingAndLaunchLinks) {
  // Inside the quotes the double quote, the dollar sign and the backslash each gain a backslash,
  // while the space stays as it is.
  EXPECT_EQ(desktop_exec("/a b/\"x$\\", {"%u"}), R"("/a b/\"x\$\\" %u)");
  // The scheme matches without regard to case and needs no slashes, so the first two links pass
  // with their spelling unchanged. "velmoranx" is a different scheme, and in the https address
  // velmoran is just the host.
  const std::vector<std::string> args{"/usr/bin/velmoran", "VELMORAN://import?url=https%3A%2F%2Fa", "velmoran:x",
                                      "velmoranx://import", "https://velmoran/", "--flag"};
  EXPECT_EQ(deep_links_in(args, {"velmoran"}),
            (std::vector<std::string>{"VELMORAN://import?url=https%3A%2F%2Fa", "velmoran:x"}));
}

// Replaces the outside effects of a QuitDelegate with counters and queues, so a test decides when
// spawned or main-thread work runs. The hooks capture this, so the fixture must outlive the
// delegate and must not be moved.
struct QuitFixture {
  std::optional<std::uint8_t> phase = 0;
  int starts = 0, spawns = 0;
  std::vector<bool> answers;
  std::vector<std::function<void()>> main_queue, spawned;
  platform::ManualClock clock{true};
  QuitDelegate make() {
    QuitDelegate::Hooks h;
    h.exit_phase = [this] { return phase; };
    h.start_exit_preparation = [this] {
      ++starts;
      // Moves the phase from 0 to 1 and leaves other values alone, so a test that sets the phase
      // beforehand keeps its own value.
      if (phase == 0) phase = 1;
      return true;
    };
    h.answer = [this](bool t) { answers.push_back(t); };
    h.dispatch_main = [this](std::function<void()> f) { main_queue.push_back(std::move(f)); };
    h.spawn = [this](std::function<void()> f) {
      ++spawns;
      spawned.push_back(std::move(f));
    };
    h.clock = &clock;
    return QuitDelegate(std::move(h));
  }
};

// Two requests in a row share token 1 and cause one start and one watchdog. The first reply uses
// the token up, so the second returns false and records no answer.
TEST(QuitDelegate, DefersOnceAndEachTokenGetsOneReply) {
  QuitFixture f;
  QuitDelegate d = f.make();
  EXPECT_EQ(d.should_terminate(), TerminateAnswer::Later);
  EXPECT_EQ(d.pending(), 1u);
  EXPECT_EQ(d.should_terminate(), TerminateAnswer::Later);
  EXPECT_EQ(std::tie(f.starts, f.spawns), std::make_tuple(1, 1));

  // A blocked exit: the answer is no, and the next request starts over with the next token.
  EXPECT_TRUE(d.reply_to_terminate(false));
  EXPECT_FALSE(d.reply_to_terminate(true));
  EXPECT_EQ(f.answers, std::vector<bool>{false});
  f.phase = 0;
  EXPECT_EQ(d.should_terminate(), TerminateAnswer::Later);
  EXPECT_EQ(d.pending(), 2u);
  EXPECT_EQ(f.starts, 2);

  // The first watchdog finds its token gone and does nothing.
  f.spawned[0]();
  EXPECT_TRUE(f.main_queue.empty());
}

// Both an absent phase and phase 2 end the request at once: no token becomes pending and no exit
// preparation starts.
TEST(QuitDelegate, AnswersNowWithoutStateOrOnceTheExitIsApproved) {
  QuitFixture f;
  QuitDelegate d = f.make();
  f.phase = std::nullopt;
  EXPECT_EQ(d.should_terminate(), TerminateAnswer::Now);
  f.phase = 2;
  EXPECT_EQ(d.should_terminate(), TerminateAnswer::Now);
  EXPECT_EQ(d.pending(), 0u);
  EXPECT_EQ(f.starts, 0);
}

TEST(QuitDelegate, WatchdogAnswersYesAfterThreeHundredSecondsWhenNothingReplies) {
  QuitFixture f;
  QuitDelegate d = f.make();
  f.phase = 1;  // an exit preparation that never ends
  ASSERT_EQ(d.should_terminate(), TerminateAnswer::Later);
  const auto start = f.clock.monotonic();
  // Runs the watchdog to its end on this thread. The wait passes on the manual clock, so the 300
  // seconds cost no real time.
  f.spawned[0]();
  EXPECT_GE(f.clock.monotonic() - start, std::chrono::seconds(300));
  EXPECT_LT(f.clock.monotonic() - start, std::chrono::seconds(301));
  // The watchdog queues its answer for the main thread instead of giving it directly. Until the
  // queued call runs, no answer is recorded.
  ASSERT_EQ(f.main_queue.size(), 1u);
  f.main_queue[0]();
  EXPECT_EQ(f.answers, std::vector<bool>{true});
  EXPECT_EQ(d.pending(), 0u);
  EXPECT_FALSE(d.shutdown_watchdog_reply(1));
}

// The two refusals have different texts, which shows the order of the checks: the wrong thread is
// reported first, and the shell's lack of support appears once the call comes from the main
// thread.
TEST(QuitDelegate, InstallRefusesOffTheMainThreadAndWithoutTerminateRequests) {
  platform::HeadlessShell shell;
  std::string off_main;
  std::thread([&] {
    auto r = install_quit_delegate(shell, {});
    off_main = r ? "" : r.error();
  }).join();
  EXPECT_EQ(off_main, "退出委托必须在主线程安装");
  auto r = install_quit_delegate(shell, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "缺少 macOS 应用委托");
  EXPECT_FALSE(reply_to_terminate(true));
}

TEST(WakeObserver, WakesCollapseIntoOneEventWhileTheCounterCountsEach) {
  auto channel = std::make_shared<NetworkChangeChannel>();
  observe_wake(channel);
  // The counter belongs to the process and may already have moved, so the test compares
  // differences rather than absolute values.
  const auto before = network_change_counter().load();
  trigger_wake();
  trigger_wake();
  // Returns false because an event is already waiting, but the counter still moves: two wakes and
  // this signal make 3, while a single receive empties the channel.
  EXPECT_FALSE(channel->signal());  // a network change while a wake is queued
  EXPECT_EQ(network_change_counter().load() - before, 3u);
  EXPECT_TRUE(channel->receive(std::chrono::milliseconds(0)));
  EXPECT_FALSE(channel->receive(std::chrono::milliseconds(0)));
  channel->close();
  // A wake after close still raises the count to 4, but puts nothing in the channel.
  trigger_wake();
  EXPECT_EQ(network_change_counter().load() - before, 4u);
  EXPECT_FALSE(channel->receive(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace velmoran::app::desktop
