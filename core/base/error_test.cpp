// test-label: json
#include "core/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace velmoran::core {
namespace {

// Covers each kind, with and without a position or an error number. The two errno rows expect the
// C library's English wording, so they need a locale that leaves it untranslated.
TEST(CoreError, DisplayTexts) {
  struct Case {
    CoreError error;
    const char* text;
  };
  const Case cases[] = {
      {CoreError::schema_too_new(7, 2), "store schema 7 is newer than supported 2"},
      {CoreError::profile_not_found("abc"), "profile abc not found"},
      {JsonError{"expected value", 1, 2}, "json: expected value at line 1 column 2"},
      {JsonError{"writer failed", 0, 0}, "json: writer failed"},
      {IoError::custom(IoErrorKind::NotFound, "Snapshot not found"), "io: Snapshot not found"},
      {IoError::from_errno(ENOENT), "io: No such file or directory (os error 2)"},
      {IoError::from_errno(EACCES), "io: Permission denied (os error 13)"},
      {YamlError{"mapping values are not allowed"}, "yaml: mapping values are not allowed"},
      {CoreError::network(Message::verbatim("timed out")), "network: timed out"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message().in(Language::English), c.text);
    // The same text is expected in Chinese: these messages are verbatim, and the network prefix
    // does not change with the language.
    EXPECT_EQ(c.error.message().in(Language::Chinese), c.text);
  }
}

TEST(CoreError, KeepsItsSourceAndKind) {
  CoreError io = IoError::from_errno(ENOENT);
  ASSERT_EQ(io.kind(), CoreError::Kind::Io);
  // An assertion that ends the test here, since the next line dereferences the pointer.
  ASSERT_NE(io.io(), nullptr);
  EXPECT_EQ(io.io()->kind, IoErrorKind::NotFound);
  // An accessor of another kind must give null, not a converted error.
  EXPECT_EQ(io.json(), nullptr);

  CoreError json = JsonError{"trailing characters", 3, 9};
  ASSERT_NE(json.json(), nullptr);
  EXPECT_EQ(json.json()->line, 3u);

  CoreError newer = CoreError::schema_too_new(3, 2);
  EXPECT_EQ(newer.kind(), CoreError::Kind::SchemaTooNew);
  EXPECT_EQ(newer.found(), 3u);
  EXPECT_EQ(newer.supported(), 2u);
  EXPECT_EQ(newer.debug_string(Language::English), "SchemaTooNew { found: 3, supported: 2 }");
  // A quote inside the id has to come out escaped, so that the end of the payload stays
  // recognisable.
  EXPECT_EQ(CoreError::profile_not_found("a\"b").debug_string(Language::English), "ProfileNotFound(\"a\\\"b\")");
}

}  // namespace
}  // namespace velmoran::core
