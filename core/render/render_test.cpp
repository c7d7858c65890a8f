// test-label: render
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/base/test_support.h"
#include "core/render/render.h"
#include "core/render/texts.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::render {
namespace {

using test_support::en;
using test_support::zh;

using namespace std::chrono_literals;

// A small Clash profile: one node, one group, a domain rule and the catch-all.
constexpr std::string_view kClash = R"(mixed-port: 7890
proxies:
  - name: node-a
    type: ss
    server: 192.0.2.10
    port: 8388
    cipher: aes-128-gcm
    password: pw
proxy-groups:
  - name: Proxy
    type: select
    proxies: [node-a, DIRECT]
rules:
  - DOMAIN-SUFFIX,example.com,Proxy
  - MATCH,Proxy
)";

// Script runs on a clock of its own: each run costs `cost`, and a run that would end past its
// kill time ends there with a timeout instead.
class ClockedRunner : public ScriptRunner {
 public:
  // Keeps a reference to the caller's clock, which must outlive the runner.
  explicit ClockedRunner(Deadline& now) : now_(now) {}
  // At zero the clock stands still, so scripts cannot time out until a test raises the cost.
  std::chrono::milliseconds cost = 0ms;
  // Mutable because `run` is const. The script is noted before the clock is checked, so a run that
  // times out is listed too.
  mutable std::vector<std::string> scripts;

  std::expected<std::string, ScriptError> run(std::string_view script, std::string_view config,
                                              Deadline kill_at) const override {
    scripts.emplace_back(script);
    // Advances the clock that the render reads through `env.now`, so a run's cost counts against
    // the deadline shared with the scripts after it.
    now_ += cost;
    // Ending exactly at the kill time is already a timeout: from 1000 s with a kill time of 1005
    // s, a cost of 5 s fails.
    if (now_ >= kill_at) {
      // The clock stops at the kill time, not at the full cost, as a killed script uses no more
      // time. A 10 s run started at 1000 s leaves it at 1005 s.
      now_ = kill_at;
      return std::unexpected(ScriptError{ScriptError::Kind::Timeout, {}});
    }
    // The script's text is taken as the new configuration's one line "<script>: <old size>".
    return "\nVELMORAN_SCRIPT_RESULT {\"ok\":true,\"result\":\"" + std::string(script) + ": " +
           std::to_string(config.size()) + "\\n\"}\n";
  }

 private:
  // A reference, so the const `run` can still move the clock it refers to.
  Deadline& now_;
};

// The name differs from the id ("o1" gives "name-o1"), so a message that showed the id where the
// name belongs would be caught.
OverrideDef merge_override(std::string id, std::string content, bool enabled = true) {
  return {id, "name-" + id, OverrideKind::Merge, enabled, std::move(content), std::nullopt};
}

// Supplies a store with one active Clash profile and a clock the tests control. The clock is
// declared before the runner and the runner before the environment, because each is bound to the
// one above it.
struct Pipeline : ::testing::Test {
  // Starts at a fixed 1000 s, so the results do not depend on real time.
  Deadline now = Deadline{} + 1000s;
  ClockedRunner runner{now};
  // The closure reads the fixture's clock at each call, so the render sees the time that the
  // runner has moved on.
  RenderEnv env{runner, [this] { return now; }};
  StoreSchema store;

  Pipeline() {
    // With flags off and no custom groups, the group step returns at once. Tests that want it to
    // touch the tree must turn flags on or add a group.
    store.engine.flag_emoji = false;
    Profile p;
    p.id = "p1";
    p.content = std::string(kClash);
    store.profiles.push_back(p);
    store.active_profile = "p1";
  }
  // The reference is good until `store.profiles` grows, so take it again after adding a profile.
  Profile& profile() { return store.profiles.front(); }

  // An unexpected failure is recorded and answered as empty text, so the calling test carries on
  // and its own comparison fails as well.
  std::string render_ok(bool overrides = true) {
    auto r = render_engine_config(store, overrides, env);
    EXPECT_TRUE(r.has_value()) << (r ? "" : en(render_error_message(r.error())));
    return r ? r->config : std::string();
  }
  // The counterpart of `render_ok`: overrides always apply, and an unexpected success is recorded
  // and answered as an empty string.
  std::string refusal(Language language = Language::English) {
    auto r = render_engine_config(store, true, env);
    EXPECT_FALSE(r.has_value()) << (r ? r->config : "");
    return r ? std::string() : render_error_message(r.error()).in(language);
  }
};

// Fields beyond these four keep their defaults. A member that the profile does not have is
// accepted here and turns up later in the group report.
Group explicit_group(std::string id, std::string profile_id, std::string name, std::vector<std::string> members) {
  Group g;
  g.id = std::move(id);
  g.profile_id = std::move(profile_id);
  g.name = std::move(name);
  g.members = std::move(members);
  return g;
}

// An enabled domain rule set "s1" with one cached entry.
RuleSet cached_rule_set(std::string target) {
  // The id becomes part of the name in the output: "s1" is written as `velmoran-ruleset-s1` for
  // both engines.
  RuleSet set;
  set.id = "s1";
  set.name = "ads";
  set.url = "https://rules.example/ads.txt";
  set.target = std::move(target);
  set.enabled = true;
  // The entry is already in the store, and both outputs carry it inline instead of a reference to
  // the URL.
  set.payload = {"ads.example"};
  set.updated_at = 1;
  return set;
}

// Every routing addition at once: a merge override, a user rule, a process rule, a rule set and
// the application's DNS.
void add_routing_layer(StoreSchema& store) {
  // The leading plus puts the item in front of the profile's list, where a plain `rules` key would
  // replace it.
  store.overrides.push_back(merge_override("o1", "+rules: [\"DOMAIN,merge.example,DIRECT\"]\n"));
  store.profiles.front().override_ids = {"o1"};
  store.user_rules.push_back({"u1", UserRuleKind::Domain, "user.example", "DIRECT", true});
  store.process_rules.push_back({"r1", "Safari", "Proxy"});
  // REJECT is no group in the profile, so this also covers the special form: a `REJECT` target on
  // mihomo, an `"action":"reject"` on sing-box.
  store.rule_sets.push_back(cached_rule_set("REJECT"));
  // The last list stays empty because sing-box refuses a filled one, and the end-to-end tests of
  // both engines share this setup.
  store.dns = {DnsMode::Custom, {"https://dns.example/dns-query"}, {"192.0.2.53"}, {}};
}

// Compares the whole text, so a change in step order, key order or quoting shows up. The tree was
// changed, so the writer sets the layout: the flow list `[node-a, DIRECT]` comes out as a block
// and the address gains quotes.
TEST_F(Pipeline, MihomoEndToEnd) {
  add_routing_layer(store);
  auto r = render_engine_config(store, true, env);
  ASSERT_TRUE(r.has_value()) << en(render_error_message(r.error()));
  EXPECT_EQ(r->profile_id, "p1");
  // No custom group is set up, so nothing can be reported as degraded.
  EXPECT_TRUE(r->group_report.empty());
  // Rules: process rules, user rules, rule sets, then the profile's own (the override's first).
  // The profile's key order is kept through every step; what the steps add follows it.
  EXPECT_EQ(r->config, R"(mixed-port: 7890
proxies:
  - name: node-a
    type: ss
    server: "192.0.2.10"
    port: 8388
    cipher: aes-128-gcm
    password: pw
proxy-groups:
  - name: Proxy
    type: select
    proxies:
      - node-a
      - DIRECT
rules:
  - PROCESS-NAME,Safari,Proxy
  - DOMAIN,user.example,DIRECT
  - RULE-SET,velmoran-ruleset-s1,REJECT
  - DOMAIN,merge.example,DIRECT
  - DOMAIN-SUFFIX,example.com,Proxy
  - MATCH,Proxy
rule-providers:
  velmoran-ruleset-s1:
    type: inline
    behavior: domain
    payload:
      - ads.example
dns:
  enable: true
  nameserver:
    - https://dns.example/dns-query#Proxy
  proxy-server-nameserver:
    - "192.0.2.53#DIRECT"
  direct-nameserver:
    - "192.0.2.53#DIRECT"
)");
}

// The override's rule was in the document before the conversion and comes out plain, while the
// three injected rules are wrapped in `logical` entries that exclude the direct and global modes.
// `MATCH,Proxy` becomes `"final":"Proxy"`, and the text is compact because the injectors changed
// the tree.
TEST_F(Pipeline, SingboxEndToEnd) {
  add_routing_layer(store);
  store.engine.engine = EngineKind::Singbox;
  // Differs from the profile's `mixed-port: 7890`, so `"listen_port":7001` in the result proves
  // that the engine setting wins.
  store.engine.mixed_port = 7001;
  // The application's DNS reaches the converted profile through the conversion; no Clash dns
  // section is written.
  EXPECT_EQ(
      render_ok(),
      R"({"dns":{"final":"proxy-dns","servers":[{"detour":"Proxy","domain_resolver":"local-dns","path":"/dns-query","server":"dns.example","tag":"proxy-dns","type":"https"},{"server":"192.0.2.53","tag":"local-dns","type":"udp"}],"strategy":"prefer_ipv4"},)"
      R"("experimental":{"cache_file":{"enabled":true,"store_fakeip":false}},)"
      R"("inbounds":[{"listen":"127.0.0.1","listen_port":7001,"tag":"mixed-in","type":"mixed"}],)"
      R"("log":{"level":"info","timestamp":true},)"
      R"("outbounds":[{"method":"aes-128-gcm","password":"pw","server":"192.0.2.10","server_port":8388,"tag":"node-a","type":"shadowsocks","udp_over_tcp":false},{"default":"node-a","outbounds":["node-a","DIRECT"],"tag":"Proxy","type":"selector"},{"tag":"DIRECT","type":"direct"}],)"
      R"("route":{"auto_detect_interface":true,"default_domain_resolver":"local-dns","final":"Proxy",)"
      R"("rule_set":[{"rules":[{"domain":["ads.example"]}],"tag":"velmoran-ruleset-s1","type":"inline"}],)"
      R"("rules":[{"mode":"and","outbound":"Proxy","rules":[{"process_name":["Safari"]},{"clash_mode":"direct","invert":true},{"clash_mode":"global","invert":true}],"type":"logical"},)"
      R"({"mode":"and","outbound":"DIRECT","rules":[{"domain":["user.example"]},{"clash_mode":"direct","invert":true},{"clash_mode":"global","invert":true}],"type":"logical"},)"
      R"({"action":"reject","mode":"and","rules":[{"rule_set":["velmoran-ruleset-s1"]},{"clash_mode":"direct","invert":true},{"clash_mode":"global","invert":true}],"type":"logical"},)"
      R"({"domain":["merge.example"],"outbound":"DIRECT"},{"domain_suffix":["example.com"],"outbound":"Proxy"}]}})");
}

// The second half keeps the same profile and changes the DNS mode alone, so the refusal can come
// from nothing else.
TEST_F(Pipeline, NativeSingboxProfile) {
  store.engine.engine = EngineKind::Singbox;
  // Keys are given as route, outbounds, log and must come back as log, outbounds, route, with the
  // comment gone.
  profile().content = "# written as YAML\nroute: {final: a}\noutbounds:\n  - {type: direct, tag: a}\nlog: {}\n";
  EXPECT_EQ(render_ok(), R"({"log":{},"outbounds":[{"tag":"a","type":"direct"}],"route":{"final":"a"}})");
  store.dns = {DnsMode::Custom, {"tls://a.example"}, {"192.0.2.53"}, {}};
  EXPECT_EQ(refusal(),
            "invalid yaml: Native sing-box configs do not support app-level custom DNS yet; inherit the "
            "profile's DNS");
}

// Each case changes the fixture's store and is then asked for its message in both languages from a
// render, and once more in English from a check.
TEST_F(Pipeline, Refusals) {
  struct Case {
    const char* name;
    std::function<void(StoreSchema&)> change;
    std::string english;
    std::string chinese;  // empty: same as the English text
  };
  const Case cases[] = {
      {"no active profile", [](StoreSchema& s) { s.active_profile.reset(); }, "no active profile", ""},
      {"active profile gone", [](StoreSchema& s) { s.active_profile = "nope"; }, "active profile nope missing", ""},
      {"dns refused before the profile is looked at",
       [](StoreSchema& s) {
         // Two faults at once: no active profile and a DNS setting that sing-box refuses. Getting
         // the DNS message shows which test runs first.
         s.active_profile.reset();
         s.engine.engine = EngineKind::Singbox;
         // The filled fourth list is what gets refused; with it empty, as in `add_routing_layer`,
         // sing-box takes the same mode.
         s.dns = {DnsMode::Custom, {"tls://a.example"}, {"192.0.2.53"}, {"192.0.2.1"}};
       },
       "invalid yaml: sing-box does not support separate bootstrap upstreams yet; clear bootstrap DNS or inherit "
       "profile DNS",
       "invalid yaml: sing-box 暂不支持独立节点引导上游；请先清空该项或沿用订阅"},
      {"not yaml", [](StoreSchema& s) { s.profiles[0].content = "a: [1\n"; }, "invalid yaml: Invalid config syntax",
       "invalid yaml: 配置语法无效"},
      {"not yaml for sing-box",
       [](StoreSchema& s) {
         // The same broken text as in the case before. Both tails use the same probe, so the
         // engine must make no difference to the message.
         s.profiles[0].content = "a: [1\n";
         s.engine.engine = EngineKind::Singbox;
       },
       "invalid yaml: Invalid config syntax", "invalid yaml: 配置语法无效"},
      {"native sing-box on mihomo", [](StoreSchema& s) { s.profiles[0].content = R"({"outbounds":[]})"; },
       "mihomo cannot load native sing-box configs; switch to sing-box or import a Clash/mihomo profile",
       "mihomo 无法加载原生 sing-box 配置；请切换到 sing-box 内核，或导入 Clash/mihomo 订阅"},
      {"neither proxies nor outbounds on sing-box",
       [](StoreSchema& s) {
         // Without an `outbounds` list this does not count as native, so it goes to the converter,
         // which then misses `proxies`.
         s.profiles[0].content = "mode: rule\n";
         s.engine.engine = EngineKind::Singbox;
       },
       "invalid yaml: Configuration is missing `proxies`", "invalid yaml: 配置缺少 proxies 段"},
      {"conversion would drop resolution semantics",
       [](StoreSchema& s) {
         // The base text ends in a newline, so the appended `dns` is a new top-level section.
         s.profiles[0].content = std::string(kClash) + "dns:\n  enable: true\n";
         s.engine.engine = EngineKind::Singbox;
       },
       "Switching to sing-box would drop resolution semantics for: dns (custom DNS upstreams & domain routing). "
       "Keep using mihomo, or remove these sections from the profile and retry",
       "切换到 sing-box 会丢失以下配置的解析语义：dns（自定义 DNS 上游与分域名解析）。请保持 mihomo "
       "内核，或在订阅中移除这些段后重试"},
      {"override failed",
       [](StoreSchema& s) {
         // Valid YAML of the wrong shape, so the failure comes from the override's own rule on
         // mappings and not from the parser.
         s.overrides.push_back(merge_override("o1", "- not a mapping\n"));
         s.profiles[0].override_ids = {"o1"};
       },
       "Override \"name-o1\" failed: Top level of a merge override must be a YAML mapping",
       "覆写「name-o1」失败：合并覆写的顶层必须是 YAML 映射"},
      {"custom group named like a node",
       [](StoreSchema& s) { s.custom_groups.push_back(explicit_group("g1", "p1", "node-a", {"node-a"})); },
       "Custom group \"node-a\" conflicts with a subscription node of the same name; rename the custom group and "
       "update again",
       "自定义组「node-a」与订阅节点重名，请修改自定义组名称后重新更新"},
      {"rule sets on a broken rules section",
       [](StoreSchema& s) {
         // The scalar goes unnoticed until the rule-set injector needs a list, which is why the
         // case also adds a rule set.
         s.profiles[0].content = "proxies: []\nrules: 5\n";
         s.rule_sets.push_back(cached_rule_set("DIRECT"));
       },
       "invalid yaml: rules must be a list", "invalid yaml: rules 必须为列表"},
      {"dns target of a final rule with a second comma",
       [](StoreSchema& s) {
         s.profiles[0].content = "proxies: []\nrules: [\"MATCH,DIRECT,x\"]\n";
         // Custom mode is needed to reach this failure, since the MATCH target is looked up for
         // the application's DNS section.
         s.dns = {DnsMode::Custom, {}, {"192.0.2.53"}, {}};
       },
       "invalid yaml: Could not determine a valid MATCH outbound target for DNS",
       "invalid yaml: 无法确定 DNS 可用的 MATCH 出站目标"},
  };
  for (const auto& c : cases) {
    // A case may change anything in the store, so the whole of it is copied and put back, and no
    // case sees the changes of another.
    StoreSchema saved = store;
    c.change(store);
    EXPECT_EQ(refusal(Language::English), c.english) << c.name;
    EXPECT_EQ(refusal(Language::Chinese), c.chinese.empty() ? c.english : c.chinese) << c.name;
    // The check must refuse with the same text as the render, although it writes nothing.
    auto checked = check_engine_config(store, true, env);
    EXPECT_TRUE(!checked && render_error_message(checked.error()).in(Language::English) == c.english) << c.name;
    store = saved;
  }
}

// A document with `proxies` is not native, even with an `outbounds` list beside it, so mihomo
// accepts it and the extra key stays in the output.
TEST_F(Pipeline, MihomoTakesATextWithBothKeys) {
  profile().content = std::string(kClash) + "outbounds: []\n";
  EXPECT_NE(render_ok().find("outbounds: []\n"), std::string::npos);
}

// A check (an import, a settings change) answers what the render answers, with or without the
// caller's reading of the profile (an import has read it already), whatever the steps do with the
// tree or the text: only the text is not written.
TEST_F(Pipeline, ACheckAnswersAsTheRender) {
  // A collection key too long for one line of flow text: the profile's own text passes as it is,
  // but a tree that a step changed cannot be written.
  const std::string long_key = "? - " + std::string(70'000, 'k') + "\n: v\n" + std::string(kClash);
  // `content` is kept apart from `setup` because the caller's reading is made from `content`. A
  // setup that changed the profile's text would leave the two out of step.
  struct Case {
    const char* name;
    std::string content;
    std::function<void(StoreSchema&)> setup;
  } cases[] = {
      {"unchanged", std::string(kClash), [](StoreSchema&) {}},
      {"every routing step and the flags", std::string(kClash),
       [](StoreSchema& s) {
         add_routing_layer(s);
         // Brings the group step into play without custom groups, so its change to the tree is
         // covered together with the injections.
         s.engine.flag_emoji = true;
       }},
      // The merge key is expanded by the reader: the text is written from the tree.
      {"merge key", "base: &b {type: ss}\nproxies:\n  - <<: *b\n    name: x\nrules:\n  - MATCH,DIRECT\n",
       [](StoreSchema&) {}},
      // A script needs the text, and its answer replaces the reading.
      {"script override", std::string(kClash),
       [](StoreSchema& s) {
         // The runner answers the one line "k: <size>", a valid mapping, so the steps after the
         // script have a readable document.
         s.overrides.push_back({"sc", "sc", OverrideKind::Script, true, "k", std::nullopt});
         s.profiles.front().override_ids = {"sc"};
       }},
      {"sing-box", std::string(kClash),
       [](StoreSchema& s) {
         add_routing_layer(s);
         s.engine.engine = EngineKind::Singbox;
       }},
      {"native sing-box", "outbounds:\n  - {type: direct, tag: a}\n",
       [](StoreSchema& s) { s.engine.engine = EngineKind::Singbox; }},
      {"unwritable key, text unchanged", long_key, [](StoreSchema&) {}},
      {"unwritable key, tree changed", long_key, [](StoreSchema& s) { s.engine.flag_emoji = true; }},
      {"unwritable key on sing-box", long_key, [](StoreSchema& s) { s.engine.engine = EngineKind::Singbox; }},
      {"a failing step", "proxies: []\nrules: [\"MATCH,DIRECT,x\"]\n",
       [](StoreSchema& s) { s.dns = {DnsMode::Custom, {}, {"192.0.2.53"}, {}}; }},
      {"not yaml", "a: [1\n", [](StoreSchema&) {}},
  };
  // Counted so that the test can tell at the end whether the failure side of the comparison was
  // exercised.
  int failures = 0;
  for (const auto& c : cases) {
    // A fresh copy for each case; the fixture's store stays as it was.
    StoreSchema s = store;
    s.profiles.front().content = c.content;
    c.setup(s);
    auto rendered = render_engine_config(s, true, env);
    // Returns nothing, as ASSERT_EQ requires. A failed assertion leaves this function alone, and
    // the loop goes on with the next comparison.
    auto same = [&](const std::expected<void, RenderError>& checked, const char* how) {
      ASSERT_EQ(checked.has_value(), rendered.has_value()) << c.name << how;
      if (!rendered) {
        // Compares kind, message, hint, id and name, which is stricter than comparing the shown
        // text.
        EXPECT_EQ(checked.error(), rendered.error()) << c.name << how;
      }
    };
    same(check_engine_config(s, true, env), " (from the text)");
    // Text that is not YAML gives no reading, so that case is checked from the text alone.
    if (auto reading = yaml::read(c.content)) same(check_engine_config(s, true, env, std::move(*reading)), " (read)");
    failures += rendered ? 0 : 1;
  }
  // Guards against a table that has quietly turned into successes only. The failing step, the text
  // that is not YAML and the changed tree with the unwritable key are meant to account for three.
  EXPECT_GE(failures, 3);
}

TEST_F(Pipeline, OverridesRunBoundAndEnabledInStoreOrder) {
  // A sets the list, B puts its item in front: [B, A] proves A ran first.
  store.overrides = {merge_override("A", "order: [A]\n"), merge_override("off", "order: [off]\n", false),
                     merge_override("unbound", "order: [unbound]\n"), merge_override("B", "+order: [B]\n")};
  // Lists B before A on purpose, against the store order. "ghost" matches no override, "off" is
  // listed but disabled, and "unbound" is enabled but not listed, so none of these may leave a
  // trace.
  profile().override_ids = {"B", "ghost", "off", "A"};
  const std::string text = render_ok();
  EXPECT_NE(text.find("order:\n  - B\n  - A\n"), std::string::npos) << text;
  // With overrides left out the key must be missing altogether, as the base profile has no
  // `order`.
  EXPECT_EQ(render_ok(false).find("order"), std::string::npos);
}

TEST_F(Pipeline, OverridesShareOneDeadline) {
  store.overrides = {{"s1", "first", OverrideKind::Script, true, "one", std::nullopt},
                     {"s2", "second", OverrideKind::Script, true, "two", std::nullopt},
                     {"s3", "third", OverrideKind::Script, true, "three", std::nullopt}};
  profile().override_ids = {"s1", "s2", "s3"};
  // The runs would end 2, 4 and 6 seconds after the start, so the third crosses the limit of five.
  runner.cost = 2s;
  auto r = render_engine_config(store, true, env);
  ASSERT_FALSE(r.has_value());
  // The blame falls on the script that was running when the time ran out, although it used just
  // one second itself.
  EXPECT_EQ(r.error(), RenderError::override_failed("s3", "third", texts::script_timed_out()));
  EXPECT_EQ(en(render_error_message(r.error())),
            "Override \"third\" failed: Execution timed out (5s); script terminated");
  // The third script is listed because it was started; the timeout ended it part way.
  EXPECT_EQ(runner.scripts, (std::vector<std::string>{"one", "two", "three"}));

  // Within the budget each script works on the text the one before produced ("<name>: <size>").
  runner.cost = 1s;
  // The clock is not set back, yet the next render succeeds, because each render takes its own
  // deadline from the current time.
  runner.scripts.clear();
  // The profile's size has three digits, so the first result, "one: " with that number and a
  // newline, is 9 characters. The second, "two: 9" and a newline, is 7, and that is the size the
  // third script sees.
  EXPECT_EQ(render_ok(), "three: 7\n");
  EXPECT_EQ(runner.scripts.size(), 3u);
}

// A missing member does not stop the render: the group is written with the node that exists, and
// the report names the one that does not.
TEST_F(Pipeline, GroupReportPassesThrough) {
  store.custom_groups.push_back(explicit_group("g1", "p1", "Mine", {"node-a", "gone"}));
  auto r = render_engine_config(store, true, env);
  ASSERT_TRUE(r.has_value()) << en(render_error_message(r.error()));
  ASSERT_EQ(r->group_report.size(), 1u);
  EXPECT_EQ(r->group_report[0], (groups::GroupDegradation{"g1", "Mine", {"gone"}, false}));
  EXPECT_NE(r->config.find("name: Mine"), std::string::npos);
}

// The steps build on one another: groups, profiles and overrides set up early are still in force
// later, so a change in the middle affects what follows.
TEST_F(Pipeline, GroupsOnlyRender) {
  store.overrides = {{"s1", "script", OverrideKind::Script, true, "x", std::nullopt}};
  profile().override_ids = {"s1"};
  Profile other;
  other.id = "p2";
  other.content = std::string(kClash);
  // Has no bound overrides yet, so the first calls for "p2" run no script.
  store.profiles.push_back(other);

  // No group for the profile: nothing runs.
  EXPECT_EQ(render_with_overrides_and_groups(store, "p1", true, env).value(), std::vector<groups::GroupDegradation>{});
  // Profile "p1" has a bound script, so an empty list proves that the function returns before the
  // overrides.
  EXPECT_TRUE(runner.scripts.empty());

  // The group belongs to a profile that is not the active one, which the answer must not depend
  // on.
  store.custom_groups = {explicit_group("g1", "p2", "Mine", {"node-a", "gone"})};
  EXPECT_EQ(render_with_overrides_and_groups(store, "p2", true, env).value(),
            (std::vector<groups::GroupDegradation>{{"g1", "Mine", {"gone"}, false}}));
  // A group of another profile names a missing profile: empty.
  store.custom_groups.push_back(explicit_group("g2", "p9", "X", {"a"}));
  // Gets past the test for groups, since "g2" is bound to "p9", and ends at the profile lookup.
  EXPECT_TRUE(render_with_overrides_and_groups(store, "p9", true, env).value().empty());
  store.custom_groups.pop_back();

  // A failing override is a failure, not "nothing degraded"; the active profile and engine play
  // no part.
  store.profiles[1].override_ids = {"s1"};
  // Would make a full render fail with "no active profile", so the expected script failure shows
  // that this setting is not read.
  store.active_profile.reset();
  store.engine.engine = EngineKind::Singbox;
  // One run is enough to pass the five-second budget.
  runner.cost = 10s;
  EXPECT_EQ(en(render_with_overrides_and_groups(store, "p2", true, env).error()),
            "Override \"script\" failed: Execution timed out (5s); script terminated");
  // The single entry is the run that just timed out; the calls before it started no script.
  EXPECT_EQ(runner.scripts.size(), 1u);
  // So is a profile the custom-group step cannot read.
  store.profiles[1].content = "proxies: [1\n";
  // Overrides are left out, or the timeout would hide the parse failure. The message has no
  // "invalid yaml: " prefix because a refused group step is shown unchanged.
  EXPECT_EQ(en(render_with_overrides_and_groups(store, "p2", false, env).error()), "Invalid source configuration");
  // Made readable again, so that the last case gets as far as the clash of names.
  store.profiles[1].content = std::string(kClash);

  // A refused group step is the failure.
  store.custom_groups[0].name = "node-a";
  EXPECT_EQ(en(render_with_overrides_and_groups(store, "p2", false, env).error()),
            "Custom group \"node-a\" conflicts with a subscription node of the same name; rename the custom group and "
            "update again");
}

}  // namespace
}  // namespace velmoran::core::render
