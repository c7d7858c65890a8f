// test-label: sysproxy
#include "core/sysproxy/bypass.h"

#include <gtest/gtest.h>

#include "core/sysproxy/status.h"
#include "core/sysproxy/texts.h"

namespace velmoran::core::sysproxy {
namespace {

using List = std::vector<std::string>;

// Texts exist in two languages; the expected strings below are in English.
std::string english(const Message& m) { return m.in(Language::English); }

// Table test: an empty error string marks a case that must be accepted, and then out is compared;
// otherwise the refusal text is compared and out is ignored.
TEST(ProxyBypassList, NormalizesAndRefuses) {
  struct Case {
    List in;
    List out;           // when accepted
    std::string error;  // English, when refused
  };
  // Exactly the byte limit: 253 letters pass, and one more gives the length refusal instead of the
  // invalid-rule one.
  const std::string e253(253, 'a');
  const Case cases[] = {
      {{}, {}, ""},
      {{"", "  ", "\t"}, {}, ""},
      // Trimmed; a later copy in another letter case is dropped, the first keeps its own case.
      {{"  Corp.Example ", "corp.EXAMPLE", "x"}, {"Corp.Example", "x"}, ""},
      {{"<LOCAL>", "<local>"}, {"<local>"}, ""},
      {{"<local> x"}, {}, "Invalid system proxy bypass rule: <local> x"},
      {{"EMPTY"}, {}, "Invalid system proxy bypass rule: EMPTY"},
      {{"emptyish.example"}, {"emptyish.example"}, ""},
      {{"-x.example"}, {}, "Invalid system proxy bypass rule: -x.example"},
      {{"a-b.example", "10.0.0.0/8", "[fe80::1]", "host:8080", "under_score", "*.corp"},
       {"a-b.example", "10.0.0.0/8", "[fe80::1]", "host:8080", "under_score", "*.corp"},
       ""},
      {{"a b"}, {}, "Invalid system proxy bypass rule: a b"},
      {{"a,b"}, {}, "Invalid system proxy bypass rule: a,b"},
      {{"me@host"}, {}, "Invalid system proxy bypass rule: me@host"},
      {{"bücher.example"}, {}, "Invalid system proxy bypass rule: bücher.example"},
      {{"'quoted'"}, {}, "Invalid system proxy bypass rule: 'quoted'"},
      {{e253}, {e253}, ""},
      {{e253 + "a"}, {}, "Proxy bypass rule cannot exceed 253 characters: " + e253 + "a"},
      // The first refusal ends the check.
      {{"ok", "-bad", std::string(300, 'b')}, {}, "Invalid system proxy bypass rule: -bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    auto r = validate_proxy_bypass_list(c.in);
    if (c.error.empty()) {
      // The streamed text is evaluated when the assertion fails, so error() is not called on a
      // result that holds a list.
      ASSERT_TRUE(r) << english(r.error());
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(english(r.error()), c.error);
    }
  }
}

// The limit applies to what is kept, not to the length of the input.
TEST(ProxyBypassList, CountLimitCountsDistinctEntries) {
  List many;
  // h0 to h127 make 128 distinct entries, exactly the limit.
  for (int i = 0; i < 128; ++i) many.push_back("h" + std::to_string(i));
  ASSERT_TRUE(validate_proxy_bypass_list(many));
  many.push_back("H0");  // a copy: still 128
  EXPECT_EQ(validate_proxy_bypass_list(many)->size(), 128u);
  // The 129th distinct entry; the copy "H0" before it did not use up a place.
  many.push_back("h128");
  auto refused = validate_proxy_bypass_list(many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(english(refused.error()), "At most 128 proxy bypass rules are supported");
  EXPECT_EQ(refused.error().in(Language::Chinese), "绕过规则最多支持 128 条");
  // 500 equal inputs collapse to one entry, so an input far above 128 is still accepted.
  EXPECT_EQ(validate_proxy_bypass_list(List(500, "same"))->size(), 1u);
}

// The accepted snapshots come first, then a table of refusals, each matched by the kind of
// message.
TEST(SnapshotRefusal, RefusesWhatWouldChangeTheCommand) {
  ServiceSnapshot fine;
  fine.web = ProxyEndpoint{"proxy.corp", 3128};
  fine.bypass = "*.local\n169.254/16";
  EXPECT_FALSE(snapshot_refusal("Wi-Fi", fine));
  ServiceSnapshot empty_list;
  // A recorded but empty list is acceptable; it differs from the word "Empty", which is refused.
  // The apostrophe in the service name is fine too.
  empty_list.bypass = "";
  EXPECT_FALSE(snapshot_refusal("Bob's Wi-Fi", empty_list));
  // The user's own system bypass lines go back as they were, whatever their characters: the script
  // quotes every word.
  ServiceSnapshot own;
  // The literal is split after \xbc because a hex escape takes in every hex digit that follows,
  // and the "c" of "cher" is one. "Emptyish" passes since the whole line must equal the word, and
  // ";" is not a control character.
  own.bypass =
      "b\xc3\xbc"
      "cher.example\n*.corp.example\n10.0.0.0/8\nEmptyish\na;touch x";
  EXPECT_FALSE(snapshot_refusal("Wi-Fi", own));

  struct Case {
    std::string service;
    ServiceSnapshot saved;
    // A reference to the text constant, which outlives the table, so the refusal can be matched by
    // identity of its text and not by wording.
    const TextPair& text;
  };
  // Builds a snapshot with one change, so each case shows just the value that causes the refusal.
  auto with = [](auto change) {
    ServiceSnapshot s;
    change(s);
    return s;
  };
  // The explicit length 5 keeps the NUL inside the service name; built from the plain literal, the
  // string would end at "Wi" and be accepted.
  const Case cases[] = {
      {"-setwebproxy", {}, texts::unsafe_service_name},
      {std::string("Wi\0Fi", 5), {}, texts::unsafe_service_name},
      {"Wi-Fi\nx", {}, texts::unsafe_service_name},
      {"Wi-Fi", with([](ServiceSnapshot& s) { s.secure = ProxyEndpoint{"-x", 80}; }), texts::unsafe_proxy_host},
      {"Wi-Fi", with([](ServiceSnapshot& s) { s.socks = ProxyEndpoint{"h\x7f", 80}; }), texts::unsafe_proxy_host},
      {"Wi-Fi", with([](ServiceSnapshot& s) { s.web = ProxyEndpoint{"h", 0}; }), texts::zero_proxy_port},
      // "Empty" is networksetup's word for clearing the list.
      {"Wi-Fi", with([](ServiceSnapshot& s) { s.bypass = "a.example\nEmpty"; }), texts::bypass_invalid},
      {"Wi-Fi", with([](ServiceSnapshot& s) { s.bypass = "-flag"; }), texts::bypass_invalid},
      {"Wi-Fi", with([](ServiceSnapshot& s) { s.bypass = "a.example\nempty"; }), texts::bypass_invalid},
      {"Wi-Fi", with([](ServiceSnapshot& s) { s.bypass = "a\tb.example"; }), texts::bypass_invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    auto refusal = snapshot_refusal(c.service, c.saved);
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->is(c.text)) << english(*refusal);
  }
  // The NUL shows up in the message as the two characters \0, because the name goes through
  // debug_quote before it is put into the text.
  EXPECT_EQ(english(*snapshot_refusal(std::string("a\0b", 3), {})),
            "Recovery journal names an unsafe network service, refused: \"a\\0b\"");
}

// Pins the exact bytes of the payload, enabled before port, and that a missing port means disabled
// with port 0.
TEST(SysproxyStatusPayload, CompactInFieldOrder) {
  EXPECT_EQ(sysproxy_status_payload(7890, true), R"({"enabled":true,"port":7890})");
  EXPECT_EQ(sysproxy_status_payload(0, false), R"({"enabled":false,"port":0})");
  EXPECT_EQ(status_of(std::nullopt), (SysproxyStatus{false, 0}));
  EXPECT_EQ(status_of(7897), (SysproxyStatus{true, 7897}));
}

}  // namespace
}  // namespace velmoran::core::sysproxy
