// test-label: rules
// The routing-rule and custom-group commands on a store in a temporary directory, through the
// configuration-change transaction as the application runs it, with rule sets downloaded from
// loopback servers.
#include "app/routing/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "app/routing/commands.h"
#include "app/profiles/test_server.h"
#include "app/language/message_language.h"
#include "core/rule_sets/rule_set_content.h"
#include "core/store/store_file.h"

namespace velmoran::app::routing {
namespace {

using json = nlohmann::json;
using profiles::test_support::redirect;
using profiles::test_support::reply;
using profiles::test_support::Request;
using profiles::test_support::Response;
using profiles::test_support::TempDir;
using profiles::test_support::TestServer;
using B = core::RuleSetBehavior;

// No test here runs an override script.
class NoScripts final : public core::render::ScriptRunner {
 public:
  // Fails with a timeout if it is called, so a test that runs a script by mistake gets an override
  // failure and not a made-up result.
  std::expected<std::string, core::render::ScriptError> run(std::string_view, std::string_view,
                                                            core::render::Deadline) const override {
    return std::unexpected(core::render::ScriptError{core::render::ScriptError::Kind::Timeout, {}, {}});
  }
};

// Reduces a download to one comparable string: "OK" for success, otherwise the English message.
// The entries are not looked at, so tests that care about them check them separately.
std::string en_text(const Result<std::vector<std::string>>& r) {
  return r ? "OK" : r.error().in(core::Language::English);
}

// The application's own download options with one change, the address check. Limits such as five
// redirects and the body cap stay real, so the tests below exercise the values in use.
profiles::DirectGetOptions loopback_public() {
  auto o = RoutingContext::rule_set_download_options();
  // 127.0.0.1 plays a public server; every other address keeps its real class.
  o.is_private = [](std::string_view ip) { return ip != "127.0.0.1" && profiles::is_private_address(ip); };
  return o;
}

TEST(RuleSetDownload, EachFormatAndEachFailure) {
  // "a.com" is five characters, so with the spaces the body is exactly at the cap, and one more
  // space makes it too big. The client keeps up to one byte past the cap, so the larger body
  // arrives whole and the content parser is what refuses it.
  const std::string big_ok = "a.com" + std::string(core::rules::kRuleSetMaxBytes - 5, ' ');
  const std::string big_over = big_ok + " ";
  // Places a three-byte character where the download is cut. Six bytes go in front, then the space
  // at index cap is replaced by the character. The client keeps indexes 0 to cap, so just the
  // first of the three bytes survives and the text fails the UTF-8 check before its size is looked
  // at.
  std::string split_char = std::string(core::rules::kRuleSetMaxBytes - 1, ' ') + "a.com";
  split_char.insert(0, "b.com\n");
  split_char.replace(core::rules::kRuleSetMaxBytes, 1, "\xE4\xB8\xAD");  // a character across the cut
  TestServer server([&](const Request& r) -> Response {
    if (r.target == "/yaml") return reply(200, "payload:\n  - '+.google.com'\n  - example.org\n");
    if (r.target == "/cidr") return reply(200, "# cidrs\n10.0.0.0/8\n2001:db8::/32\n");
    if (r.target == "/classical") return reply(200, "DOMAIN-SUFFIX,example.com\nPROCESS-NAME,curl\n");
    if (r.target == "/gzip") return reply(200, profiles::test_support::gzip("a.example\n"), {"Content-Encoding: gzip"});
    if (r.target == "/missing") return reply(404, "no");
    // Text the YAML reader refuses (a tab inside an explicit key, a control character there) is
    // read as plain lines, and its lines are no entries.
    if (r.target == "/tab-key") return reply(200, "payload:\n  - a.com\n? a:\t?\n");
    if (r.target == "/control-key") return reply(200, "? \x02:\t?");
    // The length is passed because the data begins with a NUL byte, at which a plain C string
    // would end. The bytes after it are not valid UTF-8.
    if (r.target == "/binary") return reply(200, std::string("\x00\xFF\xFE\x01mrs", 7));
    if (r.target == "/big-ok") return reply(200, big_ok);
    if (r.target == "/big-over") return reply(200, big_over);
    if (r.target == "/big-split") return reply(200, split_char);
    // "/hopN" answers with N redirects before the body. "/hop5" uses up the five that are allowed
    // and succeeds, while "/hop6" needs one more and fails.
    if (r.target.starts_with("/hop")) {
      const int n = std::stoi(r.target.substr(4));
      return n > 0 ? redirect(302, fmt::format("/hop{}", n - 1)) : reply(200, "hop.example\n");
    }
    return reply(200, "bad entry with spaces\n");
  });
  const auto o = loopback_public();
  struct Case {
    std::string path;
    B behavior;
    std::vector<std::string> entries;
    std::string error;
  };
  // An empty `error` marks a case that must succeed with the given entries; otherwise the message
  // alone is compared.
  const Case cases[] = {
      {"/yaml", B::Domain, {"+.google.com", "example.org"}, ""},
      {"/cidr", B::Ipcidr, {"10.0.0.0/8", "2001:db8::/32"}, ""},
      {"/classical", B::Classical, {"DOMAIN-SUFFIX,example.com", "PROCESS-NAME,curl"}, ""},
      {"/gzip", B::Domain, {"a.example"}, ""},
      {"/big-ok", B::Domain, {"a.com"}, ""},
      {"/hop5", B::Domain, {"hop.example"}, ""},
      {"/missing", B::Domain, {}, "Rule-set download failed: HTTP 404"},
      {"/tab-key", B::Domain, {}, "Rule-set entry 1: Invalid domain or wildcard"},
      {"/control-key", B::Classical, {}, "Rule-set entry 1: Missing rule type in classical rule set"},
      {"/hop6", B::Domain, {}, "Rule-set download failed: TooManyRedirects"},
      {"/binary", B::Domain, {}, "Rule set is not UTF-8 text (binary MRS/SRS formats are not supported)"},
      {"/big-over", B::Domain, {}, "Rule set exceeds 2 MiB"},
      {"/big-split", B::Domain, {}, "Rule set is not UTF-8 text (binary MRS/SRS formats are not supported)"},
  };
  for (const auto& c : cases) {
    auto got = download_rule_set(server.url(c.path), c.behavior, o);
    // A success is asserted, not just expected, because the entries are read from the result on
    // the next line.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << en_text(got);
      EXPECT_EQ(*got, c.entries) << c.path;
    } else {
      EXPECT_EQ(en_text(got), c.error) << c.path;
    }
  }
  // The scheme is refused while the URL is checked, before any connection is tried. The case after
  // it has a valid URL with nothing expected to listen on the port, so it fails in the client
  // instead.
  EXPECT_EQ(en_text(download_rule_set("ftp://127.0.0.1/x", B::Domain, o)),
            "Rule sets require an HTTP(S) URL without embedded credentials");
  EXPECT_EQ(en_text(download_rule_set("http://127.0.0.1:1/x", B::Domain, o)),
            "Rule-set download failed: ConnectionFailed");
  // The networks are valid entries for Ipcidr but not for Domain, so the first line is refused.
  // Comparing rfind from position 0 with 0 means "starts with"; the rest of the Chinese text is
  // left open.
  EXPECT_EQ(download_rule_set(server.url("/cidr"), B::Domain, o)
                .error()
                .in(core::Language::Chinese)
                .rfind("规则集第 1 条：", 0),
            0u);
}

// Four servers play the parts: TLS, plain HTTP, a second loopback address that counts as private,
// and a public one that redirects to it. A redirect may go neither from HTTPS to HTTP nor from a
// public to a private address.
TEST(RuleSetDownload, RedirectsKeepTheirProtection) {
  TempDir dir;
  const auto cert = profiles::test_support::TestCertificate::make(dir.path());
  TestServer plain([](const Request&) { return reply(200, "plain.example\n"); });
  const std::string downgrade = plain.url("/");
  TestServer tls(
      [&](const Request& r) { return r.target == "/down" ? redirect(302, downgrade) : reply(200, "tls.example\n"); },
      &cert);
  TestServer inside([](const Request&) { return reply(200, "inside.example\n"); }, nullptr, "127.0.0.2");
  const std::string inside_url = inside.url("/");
  TestServer outside([&](const Request& r) {
    return r.target == "/in" ? redirect(302, inside_url) : reply(200, "outside.example\n");
  });
  auto o = loopback_public();
  // Makes the client accept the certificate generated for this test; the TLS cases could not get
  // as far as the redirect without it.
  o.ca_file = cert.cert;
  EXPECT_EQ(en_text(download_rule_set(tls.url("/ok"), B::Domain, o)), "OK");
  // The client's own words for these two refusals are mapped to other names by download_kind, so
  // the messages checked here are the mapped ones.
  EXPECT_EQ(en_text(download_rule_set(tls.url("/down"), B::Domain, o)),
            "Rule-set download failed: InsecureRequestHttpsOnly");
  EXPECT_EQ(en_text(download_rule_set(outside.url("/in"), B::Domain, o)), "Rule-set download failed: ConnectionFailed");
  // The second refusal reads like an ordinary connection failure, so the message alone proves
  // little. That neither target received a request shows the redirects were stopped before
  // connecting. This has to stay ahead of the direct fetch below, which does reach `inside`.
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(inside.requests().empty());
  // An address inside the network was given by the user: it may be fetched.
  EXPECT_EQ(en_text(download_rule_set(inside.url("/x"), B::Domain, o)), "OK");
}

// Two nodes and one group that uses both. Some tests replace "Proxy" by "Other" to make a target
// vanish; the match is case-sensitive, so it renames the group and the final rule but leaves the
// keys `proxies` and `proxy-groups` alone.
constexpr const char* kProfile = R"(proxies:
  - {name: n1, type: ss, server: a.example, port: 1, cipher: aes-128-gcm, password: p}
  - {name: n2, type: ss, server: b.example, port: 1, cipher: aes-128-gcm, password: p}
proxy-groups:
  - {name: Proxy, type: select, proxies: [n1, n2]}
rules:
  - MATCH,Proxy
)";

// The fixture is its own mediator: it records the notices, events and status removals the commands
// ask for, so that tests can compare them. Commands go through the handlers of the three families,
// with a real store, change service and renderer behind them.
class RoutingCommands : public ::testing::Test, public RoutingMediator {
 public:
  RoutingCommands() {
    set_message_language("en");
    rule_sets_ = rule_sets_commands(slot_);
    rules_ = rules_commands(slot_);
    groups_ = custom_groups_commands(slot_);
    // Set before the context goes into the slot, so that the commands use the loopback rule
    // however the slot keeps the context.
    ctx_.download_options = loopback_public();
    slot_.set(ctx_);
  }
  ~RoutingCommands() override { set_message_language("zh"); }

  void resolve_notices(std::string_view source) override { resolved_.emplace_back(source); }
  void emit(std::string_view event, const std::string& payload) override {
    events_.push_back(std::string(event) + " " + payload);
  }
  void forget_update_status(std::string_view key) override { forgotten_.emplace_back(key); }
  std::uint64_t unix_now_secs() override { return now_; }

  // Runs one command; its reply as JSON, or its error text.
  std::expected<json, std::string> call(const std::string& name,
                                        std::map<std::string, ipc::CommandArgs::Value> args = {}) {
    ipc::CommandContext c;
    c.command = name;
    // Array and object arguments travel as their JSON text, as the command table hands them over.
    for (auto& [k, v] : args) {
      // These argument names carry JSON, and the suffix on the key marks that form. A test that
      // passes a new array or object argument has to add its name here, or the command will not
      // find it.
      const bool json_arg = k == "draft" || k == "expected" || k == "rules" || k == "groups";
      c.args.set(json_arg ? k + "\x1fjson" : k, v);
    }
    for (auto* family : {&rule_sets_, &rules_, &groups_}) {
      if (auto h = family->handlers.find(name); h != family->handlers.end()) {
        auto r = h->second(c);
        // An error reply is itself a JSON string. Parsing it removes the quotes and escapes, so
        // tests compare the plain message.
        if (!r) return std::unexpected(json::parse(r.error()).get<std::string>());
        return json::parse(*r);
      }
    }
    // A misspelt command name throws and does not return an error text, which a test of refusals
    // could otherwise take for the command's own.
    throw std::runtime_error("no handler " + name);
  }
  // Meant for commands where the outcome matters and not the reply: the data of a successful call
  // is dropped and "OK" returned.
  std::string error_of(const std::string& name, std::map<std::string, ipc::CommandArgs::Value> args = {}) {
    auto r = call(name, std::move(args));
    return r ? "OK" : r.error();
  }

  // Adds the profile in memory. With `active` false the current choice stays, which is how a test
  // gets a second, inactive profile.
  void add_profile(std::string id, std::string content = kProfile, bool active = true) {
    core::Profile p;
    p.id = id;
    p.name = "name-" + id;
    p.content = std::move(content);
    edit([&](core::StoreSchema& doc) {
      doc.profiles.push_back(std::move(p));
      if (active) doc.active_profile = id;
    });
  }
  // Opens the store file anew on each call, so it shows what a command has saved. A change made
  // through edit() appears here only once a later command has written the document.
  core::StoreSchema on_disk() { return core::open_store(dir_.path())->schema; }

  // An in-memory change of the document, as another writer would make it.
  void edit(const std::function<void(core::StoreSchema&)>& change) {
    // Takes the store's write path but saves no file. Called from a server's reply, it changes the
    // document in the middle of a command's download, so the command must not hold the store while
    // it waits.
    store_.write([&](state::StoreWriter& w) { w.replace([&](core::Store& s) { change(s.schema); }); });
  }

  TempDir dir_;
  // Starts from an empty document and creates no file; store.json appears with the first command
  // that saves. The order of these members matters, since the services below are built on the
  // store and the phase, and the context refers to all of them.
  state::StoreService store_{core::Store{dir_.path() / "store.json", {}, {}, {}}};
  state::AppPhase phase_;
  state::ConfigChangeService changes_{store_, phase_};
  NoScripts scripts_;
  render::RenderService renderer_{scripts_};
  RoutingContext ctx_{store_, changes_, renderer_, *this};
  ipc::Slot<RoutingContext> slot_;
  ipc::CommandFamily rule_sets_, rules_, groups_;
  std::vector<std::string> resolved_, events_, forgotten_;
  // The clock is a plain number that moves only if a test adds to it, so update times can be
  // compared exactly.
  std::uint64_t now_ = 1'700'000'000;
};

// Builds the JSON of a rule-set draft. An empty `id` is sent as null, which asks for a new set;
// any other value edits the set with that id.
std::string draft(const std::string& url, const std::string& target = "Proxy", const std::string& name = "Set",
                  std::uint32_t interval = 86400, const char* behavior = "domain", const std::string& id = "") {
  json d = {{"name", name}, {"url", url}, {"behavior", behavior}, {"target", target}, {"interval_secs", interval}};
  d["id"] = id.empty() ? json(nullptr) : json(id);
  d["extra"] = {1, 2};  // other keys are ignored
  return d.dump();
}

TEST_F(RoutingCommands, RuleSetsListSaveAndRefuse) {
  // Counts the requests so that the test can tell an edit that reuses the stored entries from one
  // that fetches them again.
  int downloads = 0;
  TestServer server([&](const Request& r) {
    ++downloads;
    return reply(200, r.target == "/b" ? "b.example\n" : "a.example\nb.example\n");
  });
  // Nothing stored, no profile: no sets, only the two built-in targets.
  EXPECT_EQ(*call("rule_sets_get"), json::parse(R"({"sets":[],"targets":["DIRECT","REJECT"]})"));
  // Without a profile only the built-in targets are accepted.
  EXPECT_EQ(error_of("rule_set_save", {{"draft", draft(server.url("/a"), "Proxy")}}),
            "Policy target is invalid; select another");
  add_profile("p");
  const auto listed = *call("rule_sets_get");
  // Rule sets may point at single nodes as well as groups, so n1 and n2 are listed. The user and
  // process rules further down offer groups only.
  EXPECT_EQ(listed["targets"], json::parse(R"(["DIRECT","REJECT","Proxy","n1","n2"])"));

  // The spaces around the name, address and target and the "#x" fragment are there to be removed:
  // the stored values checked below have none of them.
  ASSERT_EQ(error_of("rule_set_save", {{"draft", draft(" " + server.url("/a") + "#x ", " Proxy ", "  Set A ")}}), "OK");
  const int first_downloads = downloads;
  auto sets = on_disk().rule_sets;
  ASSERT_EQ(sets.size(), 1u);
  // Describes a random UUID without hyphens: 12 + 1 + 3 + 1 + 15 = 32 hex digits, with the version
  // digit 4 at the thirteenth place and the variant at the seventeenth.
  EXPECT_TRUE(std::regex_match(sets[0].id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
  EXPECT_EQ(sets[0].name, "Set A");
  EXPECT_EQ(sets[0].url, server.url("/a"));
  EXPECT_EQ(sets[0].target, "Proxy");
  EXPECT_TRUE(sets[0].enabled);
  EXPECT_EQ(sets[0].payload, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(sets[0].updated_at, now_);
  const std::string id = sets[0].id;
  EXPECT_EQ(events_, std::vector<std::string>{"rulesets://updated null"});
  // Saving a set also settles its past: open notices about it are resolved and its
  // automatic-update status is dropped, both under the same key.
  EXPECT_EQ(resolved_, std::vector<std::string>{"ruleset:" + id});
  EXPECT_EQ(forgotten_, std::vector<std::string>{"ruleset:" + id});
  const auto view = (*call("rule_sets_get"))["sets"][0];
  EXPECT_EQ(view.dump(), json::parse(fmt::format(R"({{"id":"{}","name":"Set A","url":"{}","behavior":"domain",
      "target":"Proxy","enabled":true,"interval_secs":86400,"updated_at":{},"last_error":null,"count":2}})",
                                                 id, server.url("/a"), now_))
                             .dump());

  // An edit of the name, target or interval keeps the entries and does not download; a new behavior
  // downloads again from the same address.
  edit([&](core::StoreSchema& doc) { doc.rule_sets[0].last_error = "old failure"; });
  // Moves the clock so that an untouched update time can be told from a new one. The edit below
  // must leave updated_at at the old value, now_ - 100, though it does clear the error planted
  // above.
  now_ += 100;
  ASSERT_EQ(error_of("rule_set_save", {{"draft", draft(server.url("/a"), "DIRECT", "Renamed", 3600, "domain", id)}}),
            "OK");
  EXPECT_EQ(downloads, first_downloads);
  sets = on_disk().rule_sets;
  EXPECT_EQ(sets[0].name, "Renamed");
  EXPECT_EQ(sets[0].updated_at, now_ - 100);
  EXPECT_FALSE(sets[0].last_error);
  // The stored entries were checked as domains and cannot be reused for another behavior. The
  // download runs, which the counter shows, and its first line has no rule type, so the save is
  // refused.
  ASSERT_EQ(error_of("rule_set_save", {{"draft", draft(server.url("/a"), "DIRECT", "Renamed", 3600, "classical", id)}}),
            "Rule-set entry 1: Missing rule type in classical rule set");
  EXPECT_EQ(downloads, first_downloads + 1);

  // The refusals, in both languages.
  struct Case {
    std::string draft;
    const char* en;
    const char* zh;
  };
  const std::string url_b = server.url("/b");
  // Each draft breaks one rule and leaves the rest valid, so the message shows which check refused
  // it. The last one repeats the address of the set already stored, under a new id.
  const Case cases[] = {
      {draft(url_b, "Proxy", " \t "), "Rule-set name must be 1–80 characters", "规则集名称需为 1–80 个字符"},
      {draft(url_b, "Proxy", "a\tb"), "Rule-set name must be 1–80 characters", "规则集名称需为 1–80 个字符"},
      {draft(url_b, "Proxy",
             std::string(81 * 3, 'x')
                 .replace(0, 243,
                          [] {
                            // Replaces all 243 filler bytes by 81 characters of three bytes each,
                            // one character over the limit.
                            std::string s;
                            for (int i = 0; i < 81; ++i) s += "名";
                            return s;
                          }())),
       "Rule-set name must be 1–80 characters", "规则集名称需为 1–80 个字符"},
      {draft(url_b, "Proxy", "n", 299), "Update interval must be 300–604800 seconds", "更新周期需为 300–604800 秒"},
      {draft(url_b, "Proxy", "n", 604801), "Update interval must be 300–604800 seconds", "更新周期需为 300–604800 秒"},
      {draft("ftp://x/y"), "Rule sets require an HTTP(S) URL without embedded credentials",
       "规则集仅支持不含用户凭据的 HTTP(S) URL"},
      {draft(url_b, "Proxy", "n", 300, "domain", "nope"), "Rule set does not exist", "规则集不存在"},
      {draft(url_b, "Pro,xy"), "Policy target is invalid; select another", "策略目标已失效，请重新选择"},
      {draft(url_b, "Gone"), "Policy target is invalid; select another", "策略目标已失效，请重新选择"},
      {draft(server.url("/a")), "This rule-set URL has already been added", "该规则集 URL 已添加"},
  };
  // The same drafts can be tried twice because a refused save stores nothing; were one accepted,
  // the second round would meet a duplicate address.
  for (const char* lang : {"en", "zh"}) {
    set_message_language(lang);
    for (const auto& c : cases)
      EXPECT_EQ(error_of("rule_set_save", {{"draft", c.draft}}), std::string(lang) == "en" ? c.en : c.zh) << c.draft;
  }
  set_message_language("en");
  // 80 characters of three bytes each are a valid name; 300 and 604800 valid intervals.
  std::string eighty;
  // This is 240 bytes but 80 characters, so it passes only because the limit counts characters.
  // The interval used with it, 604800, is the upper bound.
  for (int i = 0; i < 80; ++i) eighty += "名";
  EXPECT_EQ(error_of("rule_set_save", {{"draft", draft(url_b, "Proxy", eighty, 604800)}}), "OK");
  EXPECT_EQ(on_disk().rule_sets.size(), 2u);
  // A malformed draft is refused before anything runs.
  EXPECT_NE(error_of("rule_set_save",
                     {{"draft", R"({"name":"x","url":"y","behavior":"DOMAIN","target":"t","interval_secs":1})"}})
                .find("invalid args `draft`"),
            std::string::npos);
  EXPECT_NE(error_of("rule_set_save", {{"draft", R"({"name":"x","url":"y","behavior":"domain","target":"t"})"}})
                .find("missing field `interval_secs`"),
            std::string::npos);
}

TEST_F(RoutingCommands, RuleSetCountAndStaleEdits) {
  add_profile("p");
  // Fills the store to the limit of 32 sets. They are put in directly, so nothing is downloaded
  // for them.
  for (int i = 0; i < 32; ++i) {
    core::RuleSet s;
    s.id = fmt::format("set{}", i);
    s.url = fmt::format("https://example.com/{}", i);
    s.target = "DIRECT";
    s.payload = {"a.example"};
    edit([&](core::StoreSchema& doc) { doc.rule_sets.push_back(s); });
  }
  // Called by the server before each reply. The server refers to this variable, so assigning a new
  // function changes what happens during the next download.
  std::function<void()> during_download = [] {};
  TestServer server([&](const Request&) {
    during_download();
    return reply(200, "c.example\n");
  });
  EXPECT_EQ(error_of("rule_set_save", {{"draft", draft(server.url("/new"), "DIRECT")}}),
            "At most 32 rule sets are supported");
  // The limit applies to added sets: editing one of the 32 leaves the count as it is and is
  // accepted.
  EXPECT_EQ(error_of("rule_set_save", {{"draft", draft(server.url("/edit"), "DIRECT", "n", 300, "domain", "set3")}}),
            "OK");
  EXPECT_EQ(on_disk().rule_sets[3].payload, std::vector<std::string>{"c.example"});
  // A refresh that lands while the edit downloads makes the edit stale.
  during_download = [&] { edit([&](core::StoreSchema& doc) { doc.rule_sets[4].updated_at = 1; }); };
  EXPECT_EQ(error_of("rule_set_save", {{"draft", draft(server.url("/edit2"), "DIRECT", "n", 300, "domain", "set4")}}),
            "Rule set changed; stale request ignored; please retry");
  EXPECT_EQ(on_disk().rule_sets[4].url, "https://example.com/4");
  // While the application prepares to exit, the save still downloads and then stores nothing.
  during_download = [] {};
  // From here on changes are refused. The last call uses an id that does not exist and still gets
  // the exit message, so the phase is checked before the id.
  phase_.set_exit_phase(state::ExitPhase::Preparing);
  EXPECT_EQ(error_of("rule_set_save", {{"draft", draft(server.url("/edit3"), "DIRECT", "n", 300, "domain", "set5")}}),
            "Application is preparing to exit; retry after canceling exit");
  EXPECT_EQ(error_of("rule_set_change", {{"id", "nope"}, {"action", "up"}}),
            "Application is preparing to exit; retry after canceling exit");
}

TEST_F(RoutingCommands, RuleSetActions) {
  add_profile("p");
  for (const char* id : {"a", "b", "c"}) {
    core::RuleSet s;
    s.id = id;
    s.url = std::string("https://example.com/") + id;
    s.target = "Proxy";
    s.payload = {std::string(id) + ".example"};
    s.enabled = true;
    edit([&](core::StoreSchema& doc) { doc.rule_sets.push_back(s); });
  }
  // Shows order and state in one string, so "c+a+b-" means c, a, b with b disabled. It reads the
  // file and therefore confirms that the action was saved.
  auto order = [&] {
    std::string out;
    for (const auto& s : on_disk().rule_sets) out += s.id + (s.enabled ? "+" : "-");
    return out;
  };
  auto act = [&](const char* id, const char* action) {
    return error_of("rule_set_change", {{"id", id}, {"action", action}});
  };
  // The first one moved up changes nothing, and so writes nothing.
  EXPECT_EQ(act("a", "up"), "OK");
  // The three sets were added in memory alone, so a file at this point could only come from the
  // command.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "store.json"));
  // Already last, c does not move. Then c up gives a c b, and a down gives c a b, the order
  // expected below.
  EXPECT_EQ(act("c", "down"), "OK");
  EXPECT_EQ(act("c", "up"), "OK");
  EXPECT_EQ(act("a", "down"), "OK");
  EXPECT_EQ(order(), "c+a+b+");
  EXPECT_EQ(act("b", "disable"), "OK");
  EXPECT_EQ(order(), "c+a+b-");
  EXPECT_EQ(act("b", "remove"), "OK");
  EXPECT_EQ(order(), "c+a+");
  EXPECT_EQ(resolved_.back(), "ruleset:b");
  EXPECT_EQ(forgotten_.back(), "ruleset:b");
  // Actions are matched exactly, including case. The third case has both a bad id and a bad action
  // and reports the id, so the set is looked up first.
  EXPECT_EQ(act("a", "Up"), "Unknown rule-set action");
  EXPECT_EQ(act("a", ""), "Unknown rule-set action");
  EXPECT_EQ(act("zz", "bogus"), "Rule set does not exist");
  set_message_language("zh");
  EXPECT_EQ(act("a", "Up"), "未知规则集操作");
  EXPECT_EQ(act("zz", "up"), "规则集不存在");
  set_message_language("en");
  // The target vanished from the profile: the set can be disabled, not enabled again.
  edit([&](core::StoreSchema& doc) {
    // Removes the group that set "a" points to. Disabling has to work regardless, since otherwise
    // a set with a lost target could not be switched off.
    doc.profiles[0].content = std::regex_replace(kProfile, std::regex("Proxy"), "Other");
  });
  EXPECT_EQ(act("a", "disable"), "OK");
  EXPECT_EQ(act("a", "enable"), "Policy target is invalid; select another");
  // An enabled set without cached entries does not render.
  edit([&](core::StoreSchema& doc) {
    // The built-in target gets past the target check, so the refusal that follows comes from the
    // trial render, which finds an enabled set with no entries.
    auto& c = doc.rule_sets[0];
    ASSERT_EQ(c.id, "c");
    c.target = "DIRECT";
    c.enabled = false;
    c.payload.clear();
  });
  EXPECT_EQ(act("c", "enable"), "invalid yaml: Enabled rule set has no cached entries");
}

TEST_F(RoutingCommands, RuleSetRefreshOutcomes) {
  add_profile("p");
  std::string body = "a.example\n";
  int status = 200;
  std::function<void()> during_download = [] {};
  TestServer server([&](const Request&) {
    during_download();
    return reply(status, body);
  });
  core::RuleSet s;
  s.id = "r";
  s.url = server.url("/r");
  s.target = "Proxy";
  s.payload = {"a.example"};
  s.enabled = false;  // a disabled set is refreshed too
  s.updated_at = 5;
  edit([&](core::StoreSchema& doc) { doc.rule_sets.push_back(s); });
  auto update = [&] { return error_of("rule_set_update", {{"id", "r"}}); };

  // A failed refresh is recorded as well: the message is saved with the set and one event is sent,
  // while updated_at keeps the time of the last success.
  status = 500;
  EXPECT_EQ(update(), "Rule-set download failed: HTTP 500");
  EXPECT_EQ(on_disk().rule_sets[0].last_error, "Rule-set download failed: HTTP 500");
  EXPECT_EQ(on_disk().rule_sets[0].updated_at, 5u);
  EXPECT_EQ(events_.size(), 1u);
  status = 200;
  EXPECT_EQ(update(), "OK");  // the same entries: only the time and the error change
  EXPECT_FALSE(on_disk().rule_sets[0].last_error);
  EXPECT_EQ(on_disk().rule_sets[0].updated_at, now_);
  // The same kind of entries in another order counts as new content; the payload is stored in the
  // order received.
  body = "b.example\na.example\n";
  now_ += 10;
  EXPECT_EQ(update(), "OK");
  EXPECT_EQ(on_disk().rule_sets[0].payload, (std::vector<std::string>{"b.example", "a.example"}));
  EXPECT_EQ(on_disk().rule_sets[0].updated_at, now_);
  // Stale: the set changed while it downloaded; nothing is stored.
  body = "c.example\n";
  // Renaming the set has nothing to do with its entries, yet the refresh is given up: it is
  // applied only to the set it started from.
  during_download = [&] { edit([&](core::StoreSchema& doc) { doc.rule_sets[0].name = "edited elsewhere"; }); };
  EXPECT_EQ(update(), "Rule set changed; stale request ignored; please retry");
  EXPECT_EQ(on_disk().rule_sets[0].payload, (std::vector<std::string>{"b.example", "a.example"}));
  // An unknown id is refused with its own message and does not fall under the stale case.
  EXPECT_EQ(error_of("rule_set_update", {{"id", "none"}}), "Rule set does not exist");
}

TEST_F(RoutingCommands, UserRulesReadAndOverlaps) {
  // Builds a rule in its object form, the same shape user_rules_get returns, so that lists can be
  // sent back as `expected`.
  auto rule = [](const char* id, const char* kind, const char* value, const char* target, bool enabled = true) {
    return json{{"id", id}, {"kind", kind}, {"value", value}, {"target", target}, {"enabled", enabled}};
  };
  // With no profile, only the built-in targets: a rule to Proxy is unavailable and gives no pair.
  json list =
      json::array({rule("1", "DOMAIN_SUFFIX", "example.com", "Proxy"), rule("2", "DOMAIN", "a.example.com", "DIRECT")});
  EXPECT_EQ(error_of("user_rules_set", {{"expected", "[]"}, {"rules", list.dump()}}),
            "Policy unavailable / 策略已失效");
  add_profile("p");
  list =
      json::array({rule("1", "DOMAIN_SUFFIX", "example.com", "Proxy"), rule("2", "DOMAIN", "a.example.com", "DIRECT"),
                   rule("3", "DOMAIN_SUFFIX", "ample.com", "DIRECT"), rule("4", "DOMAIN", "example.com", "REJECT"),
                   rule("5", "DOMAIN_SUFFIX", "b.example.com", "Proxy", false),
                   rule("6", "DOMAIN", "x.b.example.com", "Proxy"), rule("7", "IP_CIDR", "10.1.2.3/8", "DIRECT")});
  ASSERT_EQ(error_of("user_rules_set", {{"expected", "[]"}, {"rules", list.dump()}}), "OK");
  const auto got = *call("user_rules_get");
  // Each pair is a later rule, then the earlier one that already covers it, by index. Rules 1, 3
  // and 5 fall under the suffix at 0. Rule 4 is disabled and in no pair, neither as covered nor as
  // covering 5. The suffix at 2 is in none either: the domain at 3 ends with its letters, but not
  // at a dot.
  EXPECT_EQ(got["overlaps"], json::parse("[[1,0],[3,0],[5,0]]"));
  EXPECT_EQ(got["targets"], json::parse(R"(["DIRECT","REJECT","Proxy"])"));
  EXPECT_EQ(got["rules"][6]["value"], "10.0.0.0/8");  // stored normalized
  EXPECT_EQ(got.begin().key(), "overlaps");
}

TEST_F(RoutingCommands, UserRulesSaveChecks) {
  add_profile("p");
  auto rule = [](std::string id, const char* kind, std::string value, std::string target, bool enabled = true) {
    return json{{"id", id}, {"kind", kind}, {"value", value}, {"target", target}, {"enabled", enabled}};
  };
  struct Case {
    json rules;
    const char* error;
  };
  // The checks run in a fixed order, which the case with three faults shows: it reports the
  // domain, not the empty id or the target. The duplicate case differs in letter case, final dot
  // and target, so rules are compared by their normalized value and the target does not count.
  const Case cases[] = {
      {json::array({rule("1", "DOMAIN", "bad domain", "DIRECT")}), "Invalid domain"},
      {json::array({rule("1", "DOMAIN", "1.2.3.4", "DIRECT")}), "Use IP-CIDR for IP addresses"},
      {json::array({rule(std::string(129, 'i'), "DOMAIN", "a.com", "DIRECT")}), "Invalid rule identity or target"},
      {json::array({rule("1", "DOMAIN", "a.com", "DIRECT"), rule("1", "DOMAIN", "b.com", "DIRECT")}),
       "Invalid rule identity or target"},
      {json::array({rule("1", "DOMAIN", "a.com", std::string(257, 't'))}), "Invalid rule identity or target"},
      {json::array({rule("1", "DOMAIN", "a.com", "A,B")}), "Invalid rule identity or target"},
      {json::array({rule("", "DOMAIN", "bad domain", "A,B")}), "Invalid domain"},  // the value first
      {json::array({rule("1", "DOMAIN", "A.com.", "DIRECT"), rule("2", "DOMAIN", "a.com", "REJECT")}),
       "Duplicate user rule"},
      {json::array({rule("1", "DOMAIN", "a.com", "Gone")}), "Policy unavailable / 策略已失效"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of("user_rules_set", {{"expected", "[]"}, {"rules", c.rules.dump()}}), c.error) << c.rules;
  json many = json::array();
  // Makes one rule more than allowed. After the refusal one is removed, and the same list with 512
  // is accepted.
  for (int i = 0; i < 513; ++i) many.push_back(rule(std::to_string(i), "DOMAIN", fmt::format("d{}.com", i), "DIRECT"));
  EXPECT_EQ(error_of("user_rules_set", {{"expected", "[]"}, {"rules", many.dump()}}), "At most 512 user rules");
  many.erase(many.size() - 1);
  ASSERT_EQ(error_of("user_rules_set", {{"expected", "[]"}, {"rules", many.dump()}}), "OK");
  EXPECT_EQ(on_disk().user_rules.size(), 512u);
  // A save based on an older list is refused; the array form of a rule reads the same.
  EXPECT_EQ(error_of("user_rules_set", {{"expected", "[]"}, {"rules", "[]"}}),
            "Rules changed; reload before saving / 规则已变化，请刷新后重试");
  // The stored list has to be sent back as `expected`, because a save goes through only if it was
  // based on what is stored now. Each later save in this test therefore passes the result of the
  // one before.
  const json stored = (*call("user_rules_get"))["rules"];
  // The second rule is in array form, with id, kind, value, target and enabled by position.
  const json short_list = json::array(
      {rule("k", "DOMAIN_SUFFIX", "kept.com", "Proxy"), json::array({"d", "DOMAIN", "d.com", "DIRECT", true})});
  ASSERT_EQ(error_of("user_rules_set", {{"expected", stored.dump()}, {"rules", short_list.dump()}}), "OK");
  // The group vanishes: the rule can be moved and disabled, not edited or enabled again.
  edit([&](core::StoreSchema& doc) {
    doc.profiles[0].content = std::regex_replace(kProfile, std::regex("Proxy"), "Other");
  });
  json current = (*call("user_rules_get"))["rules"];
  // Puts "d" first and "k" second, so index 1 in the lists below is the rule to the vanished
  // group.
  json moved = json::array({current[1], current[0]});
  ASSERT_EQ(error_of("user_rules_set", {{"expected", current.dump()}, {"rules", moved.dump()}}), "OK");
  json edited = moved;
  edited[1]["value"] = "other.com";
  EXPECT_EQ(error_of("user_rules_set", {{"expected", moved.dump()}, {"rules", edited.dump()}}),
            "Policy unavailable / 策略已失效");
  json disabled = moved;
  disabled[1]["enabled"] = false;
  ASSERT_EQ(error_of("user_rules_set", {{"expected", moved.dump()}, {"rules", disabled.dump()}}), "OK");
  json enabled = disabled;
  // This list equals `moved`, which was accepted a moment ago. It is refused now because the
  // stored rule is disabled: what counts is the change from the stored state, and this one would
  // enable a rule without a target.
  enabled[1]["enabled"] = true;
  EXPECT_EQ(error_of("user_rules_set", {{"expected", disabled.dump()}, {"rules", enabled.dump()}}),
            "Policy unavailable / 策略已失效");
  // The rule lacks fields, so decoding fails. A position of 0 means the reply begins with this
  // text.
  EXPECT_EQ(error_of("user_rules_set", {{"expected", "[]"}, {"rules", R"([{"id":"1"}])"}}).find("invalid args `rules`"),
            0u);
}

// The targets follow the overrides exactly while the safe-mode flag is clear.
TEST_F(RoutingCommands, SafeModeLeavesTheOverridesOut) {
  // The group FromOverride exists only in the output of an override, so its presence among the
  // targets tells whether the override was applied.
  add_profile("p");
  edit([&](core::StoreSchema& doc) {
    doc.overrides.push_back(core::OverrideDef{"o", "adds a group", core::OverrideKind::Merge, true,
                                              "+proxy-groups:\n  - {name: FromOverride, type: select, proxies: [n1]}\n",
                                              std::nullopt});
  });
  // A definition alone has no effect; this binds it to the profile.
  edit([&](core::StoreSchema& doc) { doc.profiles[0].override_ids = {"o"}; });
  auto has = [](const json& targets, const char* name) {
    return std::find(targets.begin(), targets.end(), json(name)) != targets.end();
  };
  EXPECT_TRUE(has((*call("user_rules_get"))["targets"], "FromOverride"));
  EXPECT_TRUE(has((*call("process_rules_get"))["targets"], "FromOverride"));
  EXPECT_TRUE(has((*call("rule_sets_get"))["targets"], "FromOverride"));
  phase_.set_safe_mode(true);
  EXPECT_FALSE(has((*call("user_rules_get"))["targets"], "FromOverride"));
  EXPECT_FALSE(has((*call("process_rules_get"))["targets"], "FromOverride"));
  EXPECT_FALSE(has((*call("rule_sets_get"))["targets"], "FromOverride"));
  // The save uses the same rule as the lists: a target that safe mode hides cannot be chosen. The
  // message is Chinese although the test runs in English.
  EXPECT_EQ(error_of("process_rule_set", {{"process", "curl"}, {"target", "FromOverride"}}),
            "所选策略目标已失效，请刷新后重新选择");
  phase_.set_safe_mode(false);
  EXPECT_EQ(error_of("process_rule_set", {{"process", "curl"}, {"target", "FromOverride"}}), "OK");
}

TEST_F(RoutingCommands, ProcessRules) {
  EXPECT_EQ(*call("process_rules_get"), json::parse(R"({"rules":[],"targets":["DIRECT","REJECT"]})"));
  add_profile("p");
  std::string long_name;
  // 128 characters of three bytes each, 384 bytes in all. It is accepted and one more character is
  // not, so the limit counts characters.
  for (int i = 0; i < 128; ++i) long_name += "进";
  struct Case {
    std::string process, target;
    const char* reply;
  };
  // The accepted cases add to the store as they go, leaving three rules for the checks that
  // follow. Names and targets are trimmed first, so one made of spaces counts as empty.
  const Case cases[] = {
      {"  curl  ", " Proxy ", "OK"},
      {"curl", "Proxy", "OK"},  // no duplicate check
      {long_name, "REJECT", "OK"},
      {long_name + "进", "DIRECT", "进程名需为 1–128 个字符，不能包含逗号或控制字符"},
      {"a,b", "DIRECT", "进程名需为 1–128 个字符，不能包含逗号或控制字符"},
      {" ", "DIRECT", "进程名需为 1–128 个字符，不能包含逗号或控制字符"},
      {"curl", "  ", "策略目标不能为空"},
      {"curl", "A,B", "策略目标不能为空"},
      {"curl", "n1", "所选策略目标已失效，请刷新后重新选择"},  // a node is no group on mihomo
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of("process_rule_set", {{"process", c.process}, {"target", c.target}}), c.reply) << c.process;
  auto rules = on_disk().process_rules;
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].process, "curl");
  EXPECT_EQ(rules[0].target, "Proxy");
  EXPECT_NE(rules[0].id, rules[1].id);
  // An empty id means the same as none, so this adds a fourth rule. The next call gives an
  // existing id and changes that rule in its place.
  EXPECT_EQ(error_of("process_rule_set", {{"id", ""}, {"process", "ssh"}, {"target", "DIRECT"}}), "OK");
  EXPECT_EQ(error_of("process_rule_set", {{"id", rules[1].id}, {"process", "wget"}, {"target", "REJECT"}}), "OK");
  EXPECT_EQ(on_disk().process_rules[1].process, "wget");
  EXPECT_EQ(error_of("process_rule_set", {{"id", "nope"}, {"process", "x"}, {"target", "DIRECT"}}), "rule not found");
  // With both the id and the target unknown the target is reported, so it is checked first; the
  // call above shows the id error once the target is valid.
  EXPECT_EQ(error_of("process_rule_set", {{"id", "nope"}, {"process", "x"}, {"target", "Gone"}}),
            "所选策略目标已失效，请刷新后重新选择");
  EXPECT_EQ(error_of("process_rule_remove", {{"id", rules[0].id}}), "OK");
  EXPECT_EQ(error_of("process_rule_remove", {{"id", rules[0].id}}), "rule not found");
  const auto got = *call("process_rules_get");
  // Three rules from the cases, one added and one removed make three. The first was removed, so
  // the one changed to wget now leads the list.
  EXPECT_EQ(got["rules"].size(), 3u);
  EXPECT_EQ(got["rules"][0].dump(), json({{"id", rules[1].id}, {"process", "wget"}, {"target", "REJECT"}}).dump());
  EXPECT_EQ(got["targets"], json::parse(R"(["DIRECT","REJECT","Proxy"])"));
  // As with rule sets, the exit phase is reported even though the id does not exist.
  phase_.set_exit_phase(state::ExitPhase::Preparing);
  EXPECT_EQ(error_of("process_rule_remove", {{"id", "x"}}),
            "Application is preparing to exit; retry after canceling exit");
}

// Builds a group with a fixed list of members, in the form both the preview and the save accept.
// The remaining fields are valid constants, so a refusal comes from the id, profile, name or
// members a test passes.
json group(const std::string& id, const std::string& profile, const std::string& name,
           std::vector<std::string> members) {
  return json{{"id", id},
              {"profile_id", profile},
              {"name", name},
              {"kind", "select"},
              {"membership", "explicit"},
              {"members", members},
              {"filter", ""},
              {"url", "https://example.com/204"},
              {"interval", 300},
              {"tolerance", 50}};
}

TEST_F(RoutingCommands, CustomGroupsReadPreviewAndSave) {
  add_profile("p");
  add_profile("q", kProfile, false);
  auto view = *call("custom_groups_get");
  EXPECT_EQ(view["candidates"], json::parse(R"(["n1","n2"])"));
  EXPECT_EQ(view["profile_id"], "p");
  // Identifies the source the view was made from. It stays valid through the saves below,
  // including those of groups and process rules, so those changes are not part of it.
  const std::string token = view["context"];
  const json gone = group("g1", "p", "Mine", {"n1", "gone"});
  // A preview with a missing node is a successful reply: it lists the members found and the
  // missing ones and carries the message in `error`. The save treats the same group as a refusal.
  auto preview = *call("preview_custom_group", {{"draft", gone.dump()}, {"sourceContext", token}});
  EXPECT_EQ(preview["members"], json::parse(R"(["n1"])"));
  EXPECT_EQ(preview["missing"], json::parse(R"(["gone"])"));
  EXPECT_EQ(preview["error"], "1 node(s) in custom group \"Mine\" are missing from the current subscription");
  EXPECT_EQ(error_of("custom_groups_set",
                     {{"expected", "[]"}, {"groups", json::array({gone}).dump()}, {"sourceContext", token}}),
            "1 node(s) in custom group \"Mine\" are missing from the current subscription");
  const json mine = group("g1", "p", "Mine", {"n1"});
  EXPECT_EQ(*call("preview_custom_group", {{"draft", mine.dump()}, {"sourceContext", token}}),
            json::parse(R"({"members":["n1"],"missing":[],"error":null})"));
  EXPECT_EQ(error_of("preview_custom_group", {{"draft", mine.dump()}, {"sourceContext", "stale"}}),
            "Source changed; please reload");

  ASSERT_EQ(error_of("custom_groups_set",
                     {{"expected", "[]"}, {"groups", json::array({mine}).dump()}, {"sourceContext", token}}),
            "OK");
  ASSERT_EQ(on_disk().custom_groups.size(), 1u);
  // Nothing of the active profile's groups is degraded: its notices go.
  EXPECT_EQ(resolved_, std::vector<std::string>{"custom-groups-degraded-p"});
  // Based on an older list, or an older source: refused.
  EXPECT_EQ(error_of("custom_groups_set", {{"expected", "[]"}, {"groups", "[]"}, {"sourceContext", token}}),
            "Source or groups changed; please reload");
  // Matches the stored list, so in the calls that use it with the token "x" only the source can be
  // the reason for the refusal.
  const json saved = json::array({mine});
  EXPECT_EQ(error_of("custom_groups_set", {{"expected", saved.dump()}, {"groups", "[]"}, {"sourceContext", "x"}}),
            "Source or groups changed; please reload");
  set_message_language("zh");
  EXPECT_EQ(error_of("custom_groups_set", {{"expected", saved.dump()}, {"groups", "[]"}, {"sourceContext", "x"}}),
            "来源或组列表已变化，请刷新");
  EXPECT_EQ(error_of("preview_custom_group", {{"draft", mine.dump()}, {"sourceContext", "stale"}}),
            "来源已变化，请刷新");
  set_message_language("en");
  // A group of an inactive profile is not accepted new; a group routing rules use is not removed.
  EXPECT_EQ(error_of("custom_groups_set", {{"expected", saved.dump()},
                                           {"groups", json::array({mine, group("g2", "q", "Theirs", {"n1"})}).dump()},
                                           {"sourceContext", token}}),
            "Activate this group's source profile first");
  // Routes a process to the group by its name. From here on neither dropping the group nor
  // renaming it is allowed, since both would leave this rule without a target.
  ASSERT_EQ(error_of("process_rule_set", {{"process", "curl"}, {"target", "Mine"}}), "OK");
  EXPECT_EQ(error_of("custom_groups_set", {{"expected", saved.dump()}, {"groups", "[]"}, {"sourceContext", token}}),
            "Group is still referenced by routing rules and cannot be removed or renamed");
  json renamed = mine;
  renamed["name"] = "Renamed";
  EXPECT_EQ(error_of("custom_groups_set",
                     {{"expected", saved.dump()}, {"groups", json::array({renamed}).dump()}, {"sourceContext", token}}),
            "Group is still referenced by routing rules and cannot be removed or renamed");
  // New members only: no reference check.
  json fixed = mine;
  // The name stays the same, so the process rule still finds its group and the save goes through.
  // The next save has to expect this version.
  fixed["members"] = {"n1", "n2"};
  ASSERT_EQ(error_of("custom_groups_set",
                     {{"expected", saved.dump()}, {"groups", json::array({fixed}).dump()}, {"sourceContext", token}}),
            "OK");
  EXPECT_EQ(on_disk().custom_groups[0].members, (std::vector<std::string>{"n1", "n2"}));
  // A node's name cannot be a group's.
  json clash = group("g3", "p", "n2", {"n1"});
  EXPECT_EQ(error_of("custom_groups_set", {{"expected", json::array({fixed}).dump()},
                                           {"groups", json::array({fixed, clash}).dump()},
                                           {"sourceContext", token}}),
            "Custom group \"n2\" conflicts with a subscription node of the same name; rename the custom group and "
            "update again");
}

// One invalid stored group of another profile does not stop the active profile's render.
TEST_F(RoutingCommands, AnotherProfilesBrokenGroupDoesNotStopRenders) {
  add_profile("p");
  core::Group broken;
  broken.id = "b";
  broken.profile_id = "other";
  // The name is that of a built-in target and the member exists nowhere, so this group could not
  // be rendered. It is put in directly, as the save command would have to accept it otherwise.
  broken.name = "DIRECT";
  broken.members = {"x"};
  core::Group mine;
  mine.id = "m";
  mine.profile_id = "p";
  mine.name = "Mine";
  mine.members = {"n1"};
  edit([&](core::StoreSchema& doc) { doc.custom_groups = {broken, mine}; });
  const auto targets = (*call("user_rules_get"))["targets"];
  // The other profile's group adds nothing and causes no error, while "Mine" is offered, so the
  // render did succeed with the active profile's groups.
  EXPECT_EQ(targets, json::parse(R"(["DIRECT","REJECT","Proxy","Mine"])"));
}

}  // namespace
}  // namespace velmoran::app::routing
