// test-label: rules
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/custom_groups/custom_groups.h"
#include "core/custom_groups/test_support.h"

namespace velmoran::core::groups {
namespace {

using namespace test_support;
using Names = std::vector<std::string>;

// Appends n whole copies of s, so n counts characters even for a multi-byte s: 80 copies of "组",
// three bytes each in UTF-8, are 80 characters but 240 bytes. The name cases of 80 and 81 copies
// rely on this to show that the limit is in characters.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Passes every rule as it stands, so a case that changes one field shows the effect of that field
// alone.
Group ok_group() { return explicit_group("g1", "p1", "Mine", {"A"}); }

TEST(ValidateCustomGroups, EveryRuleAndItsMessage) {
  const char* identity = "Invalid or duplicate group identity/name";
  const char* url_rule = "URL-test requires HTTP(S), interval 30..86400s, tolerance 1..65535ms";
  // Takes a lambda that edits a fresh valid group and wraps the result as a one-element list, so
  // no change leaks from one case into the next.
  auto with = [](auto change) {
    Group g = ok_group();
    change(g);
    return std::vector<Group>{g};
  };
  // A query string is allowed in a test URL; the cases further down show that a fragment or user
  // information is not.
  const Group web = url_test(ok_group(), "https://www.gstatic.com/generate_204?x=1", 300, 50);
  struct Case {
    std::vector<Group> groups;
    const char* error;  // nullptr: valid
  };
  // Limits are tested on both sides: an id of 128 passes and 129 fails. Ids must be unique across
  // profiles, so a second "g1" under "p2" is refused, while names must be unique only within a
  // profile: "Mine" may appear under "p1" and "p2" but not twice under "p1". The 4097 equal
  // members also break the distinctness rule, yet the size message is expected, so the size is
  // checked first.
  const Case cases[] = {
      {with([](Group&) {}), nullptr},
      {with([](Group& g) { g.id = std::string(128, 'i'); }), nullptr},
      {with([](Group& g) { g.id = std::string(129, 'i'); }), identity},
      {with([](Group& g) { g.id.clear(); }), identity},
      {{ok_group(), explicit_group("g1", "p2", "Other", {"A"})}, identity},
      {with([](Group& g) { g.profile_id.clear(); }), identity},
      {with([](Group& g) { g.name = repeat("组", 80); }), nullptr},
      {with([](Group& g) { g.name = repeat("组", 81); }), identity},
      {with([](Group& g) { g.name = "DIRECT"; }), identity},
      {with([](Group& g) { g.name = "COMPATIBLE"; }), identity},
      {with([](Group& g) { g.name = "direct"; }), nullptr},
      {with([](Group& g) { g.name = " Mine"; }), identity},
      {with([](Group& g) { g.name = "Mine\xe3\x80\x80"; }), identity},  // ideographic space
      {with([](Group& g) { g.name = "a,b"; }), identity},
      {with([](Group& g) { g.name = "a\tb"; }), identity},
      {with([](Group& g) { g.name.clear(); }), identity},
      {{ok_group(), explicit_group("g2", "p2", "Mine", {"A"})}, nullptr},
      {{ok_group(), explicit_group("g2", "p1", "Mine", {"A"})}, identity},
      {with([](Group& g) { g.members.assign(4097, "x"); }), "Group selection too large"},
      {with([](Group& g) { g.filter = std::string(257, 'f'); }), "Group selection too large"},
      {with([](Group& g) { g.members = {"A", "B", "A"}; }), "Select distinct concrete nodes"},
      {with([](Group& g) { g.members.clear(); }), "Select distinct concrete nodes"},
      {{filter_group("g1", "p1", "F", "   ")}, "Name filter is required"},
      {{filter_group("g1", "p1", "F", " hk")}, nullptr},
      {with([](Group& g) {
         g.url.clear();
         g.interval = 0;
       }),
       nullptr},  // select leaves the test fields alone
      {with([](Group& g) {
         g.kind = GroupKind::UrlTest;
         g.url.clear();
         g.interval = 300;
         g.tolerance = 1;
       }),
       "Invalid test URL"},
      {{web}, nullptr},
      {{url_test(ok_group(), "HTTP://Example.com/", 30, 65535)}, nullptr},
      {{url_test(ok_group(), "http://example.com/", 86400, 1)}, nullptr},
      {{url_test(ok_group(), "http://example.com/", 29, 1)}, url_rule},
      {{url_test(ok_group(), "http://example.com/", 86401, 1)}, url_rule},
      {{url_test(ok_group(), "http://example.com/", 300, 0)}, url_rule},
      {{url_test(ok_group(), "http://u:p@example.com/", 300, 1)}, url_rule},
      {{url_test(ok_group(), "http://u@example.com/", 300, 1)}, url_rule},
      {{url_test(ok_group(), "http://example.com/#top", 300, 1)}, url_rule},
      {{url_test(ok_group(), "ftp://example.com/", 300, 1)}, url_rule},
      {{url_test(ok_group(), "http://example.com/" + std::string(2049 - 19, 'a'), 300, 1)}, url_rule},
      {{url_test(ok_group(), "http://example.com/" + std::string(2048 - 19, 'a'), 300, 1)}, nullptr},
      {{url_test(ok_group(), "not a url", 300, 1)}, "Invalid test URL"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto got = validate_custom_groups(cases[i].groups);
    // The streamed en(got.error()) is evaluated only when the expectation fails, so error() is not
    // read from a valid result.
    if (!cases[i].error) {
      EXPECT_TRUE(got) << "case " << i << ": " << en(got.error());
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which needs a failed
      // result; the first case that wrongly passes therefore ends the test.
      ASSERT_FALSE(got) << "case " << i;
      EXPECT_EQ(en(got.error()), cases[i].error) << "case " << i;
    }
  }
}

TEST(ValidateCustomGroups, CountLimitAndChineseTexts) {
  std::vector<Group> groups;
  // Ids and names run from g0/G0 to g31/G31 in one profile, so nothing but the count could refuse
  // the list, and 32 itself must pass.
  for (int i = 0; i < 32; ++i)
    groups.push_back(explicit_group("g" + std::to_string(i), "p", "G" + std::to_string(i), {"A"}));
  EXPECT_TRUE(validate_custom_groups(groups));
  // The 33rd fails before any group is looked at, broken groups included.
  groups.push_back(explicit_group("", "", "", {}));
  EXPECT_EQ(en(validate_custom_groups(groups).error()), "At most 32 custom groups");
  EXPECT_EQ(zh(validate_custom_groups(groups).error()), "自定义组最多 32 个");

  const std::pair<Group, const char*> chinese[] = {
      {explicit_group("g", "p", "DIRECT", {"A"}), "组名无效或重复"},
      {explicit_group("g", "p", "N", std::vector<std::string>(4097, "A")), "成员选择过大"},
      {explicit_group("g", "p", "N", {}), "请选择不重复的具体节点"},
      {filter_group("g", "p", "N", ""), "请输入名称过滤条件"},
      {url_test(ok_group(), "::", 300, 1), "测试地址无效"},
      {url_test(ok_group(), "https://a.b/", 1, 1), "自动测试参数超出双内核共同范围"},
  };
  for (const auto& [g, text] : chinese) EXPECT_EQ(zh(validate_custom_groups(std::vector<Group>{g}).error()), text);
}

TEST(InlineProxies, CandidatesAndRefusals) {
  // REJECT is dropped for its name although its type is ordinary, and D for its type. N without a
  // type and T with a type that is not text stay candidates, so only a recognised special type
  // excludes a node.
  const auto tree = nlohmann::json::parse(R"({"proxies":[
      {"name":"A","type":"ss"},{"name":"REJECT","type":"ss"},{"name":"D","type":"direct"},
      {"name":"N"},{"name":"T","type":7},{"name":"B","type":"vmess"}]})");
  EXPECT_EQ(*list_clash_inline_proxies(tree), (Names{"A", "N", "T", "B"}));

  // An empty name is reported as a duplicate, not as a missing name. In the last case the first D
  // has a special type and would not be listed, but its name still counts, so the second D is a
  // repeat.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"outbounds":[]})", "Only Clash-format inline proxies are supported"},
      {R"({"proxies":{}})", "Only Clash-format inline proxies are supported"},
      {R"([])", "Only Clash-format inline proxies are supported"},
      {R"({"proxies":[{"name":1}]})", "Node has no name"},
      {R"({"proxies":["A"]})", "Node has no name"},
      {R"({"proxies":[{"name":""}]})", "Duplicate node names"},
      {R"({"proxies":[{"name":"D","type":"direct"},{"name":"D"}]})", "Duplicate node names"},
  };
  for (const auto& [json, text] : cases)
    EXPECT_EQ(en(list_clash_inline_proxies(nlohmann::json::parse(json)).error()), text) << json;
  EXPECT_EQ(zh(list_clash_inline_proxies(nlohmann::json::parse("[]")).error()), "首版仅支持 Clash 格式内联节点");
  EXPECT_EQ(zh(list_clash_inline_proxies(nlohmann::json::parse(R"({"proxies":[{}]})")).error()), "节点缺少名称");
  EXPECT_EQ(zh(list_clash_inline_proxies(nlohmann::json::parse(R"({"proxies":[{"name":""}]})")).error()),
            "来源节点名称重复");
}

TEST(DetectConfigFormat, NativeSingboxOnly) {
  EXPECT_TRUE(detect_config_format(R"({"outbounds":[{"type":"direct","tag":"d"}]})"));
  // YAML block text is recognised as well as JSON, and an empty `outbounds` array is enough.
  EXPECT_TRUE(detect_config_format("outbounds: []\n"));
  // The presence of `proxies` alone rules out the native format, even when the list is empty.
  EXPECT_FALSE(detect_config_format(R"({"outbounds":[],"proxies":[]})"));
  EXPECT_FALSE(detect_config_format(R"({"outbounds":{}})"));
  EXPECT_FALSE(detect_config_format("proxies: []\n"));
  // Broken or empty text answers false instead of failing, so a caller cannot tell it from a
  // readable Clash document.
  EXPECT_FALSE(detect_config_format("{\"outbounds\": [} "));
  EXPECT_FALSE(detect_config_format(""));
}

TEST(NameFilter, LowercaseSubstringWithoutTrimming) {
  const Names nodes = {"HK 01", "Tokyo hk", "Premium HK", "hkg", "Hk-2", "香港 Hk", "Japan"};
  EXPECT_EQ(match_name_filter(nodes, "hk"), (Names{"HK 01", "Tokyo hk", "Premium HK", "hkg", "Hk-2", "香港 Hk"}));
  // The leading space is part of the filter: "HK 01", "hkg" and "Hk-2" drop out because nothing
  // precedes their "hk".
  EXPECT_EQ(match_name_filter(nodes, " hk"), (Names{"Tokyo hk", "Premium HK", "香港 Hk"}));
  // Every name contains the empty text, so an empty filter selects all nodes; validation refuses a
  // blank filter before it can be stored.
  EXPECT_EQ(match_name_filter(nodes, ""), nodes);
  // The last capital sigma must become the word-final form to match the filter, which a
  // character-by-character mapping would miss.
  EXPECT_EQ(match_name_filter(Names{"ΣΊΣΥΦΟΣ"}, "σίσυφος"), Names{"ΣΊΣΥΦΟΣ"});  // full Unicode lower case
}

TEST(ResolveGroupMembers, MembersMissingAndWhy) {
  // Holds each kind of name a member can meet: ordinary nodes, a node of a special type and a
  // subscription group.
  const auto tree = nlohmann::json::parse(R"({
      "proxies":[{"name":"A"},{"name":"B"},{"name":"Dns","type":"dns"},{"name":"Mine2","type":"ss"}],
      "proxy-groups":[{"name":"Sub","type":"select","proxies":["A"]}]})");
  struct Case {
    Group group;
    Names members;
    Names missing;
    const char* error;
  };
  // An entry unknown to the tree is only counted as missing, but one that names a group, a
  // reserved policy, a special node or the custom group itself makes the group unsupported. That
  // reason wins: with A, X and Sub the message is about Sub, although X is absent too and both are
  // listed as missing. Explicit members keep the group's order, so B, A stays B, A.
  const Case cases[] = {
      {explicit_group("g", "p", "Mine", {"A", "X", "B"}),
       {"A", "B"},
       {"X"},
       "1 node(s) in custom group \"Mine\" are missing from the current subscription"},
      {explicit_group("g", "p", "Mine", {"A", "X", "Sub"}),
       {"A"},
       {"X", "Sub"},
       "Custom group \"Mine\" contains unsupported members (nested groups and DIRECT are not supported)"},
      {explicit_group("g", "p", "Mine", {"DIRECT"}),
       {},
       {"DIRECT"},
       "Custom group \"Mine\" contains unsupported members (nested groups and DIRECT are not supported)"},
      {explicit_group("g", "p", "Mine", {"Dns", "A"}),
       {"A"},
       {"Dns"},
       "Custom group \"Mine\" contains unsupported members (nested groups and DIRECT are not supported)"},
      {explicit_group("g", "p", "Mine", {"Mine"}),
       {},
       {"Mine"},
       "Custom group \"Mine\" contains unsupported members (nested groups and DIRECT are not supported)"},
      {explicit_group("g", "p", "Mine", {"B", "A"}), {"B", "A"}, {}, nullptr},
      {explicit_group("g", "p", "Mine", {}), {}, {}, "Custom group \"Mine\" has no candidate nodes"},
      {filter_group("g", "p", "Mine", "b"), {"B"}, {}, nullptr},
      {filter_group("g", "p", "Mine", "zz"),
       {},
       {},
       "Custom group \"Mine\" matched no available nodes with the current filter"},
      // A name conflict answers empty lists even when every entry resolves.
      {explicit_group("g", "p", "Sub", {"A"}),
       {},
       {},
       "Custom group \"Sub\" conflicts with a subscription group of the same name; rename the custom group and update "
       "again"},
      {explicit_group("g", "p", "B", {"A"}),
       {},
       {},
       "Custom group \"B\" conflicts with a subscription node of the same name; rename the custom group and update "
       "again"},
  };
  for (const auto& c : cases) {
    const auto r = resolve_group_members(tree, c.group);
    EXPECT_EQ(r.members, c.members) << c.group.name;
    EXPECT_EQ(r.missing, c.missing) << c.group.name;
    // Both sides are optionals, so an unexpected message fails the case just as a wrong or absent
    // one does.
    EXPECT_EQ(en(r.error), c.error ? std::optional<std::string>(c.error) : std::nullopt) << c.group.name;
  }
  // The refusal to list the nodes is handed on as the resolution's error.
  EXPECT_EQ(en(resolve_group_members(nlohmann::json::object(), ok_group()).error),
            "Only Clash-format inline proxies are supported");
}

TEST(ResolveGroupMembers, ChineseTextsPutTheNameFirst) {
  // The subscription group S has neither type nor members; its name alone is enough for a conflict
  // or an unsupported member.
  const auto tree = nlohmann::json::parse(R"({"proxies":[{"name":"A"},{"name":"N"}],"proxy-groups":[{"name":"S"}]})");
  // X and Y are both absent, which gives the count of 2 in the first message.
  const std::pair<Group, const char*> cases[] = {
      {explicit_group("g", "p", "M", {"A", "X", "Y"}), "自定义组「M」有 2 个节点已不在当前订阅中"},
      {explicit_group("g", "p", "M", {"S"}), "自定义组「M」包含不支持的成员（不支持嵌套组或 DIRECT 候选）"},
      {explicit_group("g", "p", "M", {}), "自定义组「M」解析后没有候选节点"},
      {filter_group("g", "p", "M", "q"), "自定义组「M」按当前过滤条件未匹配到可用节点"},
      {explicit_group("g", "p", "S", {"A"}), "自定义组「S」与订阅分组重名，请修改自定义组名称后重新更新"},
      {explicit_group("g", "p", "N", {"A"}), "自定义组「N」与订阅节点重名，请修改自定义组名称后重新更新"},
  };
  for (const auto& [g, text] : cases) EXPECT_EQ(zh(resolve_group_members(tree, g).error), text);
}

}  // namespace
}  // namespace velmoran::core::groups
