// test-label: json
#include "core/base/message.h"

#include <gtest/gtest.h>

namespace velmoran::core {
namespace {

constexpr Text<0> kSaved{"已保存", "Saved"};
constexpr Text<1> kFailed{"保存失败：{}", "Save failed: {}"};
// The two languages put the arguments in different places.
constexpr Text<2> kMissing{"自定义组「{0}」有 {1} 个节点已不在当前订阅中",
                           "{1} node(s) in custom group \"{0}\" are missing from the current subscription"};
constexpr Text<1> kBraces{"{{{}}}：中文", "{{{}}}: English"};
constexpr Text<0> kSemicolon{"；", "; "};

TEST(Message, RendersEachLanguageWithItsArguments) {
  struct Case {
    Message message;
    const char* zh;
    const char* en;
  };
  const Case cases[] = {
      {kSaved(), "已保存", "Saved"},
      {kFailed("disk full"), "保存失败：disk full", "Save failed: disk full"},
      {kMissing("Asia", 3), "自定义组「Asia」有 3 个节点已不在当前订阅中",
       "3 node(s) in custom group \"Asia\" are missing from the current subscription"},
      // A nested message follows the language of the whole; a text argument never changes.
      {kFailed(kMissing("G", 1)), "保存失败：自定义组「G」有 1 个节点已不在当前订阅中",
       "Save failed: 1 node(s) in custom group \"G\" are missing from the current subscription"},
      // Braces in an argument are not fields; escaped braces in the table are literal.
      {kFailed("{0} {}"), "保存失败：{0} {}", "Save failed: {0} {}"},
      {kBraces("x"), "{x}：中文", "{x}: English"},
      {Message::verbatim("{not a field}"), "{not a field}", "{not a field}"},
      {Message::list({kSaved(), Message::verbatim("b"), kFailed("c")}), "已保存、b、保存失败：c",
       "Saved, b, Save failed: c"},
      {Message::list({}), "", ""},
      {Message::list({Message::verbatim("a"), Message::verbatim("b")}, kSemicolon), "a；b", "a; b"},
      {Message(), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.in(Language::Chinese), c.zh);
    EXPECT_EQ(c.message.in(Language::English), c.en);
  }
}

TEST(Message, KnowsItsTableEntryAndComparesByContent) {
  const Message failed = kFailed("x");
  EXPECT_TRUE(failed.is(kFailed));
  EXPECT_FALSE(failed.is(kSaved));
  EXPECT_FALSE(Message::verbatim("Save failed: x").is(kFailed));
  ASSERT_EQ(failed.args().size(), 1u);
  EXPECT_EQ(failed.args()[0], Message::verbatim("x"));

  EXPECT_EQ(failed, kFailed("x"));
  EXPECT_NE(failed, kFailed("y"));
  EXPECT_NE(kSaved(), Message::verbatim("Saved"));  // same English words, another message
}

// What the table check accepts: a wrong entry stops the compilation.
consteval bool fits(std::string_view zh, std::string_view en, std::size_t n) {
  return message_detail::fits(message_detail::fields_of(zh), message_detail::fields_of(en), n);
}
static_assert(fits("无", "plain", 0));
static_assert(fits("{} 与 {}", "{} and {}", 2));
static_assert(fits("{0} 再 {1}", "{1} then {0}", 2));
static_assert(fits("{0} 两次 {0}", "{0} twice {0}", 1));
static_assert(fits("{{字面}} {}", "{{literal}} {}", 1));
static_assert(fits("{:>4}", "{:>4}", 1));
static_assert(fits("{0} 等共 {2} 个", "{0} and {1} more", 3));  // each form words its own number
static_assert(!fits("{}", "none", 1));                          // a form without the argument
static_assert(!fits("{} {}", "{} {}", 1));                      // more fields than arguments
static_assert(!fits("{0}", "{0}", 2));                          // an argument no form uses
static_assert(!fits("{} {0}", "{} {}", 2));                     // automatic and manual mixed
static_assert(!fits("{1}", "{}", 2));                           // "{}" takes the arguments in order
static_assert(!fits("开 {", "open {", 0));
static_assert(!fits("关 }", "close }", 0));
static_assert(message_detail::has_cjk("中文"));
static_assert(message_detail::has_cjk("（"));
static_assert(!message_detail::has_cjk("1–65535 ms — “quoted” …"));

}  // namespace
}  // namespace velmoran::core
