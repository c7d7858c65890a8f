// test-label: shell
#include "app/language/message_language.h"

#include <gtest/gtest.h>

namespace velmoran::app {
namespace {

// The two forms differ in their fixed words, so the rendered text alone shows which language was
// used.
constexpr core::Text<1> kSaved{"已保存：{}", "Saved: {}"};

// The message language is process-wide, so whatever a test sets would reach the tests after it.
// TearDown puts back Chinese, the value the process starts with.
struct MessageLanguage : ::testing::Test {
  void TearDown() override { set_message_language("zh"); }
};

TEST_F(MessageLanguage, TagRule) {
  struct Case {
    const char* tag;
    core::Language language;
  };
  const Case cases[] = {
      {"en", core::Language::English},
      {"EN", core::Language::English},
      {"en-US", core::Language::English},
      {"En_gb", core::Language::English},
      {"en-", core::Language::English},
      {" \t en \r\n", core::Language::English},
      // White space is every White_Space code point, not only ASCII.
      {"\u3000en\u00a0", core::Language::English},
      {"\u2003en-AU\u0085", core::Language::English},
      {"zh", core::Language::Chinese},
      {"", core::Language::Chinese},
      {"eng", core::Language::Chinese},
      {"e", core::Language::Chinese},
      {"en.US", core::Language::Chinese},
      {"\u200ben", core::Language::Chinese},  // a zero-width space is not white space
      {"ＥＮ", core::Language::Chinese},      // only ASCII letters are lowered
  };
  // Each tag is applied once from English and once from Chinese. From a single start, a call that
  // changed nothing would pass for half the cases: "zh" after "zh" proves nothing, "zh" after "en"
  // does.
  for (const auto& c : cases) {
    set_message_language("en");
    set_message_language(c.tag);
    EXPECT_EQ(message_language(), c.language) << c.tag;
    set_message_language("zh");
    set_message_language(c.tag);
    EXPECT_EQ(message_language(), c.language) << c.tag;
  }
}

TEST_F(MessageLanguage, MessagesAreBuiltInTheLanguageOfTheMoment) {
  set_message_language("zh");
  // Built once while Chinese is set and rendered twice: the message carries both languages, and
  // the choice falls when localized runs.
  const core::Message saved = kSaved("store.json");
  EXPECT_EQ(localized(saved), "已保存：store.json");
  set_message_language("en");
  EXPECT_EQ(localized(saved), "Saved: store.json");
}

}  // namespace
}  // namespace velmoran::app
