// test-label: json
#include "core/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace velmoran::core {
namespace {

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
      {CoreError::network("timed out"), "network: timed out"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("open store: {}", c.error), std::string("open store: ") + c.text);
  }
}

TEST(CoreError, KeepsItsSourceAndKind) {
  CoreError io = IoError::from_errno(ENOENT);
  ASSERT_EQ(io.kind(), CoreError::Kind::Io);
  ASSERT_NE(io.io(), nullptr);
  EXPECT_EQ(io.io()->kind, IoErrorKind::NotFound);
  EXPECT_EQ(io.json(), nullptr);

  CoreError json = JsonError{"trailing characters", 3, 9};
  ASSERT_NE(json.json(), nullptr);
  EXPECT_EQ(json.json()->line, 3u);

  CoreError newer = CoreError::schema_too_new(3, 2);
  EXPECT_EQ(newer.kind(), CoreError::Kind::SchemaTooNew);
  EXPECT_EQ(newer.found(), 3u);
  EXPECT_EQ(newer.supported(), 2u);
  EXPECT_EQ(newer.debug_string(), "SchemaTooNew { found: 3, supported: 2 }");
  EXPECT_EQ(CoreError::profile_not_found("a\"b").debug_string(), "ProfileNotFound(\"a\\\"b\")");
}

}  // namespace
}  // namespace velmoran::core
