// test-label: profiles
// Import from URL, text and file, and the import inspection, through the command table: the
// first profile becomes active, a duplicate is refused, the engine's compatibility decides, and
// the store is left byte for byte as it was on every failure.
#include "app/profiles/import.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/profiles/inspection.h"
#include "app/profiles/test_support.h"
#include "core/store/store_commit.h"

namespace velmoran::app::profiles {
namespace {

using json = nlohmann::json;
using test_support::ProfilesHarness;
using test_support::reply;
using test_support::Request;
using test_support::TestServer;

using test_support::kClash;
const std::string kLinks = "trojan://pw@h.example:443#HK\ntrojan://pw@h.example:443#HK\n";
// Renders on mihomo; sing-box cannot carry its dns section.
const std::string kMihomoOnly = kClash + "dns:\n  enable: true\n";

TEST(ProfileImport, NamesFromUrlsAndFiles) {
  set_message_language("en");
  EXPECT_EQ(name_from_url("https://h/sub?token=ab/cd"), "sub");  // never a piece of the query
  EXPECT_EQ(name_from_url("https://h/a/list.yaml?token=1#x/y"), "list.yaml");
  EXPECT_EQ(name_from_url("https://h/sub/"), "sub");
  EXPECT_EQ(name_from_url("https://h/"), "Subscription");
  EXPECT_EQ(name_from_url("https://h:8443"), "Subscription");
  EXPECT_EQ(name_from_url("https://h/%E8%AE%A2%E9%98%85"), "订阅");
  EXPECT_EQ(name_from_path("/x/nodes.tar.yaml"), "nodes.tar");
  EXPECT_EQ(name_from_path("/x/.profile"), ".profile");
  EXPECT_EQ(name_from_path(".."), "..");
  EXPECT_EQ(name_from_path("/x/"), "Local profile");
  set_message_language("zh");
  EXPECT_EQ(name_from_url("https://h/"), "订阅");
  const std::string id = new_profile_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id[12], '4');
}

TEST(ProfileImport, UrlImportMakesTheFirstProfileActiveAndStoresIt) {
  ProfilesHarness h;
  TestServer server(
      [](const Request&) { return reply(200, kClash, {"subscription-userinfo: upload=1; download=2; total=30"}); });
  const json first =
      h.call_json("import_profile_url", {{"url", server.url("/files/list.yaml?token=s3cret")}, {"name", nullptr}});
  EXPECT_EQ(first["name"], "list.yaml");
  EXPECT_EQ(first["kind"], "remote");
  EXPECT_EQ(first["url"], server.url("/files/list.yaml?token=s3cret"));
  EXPECT_EQ(first["content"], kClash);
  EXPECT_EQ(first["update_interval_min"], 0);
  EXPECT_EQ(first["last_updated"], 1'700'000'000);
  EXPECT_EQ(first["traffic"], json::parse(R"({"upload":1,"download":2,"total":30,"expire":0})"));
  EXPECT_EQ(h.call_json("active_profile_id"), first["id"]);
  EXPECT_EQ(h.surfaces.status_menu_refreshes, 1);

  // Pasted share links without a name: a local profile "Shared nodes"; the active one stays.
  const json second = h.call_json("import_profile_url", {{"url", kLinks}});
  EXPECT_EQ(second["name"], "Shared nodes");
  EXPECT_EQ(second["kind"], "local");
  EXPECT_TRUE(second["content"].get<std::string>().find("name: HK (2)") != std::string::npos);
  EXPECT_EQ(h.call_json("active_profile_id"), first["id"]);
  // An empty given name stays empty; HTTP in capitals is text, not a URL.
  EXPECT_EQ(h.call_json("import_profile_url", {{"url", server.url("/x")}, {"name", ""}})["name"], "");
  EXPECT_TRUE(
      h.call("import_profile_url", {{"url", "HTTP://example.com/x"}}).starts_with("ERR network: Share subscription:"));

  // What the store file holds is what the list answers.
  auto reopened = core::open_store(h.dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->schema.profiles.size(), 3u);
  EXPECT_EQ(json::parse(h.call("list_profiles")).size(), 3u);
}

TEST(ProfileImport, EveryFailureLeavesTheStoreByteForByte) {
  ProfilesHarness h;
  TestServer server([](const Request& r) { return r.target == "/404" ? reply(404, "") : reply(200, "garbage: [1"); });
  const json first = h.call_json("import_profile_content", {{"name", "base"}, {"content", kMihomoOnly}});
  const auto before = h.files();
  ASSERT_FALSE(before.empty());
  const int tray_before = h.surfaces.status_menu_refreshes;

  test_support::TempDir files;
  const auto latin1 = files.path() / "latin1.yaml";
  app::test_support::write_file(latin1, "proxies: [\xe9]\n");
  const auto big = files.path() / "big.yaml";
  app::test_support::write_file(big, std::string(kMaxFileBytes + 1, '#'));
  const auto link = files.path() / "link.yaml";
  app::test_support::write_file(files.path() / "real.yaml", kClash);
  std::filesystem::create_symlink(files.path() / "real.yaml", link);
  const auto fifo = files.path() / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string command;
    json args;
    std::string error;
  } cases[] = {
      {"import_profile_url", {{"url", server.url("/404")}}, "network: Subscription fetch failed: HTTP 404"},
      {"import_profile_url", {{"url", server.url("/bad")}}, "yaml: "},
      {"import_profile_content", {{"name", "x"}, {"content", "foo://bar"}}, "network: Share subscription: URI line 1"},
      {"import_profile_file",
       {{"path", (files.path() / "missing.yaml").string()}},
       "Failed to read file " + (files.path() / "missing.yaml").string() + ": No such file or directory"},
      {"import_profile_file",
       {{"path", latin1.string()}},
       "Failed to read file " + latin1.string() + ": stream did not contain valid UTF-8"},
      {"import_profile_file",
       {{"path", big.string()}},
       big.string() + ": network: Share subscription: content exceeds 8 MiB"},
      {"import_profile_file",
       {{"path", link.string()}},
       "Failed to read file " + link.string() + ": Too many levels of symbolic links"},
      {"import_profile_file",
       {{"path", fifo.string()}},
       "Failed to read file " + fifo.string() + ": not a regular file"},
      {"import_profile_file",
       {{"path", files.path().string()}},
       "Failed to read file " + files.path().string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    const std::string r = h.call(c.command, c.args);
    EXPECT_TRUE(r.starts_with("ERR " + c.error)) << c.command << " " << c.args.dump() << "\n" << r;
  }
  // A duplicate id is refused by the common end of every import.
  core::Profile dup;
  dup.id = first["id"];
  dup.name = "dup";
  dup.content = kClash;
  {
    auto r = add_profile_and_save(h.ctx, dup);
    ASSERT_FALSE(r);
    EXPECT_EQ(localized(r.error()), "profile " + dup.id + " already exists");
  }
  EXPECT_EQ(h.files(), before);

  // The engine of the settings decides what can be imported.
  {
    auto r = h.service().commit([](core::StoreSchema& s) -> Result<> {
      s.engine.engine = core::EngineKind::Singbox;
      return {};
    });
    ASSERT_TRUE(r);
  }
  const auto singbox_before = h.files();
  EXPECT_EQ(h.call("import_profile_content", {{"name", "x"}, {"content", kMihomoOnly}}),
            "ERR Current sing-box converter cannot preserve this profile; switch to mihomo or remove unsupported "
            "features");
  EXPECT_EQ(h.files(), singbox_before);
  EXPECT_EQ(h.surfaces.status_menu_refreshes, tray_before);  // no failure rebuilds the status menu
}

// Text that is not YAML in the ways a parser can mishandle worst (a tab inside an explicit key, a
// control character there), alone or after a good line: pasted, fetched or picked as a file, it is
// refused with the reader's reason and position, nothing is stored, and the commands keep answering.
TEST(ProfileImport, TextThatIsNotYamlIsRefusedOnEveryRoadWithItsPlace) {
  ProfilesHarness h;
  const std::pair<std::string, std::string> texts[] = {
      {"? a:\t?", "yaml: mapping keys are not allowed in this context at line 1 column 6"},
      {"? \x02:\t?", "yaml: control characters are not allowed (U+0002) at line 1 column 3"},
      {"proxies: []\n? a:\t?\n", "yaml: mapping keys are not allowed in this context at line 2 column 6"},
  };
  TestServer server([&](const Request& r) { return reply(200, texts[std::stoi(r.target.substr(1))].first); });
  test_support::TempDir files;
  const json first = h.call_json("import_profile_content", {{"name", "base"}, {"content", kClash}});
  const auto before = h.files();
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const auto& [text, error] = texts[i];
    const auto file = files.path() / fmt::format("t{}.yaml", i);
    app::test_support::write_file(file, text);
    struct Road {
      std::string command;
      json args;
      std::string answer;
    } roads[] = {
        {"import_profile_content", {{"name", "x"}, {"content", text}}, error},
        {"import_profile_url", {{"url", text}}, error},  // pasted into the address box
        {"import_profile_url", {{"url", server.url(fmt::format("/{}", i))}}, error},
        {"import_profile_file", {{"path", file.string()}}, file.string() + ": " + error},
        {"check_profile_import", {{"content", text}}, error},
    };
    for (const auto& road : roads) {
      EXPECT_EQ(h.call(road.command, road.args), "ERR " + road.answer) << road.command << " " << i;
    }
    EXPECT_EQ(h.call_json("inspect_profile_import", {{"content", text}})["status"], "invalid") << i;
  }
  EXPECT_EQ(h.files(), before);
  EXPECT_EQ(h.call_json("active_profile_id"), first["id"]);
  EXPECT_EQ(h.call_json("import_profile_content", {{"name", "after"}, {"content", kClash}})["name"], "after");
}

TEST(ProfileImport, FileImportTakesTheStemAndTheContent) {
  ProfilesHarness h;
  test_support::TempDir files;
  const auto path = files.path() / "nodes.tar.yaml";
  app::test_support::write_file(path, kClash);
  const json p = h.call_json("import_profile_file", {{"path", path.string()}});
  EXPECT_EQ(p["name"], "nodes.tar");
  EXPECT_EQ(p["kind"], "local");
  EXPECT_EQ(p["content"], kClash);
  EXPECT_FALSE(p.contains("url") && !p["url"].is_null());
}

TEST(ProfileImport, TwoImportsAtOnceBothLand) {
  ProfilesHarness h;
  auto a = h.shell.invoke("main", "import_profile_content", json{{"name", "a"}, {"content", kClash}}.dump());
  auto b = h.shell.invoke("main", "import_profile_content", json{{"name", "b"}, {"content", kClash}}.dump());
  EXPECT_TRUE(a.get().ok);
  EXPECT_TRUE(b.get().ok);
  const json list = h.call_json("list_profiles");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(list[0]["id"], list[1]["id"]);
}

std::string vless_reality() {
  return "vless://b831381d-6324-4d53-ad4f-8cda48b30811@h.example:443?security=reality&pbk="
         "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8&sid=abcd#R";
}

TEST(ImportInspection, StatusesNodeCountsAndProtocols) {
  core::StoreSchema store;
  struct Case {
    std::string content;
    std::string status;
    std::size_t count;
    std::vector<std::string> protocols;
  } cases[] = {
      {"", "empty", 0, {}},
      {" \n\t\r\n", "empty", 0, {}},
      {"  https://sub.example/x?token=1  ", "remote", 0, {}},
      {"https://sub.example/x\nhttps://sub.example/y", "invalid", 0, {}},  // not one URL: converted, and refused
      {vless_reality(), "compatible", 1, {"reality"}},
      {"proxies:\n  - {name: a, type: ss}\n  - {name: b, type: ss}\n  - {name: c, type: trojan}\n",
       "compatible",
       3,
       {"ss", "trojan"}},
      {R"({"outbounds":[{"type":"vless","tag":"v"},{"type":"selector","tag":"s"},{"type":"direct","tag":"d"}]})",
       "unsupported",
       3,
       {"vless", "other"}},  // native sing-box, on mihomo
      {"proxies: [1, {type: hysteria2}, {name: x}]\n", "compatible", 3, {"other", "hy2"}},
      {std::string(core::share_links::kMaxContentBytes + 1, 'a'), "invalid", 0, {}},
      {"proxies: 7\n", "invalid", 0, {}},
  };
  for (const auto& c : cases) {
    const json r = json::parse(inspect_profile_import(store, c.content));
    EXPECT_EQ(r["status"], c.status) << c.content.substr(0, 80);
    EXPECT_EQ(r["node_count"], c.count) << c.content.substr(0, 80);
    EXPECT_EQ(r["protocols"], json(c.protocols)) << c.content.substr(0, 80);
  }
  // The keys, in order, and the fixed table, whatever the status.
  EXPECT_EQ(
      inspect_profile_import(store, ""),
      R"({"engine":"mihomo","tested_version":"mihomo v1.19.32 / sing-box v1.14.2","status":"empty","node_count":0,)"
      R"("protocols":[],"capabilities":[{"protocol":"hy2","mihomo":"subset","singbox":"limited"},)"
      R"({"protocol":"tuic","mihomo":"subset","singbox":"subset"},)"
      R"({"protocol":"reality","mihomo":"subset","singbox":"unsupported"}]})");

  // On sing-box: the native document runs, a Clash one only through the conversion.
  store.engine.engine = core::EngineKind::Singbox;
  auto status = [&](const std::string& text) { return json::parse(inspect_profile_import(store, text))["status"]; };
  EXPECT_EQ(status(R"({"outbounds":[{"type":"direct","tag":"d"}]})"), "compatible");
  EXPECT_EQ(status(kMihomoOnly), "unsupported");
  EXPECT_EQ(json::parse(inspect_profile_import(store, ""))["engine"], "singbox");
}

TEST(ImportInspection, TheCommandAnswersForTheEngineOfTheMoment) {
  ProfilesHarness h;
  const json r = h.call_json("inspect_profile_import", {{"content", kLinks}});
  EXPECT_EQ(r["status"], "compatible");
  EXPECT_EQ(r["node_count"], 2);
  EXPECT_EQ(r["protocols"], json::array({"trojan"}));
  EXPECT_TRUE(h.files().empty());  // nothing stored
}

// The card's full check is the import's own: a text the quick inspection lets through (custom DNS
// that the final rule's target cannot carry) is refused by both with the same words, and a text the import
// takes passes it. Nothing is stored by the check.
TEST(ImportInspection, TheFullCheckRefusesWhatTheImportRefuses) {
  ProfilesHarness h;
  h.ctx.store.write([](state::StoreWriter& w) {
    w.replace([](core::Store& s) {
      s.schema.dns.mode = core::DnsMode::Custom;
      s.schema.dns.proxy_nameservers = {"https://1.1.1.1/dns-query"};
      s.schema.dns.direct_nameservers = {"223.5.5.5"};
    });
  });
  const std::string missing_group = kClash + "rules:\n  - 'MATCH,Video & Music'\n";
  EXPECT_EQ(h.call_json("inspect_profile_import", {{"content", missing_group}})["status"], "compatible");
  const std::string refusal =
      "ERR Profile is incompatible with current mihomo settings and was not imported; check the profile and DNS "
      "settings";
  EXPECT_EQ(h.call("check_profile_import", {{"content", missing_group}}), refusal);
  EXPECT_TRUE(h.files().empty());
  EXPECT_EQ(h.call("import_profile_content", {{"name", "x"}, {"content", missing_group}}), refusal);

  EXPECT_EQ(h.call("check_profile_import", {{"content", "foo://bar"}}).substr(0, 40),
            h.call("import_profile_content", {{"name", "x"}, {"content", "foo://bar"}}).substr(0, 40));
  h.ctx.store.write(
      [](state::StoreWriter& w) { w.replace([](core::Store& s) { s.schema.dns = core::DnsSettings{}; }); });
  EXPECT_EQ(h.call("check_profile_import", {{"content", "  " + kClash}}), "null");
  EXPECT_TRUE(h.files().empty());
  EXPECT_EQ(h.call_json("import_profile_content", {{"name", "x"}, {"content", kClash}})["name"], "x");
}

}  // namespace
}  // namespace velmoran::app::profiles
