// test-label: rules
#include <gtest/gtest.h>

#include "core/custom_groups/test_support.h"
#include "core/custom_groups/update_report.h"

namespace velmoran::core::groups {
namespace {

using namespace test_support;
using Names = std::vector<std::string>;

// Gives "n1" up to "n" followed by the count, so the expected texts show which names were kept and
// in what order.
Names numbered(int n) {
  Names out;
  for (int i = 1; i <= n; ++i) out.push_back("n" + std::to_string(i));
  return out;
}

TEST(SummarizeNames, FiveNamesThenACount) {
  EXPECT_EQ(en(summarize_names(Names{})), "");
  // Five is the last size without a count; the case of seven below shows the remainder in English
  // and the total in Chinese.
  EXPECT_EQ(en(summarize_names(numbered(5))), "n1, n2, n3, n4, n5");
  EXPECT_EQ(zh(summarize_names(numbered(5))), "n1、n2、n3、n4、n5");
  EXPECT_EQ(en(summarize_names(numbered(7))), "n1, n2, n3, n4, n5 and 2 more");
  EXPECT_EQ(zh(summarize_names(numbered(7))), "n1、n2、n3、n4、n5 等共 7 个");
}

TEST(CustomGroupReport, OneLinePerEntryInBothLanguages) {
  // One entry for each wording: skipped with nothing missing, skipped with missing names, and kept
  // with some missing. The third has seven names, so the shortened list is also checked inside a
  // full line.
  const std::vector<GroupDegradation> report = {
      {"g1", "Filter", {}, true},
      {"g2", "Gone", {"a", "b"}, true},
      {"g3", "Some", numbered(7), false},
  };
  EXPECT_EQ(en(custom_group_report_lines(report)),
            "\"Filter\": name filter matched no nodes; skipped this group\n"
            "\"Gone\": all selected nodes are missing (a, b); skipped this group\n"
            "\"Some\": skipped 7 missing node(s) (n1, n2, n3, n4, n5 and 2 more); kept remaining available nodes");
  EXPECT_EQ(zh(custom_group_report_lines(report)),
            "「Filter」：名称过滤未匹配到节点，已暂时跳过该组\n"
            "「Gone」：全部指定节点已失效（a、b），已暂时跳过该组\n"
            "「Some」：已跳过 7 个失效节点（n1、n2、n3、n4、n5 等共 7 个），保留其余可用节点");
  EXPECT_EQ(en(custom_group_report_lines({})), "");
}

TEST(NodeIndex, ByNameOrAbsent) {
  const auto index = index_proxies_by_name("proxies:\n  - {name: b, port: 1}\n  - {name: a}\n  - {name: b, port: 2}\n");
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), 2u);
  // "a" comes second in the text but first in the index, which is ordered by name.
  EXPECT_EQ(index->begin()->first, "a");
  EXPECT_EQ(*index->at("b").find("port")->as_int(), 2);  // the later node of one name wins
  // An empty sequence gives an empty index, which is different from an absent one.
  EXPECT_EQ(index_proxies_by_name("proxies: []\n")->size(), 0u);
  // In order: no `proxies` key, a mapping in place of the sequence, a name that is a number, a
  // node that is not a mapping, and text that does not parse.
  for (const char* absent : {"rules: []\n", "proxies: {}\n", "proxies:\n  - {name: 1}\n", "proxies:\n  - x\n", "a: ["})
    EXPECT_FALSE(index_proxies_by_name(absent)) << absent;
}

}  // namespace
}  // namespace velmoran::core::groups
