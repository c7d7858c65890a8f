// test-label: notices
#include "core/notices/notice.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmoran::core::notices {
namespace {

// The full text of a default record: 19 keys in fixed order, strings empty, counters and the two
// plain timestamps 0, and unset optionals written as null rather than left out. A new key, or a
// change of order, has to be made here too.
constexpr const char* kEmptyInfo =
    R"({"id":"","kind":"info","code":"","title":"","titleKey":"","description":"","details":"","source":"",)"
    R"("operationId":"","dedupeKey":"","duration":null,"actions":[],"progress":null,"createdAt":0,)"
    R"("updatedAt":0,"readAt":null,"resolvedAt":null,"count":0,"dismissed":false})";

// Pins that kind is the only key a record must have, and that Notice{} itself has kind info, since
// the parsed value is compared with it whole.
TEST(NoticeRecord, OnlyKindReadsDefaultsAndWritesAllKeysInOrder) {
  // The blanks on both sides check that surrounding whitespace is accepted, while other trailing
  // text is an error in ReaderErrors.
  auto n = parse_notice(R"( {"kind":"info"} )");
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, Notice{});
  EXPECT_EQ(notice_to_json(*n), kEmptyInfo);
}

// The output order comes from the writer, not the input, and the unknown key is skipped with its
// nested value.
TEST(NoticeRecord, FullRecordReadsInAnyKeyOrderAndWritesInItsOwn) {
  // Keys shuffled, an unknown key, and the store-owned fields the store later overwrites.
  const std::string input = R"({"dismissed":true,"count":3,"resolvedAt":9,"readAt":8,"updatedAt":7,"createdAt":6,
    "progress":12.5,"actions":["logs","retrySystemProxy"],"duration":4000,"dedupeKey":"d","operationId":"o",
    "source":"s","details":"x\ny","description":"body","titleKey":"k.t","title":"标题","code":"a.b",
    "kind":"progress","id":"n1","unknown":{"deep":[1,2]}})";
  auto n = parse_notice(input);
  ASSERT_TRUE(n) << n.error().to_string();
  // List order is kept as read.
  EXPECT_EQ(n->actions, (std::vector<NoticeAction>{NoticeAction::Logs, NoticeAction::RetrySystemProxy}));
  // paused and remaining have no key in the JSON, so a parsed record leaves them at false and
  // empty.
  EXPECT_FALSE(n->paused);
  EXPECT_FALSE(n->remaining);
  EXPECT_EQ(notice_to_json(*n),
            R"({"id":"n1","kind":"progress","code":"a.b","title":"标题","titleKey":"k.t","description":"body",)"
            R"("details":"x\ny","source":"s","operationId":"o","dedupeKey":"d","duration":4000,)"
            R"("actions":["logs","retrySystemProxy"],"progress":12.5,"createdAt":6,"updatedAt":7,"readAt":8,)"
            R"("resolvedAt":9,"count":3,"dismissed":true})");
}

// Each case passes through parse_notice and notice_to_json, and only a fragment of the output is
// compared. Progress is written as a floating-point number, so 100 becomes 100.0. An array is also
// accepted, filling fields by position in written order: in the 13-element case, 10 lands in
// duration and 50 in progress, and the fields after them keep their defaults.
TEST(NoticeRecord, ValuesThatReadAndWrite) {
  struct Case {
    const char* input;
    const char* key_and_value;  // how the written record shows it
  };
  const std::vector<Case> cases = {
      {R"({"kind":"error","progress":-5})", R"("progress":-5.0)"},  // the store clamps it later
      {R"({"kind":"error","progress":100})", R"("progress":100.0)"},
      {R"({"kind":"error","progress":null})", R"("progress":null)"},
      {R"({"kind":"error","duration":null})", R"("duration":null)"},
      {R"({"kind":"error","duration":0})", R"("duration":0)"},
      {R"({"kind":"error","count":4294967295})", R"("count":4294967295)"},
      {R"({"kind":"error","actions":[]})", R"("actions":[])"},
      {R"({"kind":"success","actions":["settings","diagnostics","logs","profiles","nodes","continueSetup","retryDownload"]})",
       R"("actions":["settings","diagnostics","logs","profiles","nodes","continueSetup","retryDownload"])"},
      {R"(["","success"])", R"({"id":"","kind":"success")"},
      {R"(["n","warning","c","t","","","","src","op","dk",10,["nodes"],50])",
       R"("dedupeKey":"dk","duration":10,"actions":["nodes"],"progress":50.0)"},
  };
  for (const Case& c : cases) {
    auto n = parse_notice(c.input);
    // ASSERT ends the whole test here, because the next line dereferences n, which holds no value
    // after a failure.
    ASSERT_TRUE(n) << c.input << ": " << n.error().to_string();
    EXPECT_NE(notice_to_json(*n).find(c.key_and_value), std::string::npos) << c.input << " -> " << notice_to_json(*n);
  }
  // JSON has no NaN, so the writer gives null, the same text as an unset progress.
  Notice nan;
  nan.progress = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(notice_to_json(nan).find(R"("progress":null)"), std::string::npos);
}

// Messages are matched in full, so their wording is part of the contract. Limits are tested at the
// edge: count takes 4294967295 but not 4294967296. An array needs at least two elements, as kind
// is the second, and at most 19.
TEST(NoticeRecord, ReaderErrors) {
  struct Case {
    const char* input;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `kind`"},
      {R"({"kind":"notice"})",
       "unknown variant `notice`, expected one of `success`, `info`, `warning`, `error`, `progress`"},
      {R"({"kind":"info","title":null})", "invalid type: null, expected a string"},
      {R"({"kind":"info","duration":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"info","duration":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"info","createdAt":-2})", "invalid value: integer `-2`, expected u64"},
      {R"({"kind":"info","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"info","dismissed":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"kind":"info","actions":["Logs"]})",
       "unknown variant `Logs`, expected one of `settings`, `diagnostics`, `logs`, `profiles`, `nodes`, "
       "`continueSetup`, `retryDownload`, `retrySystemProxy`"},
      {R"({"kind":"info","actions":"logs"})", "invalid type: string \"logs\", expected a sequence"},
      {R"({"kind":"info","title":"a","title":"b"})", "duplicate field `title`"},
      {R"({"kind":"info","kind":"info"})", "duplicate field `kind`"},
      {R"([""])", "invalid length 1, expected struct Notice with 19 elements"},
      {R"([])", "invalid length 0, expected struct Notice with 19 elements"},
      {R"(["","info","","","","","","","","",null,[],null,0,0,null,null,0,false,1])",
       "invalid length 20, expected fewer elements in array"},
      {R"({"kind":"info"} x)", "trailing characters"},
      {R"("info")", "invalid type: string \"info\", expected struct Notice"},
  };
  for (const Case& c : cases) {
    auto n = parse_notice(c.input);
    ASSERT_FALSE(n) << c.input;
    EXPECT_EQ(n.error().message, c.message) << c.input;
    // The position is kept apart from the message; only a nonzero line is required.
    EXPECT_NE(n.error().line, 0u) << c.input;
  }
}

// An empty default duration differs from 0: errors and progress notices have none.
TEST(NoticeRecord, DefaultDurationsAndDerivedStates) {
  EXPECT_EQ(default_duration(NoticeKind::Success), 3000);
  EXPECT_EQ(default_duration(NoticeKind::Info), 5000);
  EXPECT_EQ(default_duration(NoticeKind::Warning), 8000);
  EXPECT_EQ(default_duration(NoticeKind::Error), std::nullopt);
  EXPECT_EQ(default_duration(NoticeKind::Progress), std::nullopt);

  struct Case {
    NoticeKind kind;
    bool resolved;
    // The two states never hold together in these rows, but both can be false, as for a running
    // progress notice.
    bool open_problem;
    bool completed;
  };
  // The temporary vector is the loop's range itself, so it lives until the loop ends.
  for (const Case& c : std::vector<Case>{{NoticeKind::Success, false, false, true},
                                         {NoticeKind::Info, false, false, true},
                                         {NoticeKind::Warning, false, true, false},
                                         {NoticeKind::Error, false, true, false},
                                         {NoticeKind::Error, true, false, true},
                                         {NoticeKind::Progress, false, false, false}}) {
    Notice n;
    n.kind = c.kind;
    // Setting resolved_at moves an error from open problem to completed; kind stays the same.
    if (c.resolved) n.resolved_at = 1;
    EXPECT_EQ(is_open_problem(n), c.open_problem) << json_name(c.kind);
    EXPECT_EQ(is_completed(n), c.completed) << json_name(c.kind);
  }
}

}  // namespace
}  // namespace velmoran::core::notices
