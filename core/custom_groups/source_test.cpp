// test-label: rules
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/custom_groups/apply.h"
#include "core/custom_groups/source.h"
#include "core/custom_groups/test_support.h"
#include "core/store/store_edits.h"

namespace velmoran::core::groups {
namespace {

using namespace test_support;

// Sets only the three fields these tests look at; the rest of the profile keeps its defaults.
Profile profile(std::string id, std::string name, std::string content) {
  Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.content = std::move(content);
  return p;
}

// Three nodes chosen for what they show: "HK 1" and "JP 1" match the filter "1" and can gain
// flags, while "Plain" does neither. "Plain" also has no type, yet it is still listed as a
// candidate.
constexpr const char* kNodes = "proxies:\n  - {name: HK 1, type: ss}\n  - {name: JP 1, type: ss}\n  - {name: Plain}\n";

// Stands in for the render pipeline: the active profile with its custom groups (and flags) as
// mihomo would run it; native sing-box text is refused for mihomo. Counts its calls.
struct FakeRender {
  // Shared by all functions handed out by fn(), so a test can reset it to 0 and count only the
  // renders that follow.
  int calls = 0;
  // Read at call time, so setting it also affects functions taken from fn() earlier.
  bool fail = false;
  ConfigRender fn() {
    // Captures `this`, so the FakeRender must outlive the returned function. The overrides flag is
    // ignored: no test here depends on overrides being run.
    return [this](const StoreSchema& s, bool) -> std::optional<std::string> {
      ++calls;
      if (fail || !s.active_profile) return std::nullopt;
      const Profile* p = find_profile(s.profiles, *s.active_profile);
      // A detected format means native text rather than a Clash profile, and that counts as a
      // failed render, just like a missing profile.
      if (!p || detect_config_format(p->content)) return std::nullopt;
      auto applied = apply_custom_groups(p->content, p->id, s, false);
      if (!applied) return std::nullopt;
      return applied->text;
    };
  }
};

// Active p1 owns g1, which names one present node and one absent one; g2 belongs to the inactive
// p2. One view of this store therefore shows a partly resolved group next to an inactive one.
StoreSchema sample_store() {
  StoreSchema s;
  s.profiles = {profile("p1", "Main", kNodes), profile("p2", "Spare", "proxies: []\n")};
  s.active_profile = "p1";
  s.engine.flag_emoji = false;
  s.custom_groups = {explicit_group("g1", "p1", "Pick", {"HK 1", "Gone"}), filter_group("g2", "p2", "F", "x")};
  return s;
}

// The token must change with whatever could alter the source and stay put for everything else. A
// token that is too broad would refuse valid previews as stale; one that is too narrow would let a
// preview run against a source the dialog never showed.
TEST(SourceContext, CoversWhatDecidesTheSourceOnly) {
  const StoreSchema base = sample_store();
  const std::string token = compute_source_context(base, false);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(compute_source_context(base, false), token);

  // Applies one change to a fresh clone and tells whether the token survived. Cloning each time
  // keeps the changes from adding up, so an expectation speaks for its own change alone. Safe mode
  // is fixed to false here, which is why the last check compares that flag directly.
  auto same = [&](auto change) {
    StoreSchema s = clone_store_schema(base);
    change(s);
    return compute_source_context(s, false) == token;
  };
  EXPECT_TRUE(
      same([](StoreSchema& s) { s.user_rules.push_back({"u", UserRuleKind::Domain, "a.com", "DIRECT", true}); }));
  EXPECT_TRUE(same([](StoreSchema& s) { s.process_rules.push_back({"r", "curl", "DIRECT"}); }));
  EXPECT_TRUE(same([](StoreSchema& s) { s.rule_sets.push_back(RuleSet{}); }));
  // Groups are left out of the token, so saving or removing one does not make a preview request
  // from an open dialog stale.
  EXPECT_TRUE(same([](StoreSchema& s) { s.custom_groups.clear(); }));
  EXPECT_TRUE(same([](StoreSchema& s) { s.ui.lang = "zh"; }));
  // The edited profile is p2, the inactive one: a single added character there is enough, since
  // all profiles are covered and not just the active one.
  EXPECT_FALSE(same([](StoreSchema& s) { s.profiles[1].content += "#"; }));
  EXPECT_FALSE(same([](StoreSchema& s) { s.overrides.push_back(OverrideDef{}); }));
  EXPECT_FALSE(same([](StoreSchema& s) { s.engine.mixed_port = 1; }));
  EXPECT_FALSE(same([](StoreSchema& s) { s.dns.mode = DnsMode::Custom; }));
  EXPECT_FALSE(same([](StoreSchema& s) { s.active_profile = "p2"; }));
  EXPECT_FALSE(same([](StoreSchema& s) { s.active_profile.reset(); }));
  EXPECT_NE(compute_source_context(base, true), token);
}

// With no active profile the view still comes back whole: the optional fields are null, the lists
// are empty and the reason sits in `error`. The group of the unknown profile p9 carries its own
// message instead of the view's.
TEST(CustomGroupsView, NoProfiles) {
  StoreSchema s;
  s.custom_groups = {explicit_group("g", "p9", "G", {"A"})};
  FakeRender render;
  const auto view = custom_groups_view(s, false, render.fn());
  const auto json = nlohmann::json::parse(json_write_custom_groups_view(view, Language::English));
  EXPECT_EQ(json["sources"], nlohmann::json::array());
  EXPECT_TRUE(json["profile_id"].is_null());
  EXPECT_TRUE(json["profile_name"].is_null());
  EXPECT_EQ(json["candidates"], nlohmann::json::array());
  EXPECT_EQ(json["error"], "Current profile cannot be parsed or is not a Clash inline proxy config");
  EXPECT_EQ(json["resolutions"],
            nlohmann::json::parse(R"([["g",{"members":[],"missing":[],"error":"Source is inactive or removed"}]])"));
  // The same view is written again without being rebuilt, because its messages keep both languages
  // until they are written.
  const auto chinese = nlohmann::json::parse(json_write_custom_groups_view(view, Language::Chinese));
  EXPECT_EQ(chinese["error"], "当前来源无法解析或不是 Clash 内联节点配置");
  EXPECT_EQ(chinese["resolutions"][0][1]["error"], "来源未激活或已移除");
  EXPECT_EQ(json_write_group_resolution(view.resolutions[0].second, Language::Chinese),
            R"({"members":[],"missing":[],"error":"来源未激活或已移除"})");
}

TEST(CustomGroupsView, ActiveClashProfileExactReply) {
  StoreSchema s = sample_store();
  s.engine.flag_emoji = true;  // the source is rendered without flags
  FakeRender render;
  const auto view = custom_groups_view(s, false, render.fn());
  // Compares the whole reply as text, which also pins the key order, the compact form and the
  // escaped quotes around "Pick". The top-level error is null although g1 has one: a missing node
  // is the group's problem, not the source's.
  EXPECT_EQ(json_write_custom_groups_view(view, Language::English),
            R"({"sources":[["p1","Main"],["p2","Spare"]],)"
            R"("groups":[{"id":"g1","profile_id":"p1","name":"Pick","kind":"select","membership":"explicit",)"
            R"("members":["HK 1","Gone"],"filter":"","url":"","interval":0,"tolerance":0},)"
            R"({"id":"g2","profile_id":"p2","name":"F","kind":"select","membership":"filter","members":[],)"
            R"("filter":"x","url":"","interval":0,"tolerance":0}],)"
            R"("profile_id":"p1","profile_name":"Main","candidates":["HK 1","JP 1","Plain"],)"
            R"("context":")" +
                compute_source_context(s, false) +
                R"(","error":null,)"
                R"("resolutions":[["g1",{"members":["HK 1"],"missing":["Gone"],)"
                R"("error":"1 node(s) in custom group \"Pick\" are missing from the current subscription"}],)"
                R"(["g2",{"members":[],"missing":[],"error":"Source is inactive or removed"}]]})");
}

TEST(CustomGroupsView, SourceFailuresReachEveryGroupOfTheProfile) {
  StoreSchema s = sample_store();
  // Native sing-box text makes FakeRender return nothing, so the source itself fails. g1 repeats
  // that failure because it belongs to the active profile, while g2 stays inactive whatever
  // happens to p1.
  s.profiles[0].content = R"({"outbounds":[{"type":"direct","tag":"d"}]})";
  FakeRender render;
  auto view = custom_groups_view(s, false, render.fn());
  EXPECT_EQ(zh(view.error), "当前来源无法解析或不是 Clash 内联节点配置");
  EXPECT_EQ(zh(view.resolutions[0].second.error), "当前来源无法解析或不是 Clash 内联节点配置");
  EXPECT_EQ(zh(view.resolutions[1].second.error), "来源未激活或已移除");

  // A source that renders but lists no inline proxies: the listing's message, and the groups are resolved.
  s.profiles[0].content = "rules: []\n";
  view = custom_groups_view(s, false, render.fn());
  EXPECT_EQ(en(view.error), "Only Clash-format inline proxies are supported");
  EXPECT_EQ(en(view.resolutions[0].second.error), "Only Clash-format inline proxies are supported");

  // An active id that matches no profile is still reported as it is; only the name is absent.
  s.active_profile = "zz";
  view = custom_groups_view(s, false, render.fn());
  EXPECT_EQ(view.profile_id, "zz");
  EXPECT_EQ(view.profile_name, std::nullopt);
}

TEST(PreviewCustomGroup, StaleRequestsAndValidation) {
  const StoreSchema s = sample_store();
  const std::string token = compute_source_context(s, false);
  FakeRender render;
  const Group draft = explicit_group("new", "p1", "New", {"JP 1"});
  // The three refusals cover a wrong token, a token taken under the other safe-mode flag, and a
  // draft of a profile that is not active even though its token is current.
  EXPECT_EQ(en(preview_custom_group(s, false, draft, "0", render.fn()).error()), "Source changed; please reload");
  EXPECT_EQ(zh(preview_custom_group(s, true, draft, token, render.fn()).error()), "来源已变化，请刷新");
  EXPECT_EQ(en(preview_custom_group(s, false, explicit_group("new", "p2", "New", {"x"}), token, render.fn()).error()),
            "Source changed; please reload");
  // Refusals are decided before rendering, so a stale request costs no render.
  EXPECT_EQ(render.calls, 0);

  // Another group's name: the validation message in the resolution, empty lists.
  const auto taken = preview_custom_group(s, false, explicit_group("new", "p1", "Pick", {"JP 1"}), token, render.fn());
  // The request itself succeeds; a problem with the draft travels inside the resolution, so the
  // dialog can show it beside the group.
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (GroupResolution{{}, {}, texts::invalid_identity()}));
  EXPECT_EQ(en(taken->error), "Invalid or duplicate group identity/name");
  // The stored version of the same group is replaced, so its own name does not collide.
  const auto edited =
      preview_custom_group(s, false, explicit_group("g1", "p1", "Pick", {"JP 1", "Plain"}), token, render.fn());
  ASSERT_TRUE(edited);
  EXPECT_EQ(*edited, (GroupResolution{{"JP 1", "Plain"}, {}, std::nullopt}));
  // A resolution with an error is answered as it is, without a second render.
  render.calls = 0;
  const auto missing =
      preview_custom_group(s, false, explicit_group("new", "p1", "New", {"JP 1", "Nope"}), token, render.fn());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->missing, std::vector<std::string>{"Nope"});
  // The one call is the source load. The second render, which reads back the members, is left out
  // once the resolution has an error.
  EXPECT_EQ(render.calls, 1);
}

TEST(PreviewCustomGroup, MembersAsTheEngineReceivesThem) {
  StoreSchema s = sample_store();
  s.engine.flag_emoji = true;
  // Taken after the flag setting is changed, because engine settings are part of the token; an
  // earlier one would be refused as stale.
  const std::string token = compute_source_context(s, false);
  FakeRender render;
  const auto preview = preview_custom_group(s, false, filter_group("new", "p1", "Asia", "1"), token, render.fn());
  ASSERT_TRUE(preview);
  // The filter runs on the source's plain names, and the members are then read back from a second
  // render that adds the flags. "Plain" contains no "1" and drops out.
  EXPECT_EQ(*preview, (GroupResolution{{"🇭🇰|HK 1", "🇯🇵|JP 1"}, {}, std::nullopt}));

  // The second render fails: the members go, the error says why.
  int calls = 0;
  // Lets the first call, the source load, through and fails the later ones, which isolates the
  // render of the draft group.
  const ConfigRender once = [&](const StoreSchema& st, bool o) -> std::optional<std::string> {
    if (++calls > 1) return std::nullopt;
    return render.fn()(st, o);
  };
  const auto refused = preview_custom_group(s, false, filter_group("new", "p1", "Asia", "1"), token, once);
  ASSERT_TRUE(refused);
  // The source did load, so this failure is reported in the resolution and not as an error of the
  // request.
  EXPECT_EQ(*refused, (GroupResolution{{}, {}, texts::cannot_render_equivalently()}));
  EXPECT_EQ(en(refused->error), "Current core cannot render this group or configuration equivalently");

  // On sing-box the members are the outbound tags of the rendered group; items that are no text are skipped.
  calls = 0;
  // Call 1 still delivers the Clash source; call 2 answers with sing-box JSON. Only the outbound
  // tagged "Asia" is read, so "a" does not appear and the number 3 is dropped. "JP 1" matched the
  // filter but is missing from the result, which shows that the rendered text decides the members.
  const ConfigRender singbox = [&](const StoreSchema& st, bool o) -> std::optional<std::string> {
    if (++calls == 1) return render.fn()(st, o);
    return R"({"outbounds":[{"tag":"x","outbounds":["a"]},{"tag":"Asia","type":"selector","outbounds":["HK 1",3]}]})";
  };
  const auto tags = preview_custom_group(s, false, filter_group("new", "p1", "Asia", "1"), token, singbox);
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, (GroupResolution{{"HK 1"}, {}, std::nullopt}));

  // A source that cannot load fails the preview.
  render.fail = true;
  // Failing already at the first render leaves no source to resolve against, so here the result
  // holds an error instead of a resolution.
  EXPECT_EQ(en(preview_custom_group(s, false, filter_group("new", "p1", "Asia", "1"), token, render.fn()).error()),
            "Current profile cannot be parsed or is not a Clash inline proxy config");
}

}  // namespace
}  // namespace velmoran::core::groups
