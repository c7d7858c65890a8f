// test-label: store
#include "core/store/store_schema.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/test_support.h"
#include "core/store/store_test_support.h"

namespace velmoran::core {
namespace {

using test_support::en;

// Written out by hand from the text form rules, not produced by the writer.
constexpr std::string_view kFixtureText = R"({
  "schema_version": 2,
  "profiles": [
    {
      "id": "p1",
      "name": "Work \"main\"\nline",
      "kind": "remote",
      "url": "https://sub.example/x?token=a/b",
      "content": "port: 7890\n",
      "update_interval_min": 360,
      "override_ids": [
        "o1"
      ],
      "last_updated": 1700000000,
      "traffic": {
        "upload": 1,
        "download": 2,
        "total": 18446744073709551615,
        "expire": 0
      },
      "last_update": {
        "ok": true,
        "changes": {
          "added": 1,
          "removed": 2,
          "changed": 3
        },
        "detail": "ok",
        "at": 1700000001
      }
    },
    {
      "id": "p2",
      "name": "家庭\u001f)"
                                          "\x7f"
                                          R"(",
      "kind": "local",
      "content": "",
      "update_interval_min": 0,
      "override_ids": [],
      "last_updated": null
    }
  ],
  "overrides": [
    {
      "id": "o1",
      "name": "Merge",
      "kind": "merge",
      "enabled": true,
      "content": "a: 1",
      "last_error": "bad\tline"
    },
    {
      "id": "o2",
      "name": "Script",
      "kind": "script",
      "enabled": false,
      "content": "function main(c) { return c; }"
    }
  ],
  "engine": {
    "engine": "singbox",
    "channel": "stable",
    "mixed_port": 7897,
    "allow_lan": false,
    "flag_emoji": true,
    "unified_delay": true,
    "tun_enable": false,
    "linux_wireguard_coexist": false,
    "proxy_bypass": [
      "*.corp.example"
    ]
  },
  "active_profile": "p1",
  "ui": {
    "theme": "dark",
    "lang": "zh",
    "lightweight_close": false,
    "deep_link_import_confirm": true
  },
  "logs": {
    "save_enabled": true,
    "retention_days": 7
  },
  "update": {
    "auto_check": true,
    "auto_download": false
  },
  "process_rules": [
    {
      "id": "pr1",
      "process": "curl",
      "target": "DIRECT"
    }
  ],
  "custom_groups": [
    {
      "id": "g1",
      "profile_id": "p1",
      "name": "Fast",
      "kind": "url-test",
      "membership": "explicit",
      "members": [
        "n1",
        "n2"
      ],
      "filter": "",
      "url": "https://cp.example/generate_204",
      "interval": 300,
      "tolerance": 50
    }
  ],
  "user_rules": [
    {
      "id": "u1",
      "kind": "DOMAIN_SUFFIX",
      "value": "example.com",
      "target": "Fast",
      "enabled": true
    }
  ],
  "rule_sets": [
    {
      "id": "r1",
      "name": "Ads",
      "url": "https://rules.example/ads.txt",
      "behavior": "domain",
      "target": "REJECT",
      "enabled": true,
      "interval_secs": 86400,
      "payload": [],
      "updated_at": 0,
      "last_error": null
    }
  ],
  "dns": {
    "mode": "custom",
    "proxy_nameservers": [
      "https://1.1.1.1/dns-query"
    ],
    "direct_nameservers": [],
    "bootstrap_nameservers": []
  }
})";

// Checks writer and reader each against the handwritten text rather than only against each other,
// so that a mistake made the same way in both cannot cancel out.
TEST(StoreDocument, WritesEveryRecordKindByteExactAndRoundTrips) {
  // This document and kFixtureText describe the same data in two forms; a field added to or
  // changed in one has to be changed in the other.
  const StoreSchema doc = testing::fixture_document();
  auto text = serialize_store_pretty(doc);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kFixtureText);
  auto document_text = serialize_store_document(doc);
  ASSERT_TRUE(document_text);
  EXPECT_EQ(*document_text, *text);

  // Parses the handwritten text, not the writer's output. Its version 2 and its retention of 7
  // days pass through the reader's adjustments unchanged, which is why plain equality with the
  // fixture holds.
  auto read = parse_store_json(kFixtureText);
  ASSERT_TRUE(read) << en(read.error());
  EXPECT_EQ(*read, doc);
  auto again = serialize_store_pretty(*read);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kFixtureText);
}

// Equality covers schema_version too, so every text in the loop passes only if its missing, 0 or 1
// version has been raised to 2. The third text also shows that an undeclared key with a nested
// value is skipped rather than refused.
TEST(StoreDocument, AbsentKeysTakeDefaultsAndOldVersionsAreRaised) {
  StoreSchema expected_default = default_store_schema();
  // Pins one default to a literal, because the loop below compares the reader only with the
  // struct's own defaults and would not notice both changing together.
  EXPECT_EQ(expected_default.engine.channel, "stable");
  for (std::string_view text : {R"({"profiles":[],"overrides":[]})",
                                R"({"schema_version":0,"profiles":[],"overrides":[],"active_profile":null})",
                                R"({"schema_version":1,"profiles":[],"overrides":[],"future_key":{"x":[1,2]}})"}) {
    auto read = parse_store_json(text);
    ASSERT_TRUE(read) << text << ": " << en(read.error());
    EXPECT_EQ(*read, expected_default) << text;
  }
  // Undeclared keys are gone after a write; none is written as null.
  auto written = serialize_store_pretty(*parse_store_json(R"({"profiles":[],"overrides":[],"future_key":1})"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->find("future_key"), std::string::npos);
  // An empty active_profile is still written, as null, because the record declares it with
  // WhenNone::Null. The surrounding newlines, indent and comma also pin the layout.
  EXPECT_NE(written->find("\n  \"active_profile\": null,\n"), std::string::npos);
  EXPECT_NE(written->find("\n  \"profiles\": [],\n"), std::string::npos);
  // The text ends at the closing brace, so code that compares or appends to it must not expect a
  // final newline.
  EXPECT_FALSE(written->ends_with("\n"));
}

// Values that fall between two choices go up to the next one, as 2 becomes 3 and 8 becomes 15.
// Anything above 30 comes down to 30, including the largest 32-bit value, and 0 becomes 1.
TEST(StoreDocument, ALogRetentionOutsideTheChoicesIsBroughtIntoThemOnRead) {
  // 0 would delete today's live log file at the next pruning.
  for (const auto& [stored, read] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 1}, {1, 1}, {2, 3}, {7, 7}, {8, 15}, {30, 30}, {31, 30}, {4294967295u, 30}}) {
    // Doubled braces are fmt's escape for a literal brace; only the single pair after
    // retention_days is replaced by the stored number.
    auto doc = parse_store_json(
        fmt::format(R"({{"profiles":[],"overrides":[],"logs":{{"save_enabled":true,"retention_days":{}}}}})", stored));
    ASSERT_TRUE(doc) << stored;
    EXPECT_EQ(doc->logs.retention_days, read) << stored;
  }
}

TEST(StoreDocument, RefusesBadDocumentsWithReaderTexts) {
  struct Case {
    std::string_view text;
    CoreError::Kind kind;
    // Left empty where only the kind of error matters; the loop then skips the comparison of the
    // wording.
    std::string_view message;  // the whole display text
  };
  // The brackets are balanced and sit under an undeclared key, so the text is valid JSON and only
  // its nesting depth can get it refused. This shows that skipped values count towards the limit
  // as well.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const std::string deep_doc = R"({"profiles":[],"overrides":[],"x":)" + deep + "}";
  // The first row has a profiles value of the wrong type and no overrides, yet reports the
  // version, because that check comes before the full parse. 4294967295 still fits 32 unsigned
  // bits and is reported as too new, while 4294967296 and -1 do not fit and are field errors. In
  // the missing field row, column 16 is the closing brace, where the object ends without the key.
  const Case cases[] = {
      {R"({"schema_version":3,"profiles":5})", CoreError::Kind::SchemaTooNew,
       "store schema 3 is newer than supported 2"},
      {R"({"schema_version":4294967295})", CoreError::Kind::SchemaTooNew,
       "store schema 4294967295 is newer than supported 2"},
      // The probe reads the whole text: a syntax error wins over the version.
      {R"({"schema_version":3,"profiles":[})", CoreError::Kind::Json, ""},
      {R"({"schema_version":-1,"profiles":[],"overrides":[]})", CoreError::Kind::Json, ""},
      {R"({"schema_version":4294967296,"profiles":[],"overrides":[]})", CoreError::Kind::Json, ""},
      {R"({"profiles": []})", CoreError::Kind::Json, "json: missing field `overrides` at line 1 column 16"},
      {R"({"schema_version":2,"schema_version":2,"profiles":[],"overrides":[]})", CoreError::Kind::Json, ""},
      {R"({"profiles":[],"profiles":[],"overrides":[]})", CoreError::Kind::Json, ""},
      {R"({"profiles":[],"overrides":[]} x)", CoreError::Kind::Json, ""},
      {"[]", CoreError::Kind::Json, ""},
      {"\"text\"", CoreError::Kind::Json, ""},
      {"{", CoreError::Kind::Json, ""},
  };
  for (const Case& c : cases) {
    auto read = parse_store_json(c.text);
    // Has to stop the test on success, since error() may only be called on a result that holds no
    // value.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind(), c.kind) << c.text << ": " << en(read.error());
    if (!c.message.empty()) {
      EXPECT_EQ(en(read.error()), c.message);
    }
    // Every Json refusal must tell the user where it happened, even in the rows that leave the
    // message open.
    if (c.kind == CoreError::Kind::Json) {
      EXPECT_NE(en(read.error()).find(" at line "), std::string::npos) << en(read.error());
    }
  }
  // The same text is a row in the loop above, whose assertion would have ended the test had it
  // been accepted, so error() is valid here. Only the start is compared, as the position follows
  // it.
  auto dup = parse_store_json(R"({"schema_version":2,"schema_version":2,"profiles":[],"overrides":[]})");
  EXPECT_TRUE(en(dup.error()).starts_with("json: duplicate field `schema_version`"));
  auto too_deep = parse_store_json(deep_doc);
  ASSERT_FALSE(too_deep);
  EXPECT_NE(en(too_deep.error()).find("recursion limit exceeded"), std::string::npos);
  // An ordinary literal instead of a raw one, so that the escape puts the single byte 0xFF into
  // the text. That byte never occurs in UTF-8, and it sits under an undeclared key, so strings
  // that are skipped are checked too.
  auto invalid_utf8 = parse_store_json("{\"profiles\":[],\"overrides\":[],\"x\":\"\xff\"}");
  ASSERT_FALSE(invalid_utf8);
  EXPECT_EQ(invalid_utf8.error().kind(), CoreError::Kind::Json);
}

}  // namespace
}  // namespace velmoran::core
