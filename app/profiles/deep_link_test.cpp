// test-label: profiles
// Deep links: which links are ours, the confirmation (its texts, its 60 seconds, when it is
// required), the import with its notices, and one worker at a time.
#include "app/profiles/deep_link.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/language/result.h"
#include "app/profiles/test_support.h"
#include "core/store/store_commit.h"

namespace velmoran::app::profiles {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test_support::ProfilesHarness;
using test_support::reply;
using test_support::Request;
using test_support::TestServer;

using test_support::kClash;

std::string link_to(const std::string& url) {
  return "velmoran://import?url=" + core::url::percent_encode(url, core::url::EncodeSet::component);
}

bool settle(DeepLinks& links) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (links.import_in_flight()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void set_ui(ProfilesHarness& h, std::string lang, bool confirm) {
  auto r = h.service().commit([&](core::StoreSchema& s) -> Result<> {
    s.ui.lang = lang;
    s.ui.deep_link_import_confirm = confirm;
    return {};
  });
  ASSERT_TRUE(r);
}

TEST(DeepLinks, WhichLinksCarryASubscription) {
  struct Case {
    std::string link;
    std::optional<std::string> carried;
  } cases[] = {
      {"velmoran://import?url=https%3A%2F%2Fsub.example%2Fs%3Ft%3D1", "https://sub.example/s?t=1"},
      {"velmoran://import/any/path?x=1&&url=http%3A%2F%2Fa.example%2Fa+b&url=https%3A%2F%2Fb.example#f",
       "http://a.example/a%20b"},  // the first url pair; "+" is a blank before parsing
      {"VELMORAN://import?url=https%3A%2F%2Fa.example", "https://a.example/"},
      {"velmoran://settings?url=https%3A%2F%2Fa.example", std::nullopt},
      {"velmoran://Import?url=https%3A%2F%2Fa.example", std::nullopt},
      {"velmoran://import?url=ftp%3A%2F%2Fa.example%2Fx", std::nullopt},
      {"velmoran://import?url=https%3A%2F%2F", std::nullopt},
      {"velmoran://import?u=https%3A%2F%2Fa.example", std::nullopt},
      {"other://import?url=https%3A%2F%2Fa.example", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = carried_subscription_url(c.link);
    EXPECT_EQ(url ? std::optional(url->href()) : std::nullopt, c.carried) << c.link;
  }
}

TEST(DeepLinks, DialogTextsByTheUiLanguage) {
  const auto en = confirm_dialog("https://sub.example:8443", "en");
  EXPECT_EQ(en.title, "Velmoran import confirmation");
  EXPECT_EQ(en.message,
            "https://sub.example:8443\n\nImport a subscription from the source above? This may change how your traffic "
            "is routed. Confirm within 60 seconds.\nYou can turn this off in Settings → Application & updates.");
  EXPECT_EQ(en.confirm, "Import");
  EXPECT_EQ(en.cancel, "Cancel");
  const auto zh = confirm_dialog("https://a.example", "zh");
  EXPECT_EQ(zh.title, "Velmoran 导入确认");
  EXPECT_TRUE(zh.message.starts_with("https://a.example\n\n是否从上方来源导入订阅？"));
  EXPECT_EQ(zh.confirm, "导入");
  EXPECT_EQ(confirm_dialog("x", "zh-CN").confirm, "Import");  // Chinese only for exactly "zh"
}

TEST(DeepLinks, ConfirmedImportPublishesTheOriginAndSwitches) {
  ProfilesHarness h;
  TestServer server([](const Request&) { return reply(200, kClash); });
  DeepLinks links;
  links.attach(h.ctx);
  h.app.answers.push_back("Import");
  links.handle_deep_link_url(link_to(server.url("/s")));
  ASSERT_TRUE(settle(links));

  ASSERT_EQ(h.app.asks.size(), 1u);
  const std::string origin = fmt::format("http://127.0.0.1:{}", server.port());
  EXPECT_EQ(h.app.asks[0][0], "Velmoran import confirmation");  // the store's default language is "en"
  EXPECT_TRUE(h.app.asks[0][1].starts_with(origin + "\n\n")) << h.app.asks[0][1];
  EXPECT_EQ(h.window.presented, 1);
  auto notices = h.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "import.done");
  EXPECT_EQ(notices[0].source, "deep-link-import");
  // The notice center masks what follows the origin when it stores the notice.
  EXPECT_TRUE(notices[0].description.starts_with(origin)) << notices[0].description;
  EXPECT_EQ(notices[0].actions, (std::vector{core::notices::NoticeAction::ContinueSetup}));
  const auto profiles = h.store()->schema.profiles;
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].url, server.url("/s"));
  EXPECT_EQ(h.events("profile://switched"), (std::vector<std::string>{json(profiles[0].id).dump()}));
  EXPECT_EQ(h.surfaces.status_menu_refreshes, 1);
}

// A confirmed link whose server answers text that is not YAML (a tab inside an explicit key, a
// control character there): an error notice with the reader's reason and position, nothing stored,
// and the next link imports.
TEST(DeepLinks, AConfirmedLinkToTextThatIsNotYamlImportsNothingAndTheNextLinkWorks) {
  ProfilesHarness h;
  TestServer server([](const Request& r) {
    if (r.target == "/tab") return reply(200, "proxies: []\n? a:\t?\n");
    if (r.target == "/control") return reply(200, "? \x02:\t?");
    return reply(200, kClash);
  });
  DeepLinks links;
  links.attach(h.ctx);
  const std::pair<std::string, std::string> cases[] = {
      {"/tab", "yaml: mapping keys are not allowed in this context at line 2 column 6"},
      {"/control", "yaml: control characters are not allowed (U+0002) at line 1 column 3"},
  };
  for (const auto& [path, error] : cases) {
    h.app.answers.push_back("Import");
    links.handle_deep_link_url(link_to(server.url(path)));
    ASSERT_TRUE(settle(links)) << path;
    const auto failed = h.notices().front();
    EXPECT_EQ(failed.code, "import.failed") << path;
    EXPECT_TRUE(failed.details.ends_with(" " + error)) << failed.details;
  }
  EXPECT_TRUE(h.files().empty());
  EXPECT_TRUE(h.events("profile://switched").empty());

  h.app.answers.push_back("Import");
  links.handle_deep_link_url(link_to(server.url("/good")));
  ASSERT_TRUE(settle(links));
  EXPECT_EQ(h.notices().front().code, "import.done");
  ASSERT_EQ(h.store()->schema.profiles.size(), 1u);
  EXPECT_EQ(h.store()->schema.profiles[0].url, server.url("/good"));
}

TEST(DeepLinks, CancelledLateOrUnansweredConfirmationsImportNothing) {
  ProfilesHarness h;
  TestServer server([](const Request&) { return reply(200, kClash); });
  DeepLinks links;
  links.attach(h.ctx);
  h.app.answers = {std::string("Cancel"), std::nullopt, std::string("Import")};
  int asked = 0;
  h.app.on_ask = [&] {
    // The third answer comes 70 seconds after the dialog opened.
    if (++asked == 3) h.clock.advance(70s);
  };
  for (int i = 0; i < 3; ++i) {
    links.handle_deep_link_url(link_to(server.url("/s")));
    ASSERT_TRUE(settle(links));
  }
  EXPECT_EQ(h.app.asks.size(), 3u);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(h.notices().empty());
  EXPECT_EQ(h.window.presented, 0);
}

TEST(DeepLinks, WithoutConfirmationOnlyWhileAnotherProfileIsActive) {
  ProfilesHarness h;
  TestServer server([](const Request& r) { return r.target == "/bad" ? reply(404, "") : reply(200, kClash); });
  set_ui(h, "zh", false);
  DeepLinks links;
  links.attach(h.ctx);
  // No active profile yet: the new one would decide what runs, so the user is asked all the same.
  h.app.answers.push_back("导入");
  links.handle_deep_link_url(link_to(server.url("/first")));
  ASSERT_TRUE(settle(links));
  EXPECT_EQ(h.app.asks.size(), 1u);
  EXPECT_EQ(h.store()->schema.profiles.size(), 1u);

  // Now another profile is active: no dialog, the window comes forward and the import starts.
  links.handle_deep_link_url(link_to(server.url("/second")));
  ASSERT_TRUE(settle(links));
  EXPECT_EQ(h.app.asks.size(), 1u);
  EXPECT_EQ(h.store()->schema.profiles.size(), 2u);
  EXPECT_EQ(h.notices().front().actions, std::vector<core::notices::NoticeAction>{});

  // A failed import is an error notice: the origin, a colon and the error (the notice center masks
  // the address when it stores the details).
  links.handle_deep_link_url(link_to(server.url("/bad")));
  ASSERT_TRUE(settle(links));
  const auto failed = h.notices().front();
  EXPECT_EQ(failed.code, "import.failed");
  EXPECT_EQ(failed.kind, core::notices::NoticeKind::Error);
  EXPECT_NE(failed.details.find("Subscription fetch failed: HTTP 404"), std::string::npos) << failed.details;
}

// Without confirmation the rule is decided when the profile is added: the active profile removed
// while the subscription downloads does not let the unasked import take its place.
TEST(DeepLinks, AnUnaskedImportNeverBecomesActiveWhenTheActiveProfileGoesDuringTheFetch) {
  ProfilesHarness h;
  std::promise<void> fetching, removed;
  auto removed_future = removed.get_future().share();
  TestServer server([&](const Request& r) {
    if (r.target == "/slow") {
      fetching.set_value();
      removed_future.wait();
    }
    return reply(200, kClash);
  });
  set_ui(h, "en", false);
  h.app.answers.push_back("Import");
  DeepLinks links;
  links.attach(h.ctx);
  links.handle_deep_link_url(link_to(server.url("/first")));
  ASSERT_TRUE(settle(links));
  ASSERT_TRUE(h.store()->schema.active_profile);
  const std::string first = *h.store()->schema.active_profile;

  links.handle_deep_link_url(link_to(server.url("/slow")));
  fetching.get_future().wait();
  ASSERT_TRUE(h.service().commit([&](core::StoreSchema& s) -> Result<> {
    std::erase_if(s.profiles, [&](const core::Profile& p) { return p.id == first; });
    s.active_profile.reset();
    return {};
  }));
  removed.set_value();
  ASSERT_TRUE(settle(links));
  EXPECT_EQ(h.app.asks.size(), 1u);
  ASSERT_EQ(h.store()->schema.profiles.size(), 1u);
  EXPECT_EQ(h.store()->schema.profiles[0].url, server.url("/slow"));
  EXPECT_FALSE(h.store()->schema.active_profile);
  EXPECT_EQ(h.notices().front().code, "import.done");
  EXPECT_EQ(h.notices().front().actions, std::vector<core::notices::NoticeAction>{});
  EXPECT_EQ(h.events("profile://switched").size(), 1u);  // the first import's only
}

TEST(DeepLinks, OneWorkerAtATimeAndEventsAsAWhole) {
  ProfilesHarness h;
  TestServer server([](const Request&) { return reply(200, kClash); });
  DeepLinks links;
  links.attach(h.ctx);
  std::atomic<bool> release{false};
  h.app.on_ask = [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  };
  h.app.answers = {std::string("Import"), std::string("Import")};
  links.handle_deep_link_url(link_to(server.url("/one")));
  // While the first dialog is open, a second link is dropped.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (h.app.asks.empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  links.on_deep_link_event(json::array({link_to(server.url("/two"))}).dump());
  release = true;
  ASSERT_TRUE(settle(links));
  EXPECT_EQ(h.app.asks.size(), 1u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/one");

  // Afterwards links are accepted again; an event with anything but links is ignored whole.
  links.on_deep_link_event(json::array({link_to(server.url("/three")), 7}).dump());
  links.on_deep_link_event("not json");
  EXPECT_FALSE(links.import_in_flight());
  links.on_deep_link_event(json::array({link_to(server.url("/three"))}).dump());
  ASSERT_TRUE(settle(links));
  EXPECT_EQ(server.requests().back().target, "/three");
}

TEST(DeepLinks, SecondLaunchHandsOverItsFirstLinkElseShowsTheWindow) {
  struct Window final : window::Presenter {
    void present_main_window(std::optional<std::string>) override { ++shown; }
    int shown = 0;
  } window;
  DeepLinks links;  // no context attached: the worker does nothing
  links.single_instance_callback(window, {"velmoran", "--flag", "velmoran://import?url=https%3A%2F%2Fa.example"}, "/");
  EXPECT_EQ(window.shown, 0);
  ASSERT_TRUE(settle(links));
  links.single_instance_callback(window, {"velmoran"}, "/");
  links.single_instance_callback(window, {"velmoran", "--flag", "https://a.example"}, "/");
  EXPECT_EQ(window.shown, 2);
}

TEST(DeepLinks, LaunchArgumentsOfTheSchemeInAnyLetterCase) {
  const std::vector<std::string> args{"/usr/bin/velmoran", "VELMORAN://import?url=https%3A%2F%2Fa",
                                      "velmoran:x",        "velmoranx://import",
                                      "https://velmoran/", "--flag"};
  EXPECT_EQ(deep_links_in(args, {"velmoran"}),
            (std::vector<std::string>{"VELMORAN://import?url=https%3A%2F%2Fa", "velmoran:x"}));
}

}  // namespace
}  // namespace velmoran::app::profiles
