// test-label: sysproxy
#include "core/sysproxy/journal.h"

#include <gtest/gtest.h>

namespace velmoran::core::sysproxy {
namespace {

// A bypass of nullopt means not recorded and is written as null; "" means recorded as having no
// domains and is written as "".
ServiceSnapshot web_only(std::string host, std::uint16_t port, std::optional<std::string> bypass) {
  ServiceSnapshot s;
  s.web = ProxyEndpoint{std::move(host), port};
  s.bypass = std::move(bypass);
  return s;
}

// Compares the exact output and then reads it back, so a change that writer and reader share would
// still show up in the bytes.
TEST(SysproxyJournalWrite, JournalBytes) {
  struct Case {
    const char* name;
    Journal journal;
    const char* bytes;
  };
  ServiceSnapshot full;
  full.web = ProxyEndpoint{"proxy.lan", 3128};
  // An empty host on an enabled endpoint is legal and must survive as "", not turn into a null
  // endpoint.
  full.secure = ProxyEndpoint{"", 443};
  full.socks = ProxyEndpoint{"10.0.0.1", 1080};
  full.bypass = "*.local\nexample.com";
  ServiceSnapshot with_windows;
  // windows is the one member omitted when absent, which is why it appears in the output of this
  // snapshot and no other.
  with_windows.windows = WindowsProxyConfig{14, "h:1", "<local>", "http://pac"};
  // In the last case the names sort by byte value: B is 0x42, a is 0x61 and the first byte of é is
  // 0xC3, so the output order differs from the order of the initialiser.
  const Case cases[] = {
      {"empty map", Journal{7890, {}}, R"({"port":7890,"snapshot":{}})"},
      {"nothing recorded", Journal{1, {{"Wi-Fi", ServiceSnapshot{}}}},
       R"({"port":1,"snapshot":{"Wi-Fi":{"web":null,"secure":null,"socks":null,"bypass":null}}})"},
      {"web and empty bypass", Journal{7890, {{"Wi-Fi", web_only("127.0.0.1", 7890, "")}}},
       R"({"port":7890,"snapshot":{"Wi-Fi":{"web":{"host":"127.0.0.1","port":7890},"secure":null,"socks":null,"bypass":""}}})"},
      {"all members", Journal{65535, {{"Ethernet", full}}},
       R"({"port":65535,"snapshot":{"Ethernet":{"web":{"host":"proxy.lan","port":3128},"secure":{"host":"","port":443},"socks":{"host":"10.0.0.1","port":1080},"bypass":"*.local\nexample.com"}}})"},
      {"windows first", Journal{0, {{"X", with_windows}}},
       R"({"port":0,"snapshot":{"X":{"windows":{"flags":14,"server":"h:1","bypass":"<local>","pac_url":"http://pac"},"web":null,"secure":null,"socks":null,"bypass":null}}})"},
      // Names in byte order; quotation mark and reverse solidus escaped, non-ASCII written as is.
      {"names", Journal{2, {{"é", {}}, {"a\"b\\", {}}, {"B", {}}}},
       "{\"port\":2,\"snapshot\":{\"B\":{\"web\":null,\"secure\":null,\"socks\":null,\"bypass\":null},"
       "\"a\\\"b\\\\\":{\"web\":null,\"secure\":null,\"socks\":null,\"bypass\":null},"
       "\"\xC3\xA9\":{\"web\":null,\"secure\":null,\"socks\":null,\"bypass\":null}}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = serialize_sysproxy_journal(c.journal);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, c.bytes);
    // The strict reader takes port 0 as well, as the "windows first" case shows; refusing it is
    // left to read_recovery_journal.
    auto back = read_sysproxy_journal(*bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.journal);
  }
}

TEST(SysproxyJournalWrite, TunJournalBytes) {
  SuspendedSysProxy bare;
  // An empty record still names journal and enabled_port as null, while windows_suspended_from is
  // missing altogether.
  EXPECT_EQ(write_tun_proxy_journal(bare).value(), R"({"snapshot":{},"journal":null,"enabled_port":null})");

  SuspendedSysProxy full;
  full.snapshot["Wi-Fi"] = web_only("127.0.0.1", 7890, "localhost");
  // Four bytes that are neither valid UTF-8 nor a journal: they become 123, 125, 10 and 255, which
  // shows that the embedded journal is carried without being parsed. The 255 would fail if bytes
  // were written as signed.
  full.journal = std::string("{}\n\xFF", 4);
  full.enabled_port = 7890;
  // The largest 32-bit value must pass unchanged, and the empty pac_url is written, since that
  // member is required when reading.
  full.windows_suspended_from["Wi-Fi"] = WindowsProxyConfig{4294967295u, "s", "b", ""};
  const std::string expected =
      R"({"snapshot":{"Wi-Fi":{"web":{"host":"127.0.0.1","port":7890},"secure":null,"socks":null,"bypass":"localhost"}},)"
      R"("journal":[123,125,10,255],"enabled_port":7890,)"
      R"("windows_suspended_from":{"Wi-Fi":{"flags":4294967295,"server":"s","bypass":"b","pac_url":""}}})";
  auto bytes = write_tun_proxy_journal(full);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, expected);
  auto back = read_tun_proxy_journal(*bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  // Equality covers every member, so the embedded bytes must also come back exactly.
  EXPECT_EQ(*back, full);
}

// Both writers must answer an error and no bytes; the TUN journal's error carries a prefix that
// the other one lacks.
TEST(SysproxyJournalWrite, TextThatIsNotUtf8IsRefusedNotWritten) {
  SuspendedSysProxy record;
  // 0xFF cannot occur in UTF-8. It sits in the map key here, so names are checked as well as
  // values.
  record.snapshot[std::string("Wi\xFF", 3)] = ServiceSnapshot{};
  auto bytes = write_tun_proxy_journal(record);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().starts_with("serialize TUN proxy journal: service name is not valid UTF-8"))
      << bytes.error();

  // 0xC3 opens a two-byte sequence and the host ends right after it, so a cut-off character is
  // refused too.
  Journal journal{1, {{"Wi-Fi", web_only(std::string("h\xC3", 2), 1, std::nullopt)}}};
  auto journal_bytes = serialize_sysproxy_journal(journal);
  ASSERT_FALSE(journal_bytes);
  EXPECT_TRUE(journal_bytes.error().starts_with("proxy host is not valid UTF-8")) << journal_bytes.error();
}

// Covers the input that the readers accept beyond what the writers produce: missing optional
// members, unknown members and array forms.
TEST(SysproxyJournalRead, AcceptedShapes) {
  // {"snapshot":{}}: every optional member takes its empty value.
  auto bare = read_tun_proxy_journal(R"({"snapshot":{}})");
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(*bare, SuspendedSysProxy{});

  // Unknown members (a capital W included) are skipped; null means absent; surrounding white space
  // and a final line feed are fine; the later entry of a name wins.
  auto journal = read_sysproxy_journal(
      " \t{\"extra\":[1,{\"a\":null}],\"port\":8080,\"snapshot\":{"
      "\"Wi-Fi\":{\"Web\":{\"host\":\"x\",\"port\":1},\"socks\":null},"
      "\"Wi-Fi\":{\"secure\":{\"host\":\"h\",\"port\":2},\"bypass\":\"a\\nb\"}}}\r\n");
  ASSERT_TRUE(journal) << journal.error().to_string();
  // web stays absent because member names are matched with their letter case: "Web" is an unknown
  // member here.
  ServiceSnapshot expected;
  expected.secure = ProxyEndpoint{"h", 2};
  expected.bypass = "a\nb";
  EXPECT_EQ(*journal, (Journal{8080, {{"Wi-Fi", expected}}}));

  // The array forms: members in declaration order; a trailing bypass and a trailing
  // windows_suspended_from may be left off.
  auto arrays = read_tun_proxy_journal(R"([{"A":[null,["h",1],null,null],"B":[null,null,null,null,"x"]},[1,2],null])");
  ASSERT_TRUE(arrays) << arrays.error().to_string();
  // Position 0 of a snapshot is windows, so the endpoint at position 1 is web.
  EXPECT_EQ(arrays->snapshot.at("A").web, (ProxyEndpoint{"h", 1}));
  // "A" has four elements, the fewest allowed, so its bypass counts as not recorded; "B" gives the
  // fifth.
  EXPECT_FALSE(arrays->snapshot.at("A").bypass.has_value());
  EXPECT_EQ(arrays->snapshot.at("B").bypass, "x");
  // The array [1,2] is two raw bytes, not the text of the digits.
  EXPECT_EQ(arrays->journal, std::string("\x01\x02", 2));
  EXPECT_FALSE(arrays->enabled_port.has_value());
  EXPECT_TRUE(arrays->windows_suspended_from.empty());

  // journal.cpp has no array reader of its own for Journal; this form is read by the record
  // description, which takes port first and snapshot second.
  auto journal_array = read_sysproxy_journal(R"([7890,{}])");
  ASSERT_TRUE(journal_array) << journal_array.error().to_string();
  EXPECT_EQ(journal_array->port, 7890);

  // The map stands alone here, without a "snapshot" member around it.
  auto map = read_service_snapshot_json(R"({"S":{"web":{"host":"h","port":80}}})");
  ASSERT_TRUE(map) << map.error().to_string();
  EXPECT_EQ(map->at("S").web, (ProxyEndpoint{"h", 80}));
}

// Pins message and position together, since callers get both through to_string().
TEST(SysproxyJournalRead, Errors) {
  struct Case {
    const char* text;
    bool tun;  // read as SuspendedSysProxy, else as Journal
    const char* error;
  };
  // Columns count from 1 and point at the last character read. In {"port":65536 the digits fill
  // columns 9 to 13, so the error is at 13; a missing field is noticed at the closing brace. Empty
  // text reports column 0, as nothing was read.
  const Case cases[] = {
      {R"({"port":1})", false, "missing field `snapshot` at line 1 column 10"},
      {R"({"port":1,"snapshot":{"W":{"web":{"host":"h"}}}})", false, "missing field `port` at line 1 column 45"},
      {R"({"port":1,"port":2,"snapshot":{}})", false, "duplicate field `port` at line 1 column 16"},
      {R"({"port":65536,"snapshot":{}})", false, "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"port":-1,"snapshot":{}})", false, "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"port":1.5,"snapshot":{}})", false, "invalid type: floating point `1.5`, expected u16 at line 1 column 11"},
      {R"({"port":"1","snapshot":{}})", false, R"(invalid type: string "1", expected u16 at line 1 column 11)"},
      {R"({"port":1,"snapshot":null})", false, "invalid type: null, expected a map at line 1 column 25"},
      {R"({"port":1,"snapshot":{}} x)", false, "trailing characters at line 1 column 26"},
      {R"({"port":1,"snapshot":{"W":{"bypass":1}}})", false,
       "invalid type: integer `1`, expected a string at line 1 column 37"},
      {R"({"port":1,"snapshot":{"W":"x"}})", false,
       R"(invalid type: string "x", expected struct ServiceSnapshot at line 1 column 29)"},
      {R"([1])", false, "invalid length 1, expected struct Journal with 2 elements at line 1 column 3"},
      {R"({"snapshot":{},"journal":[1,256]})", true, "invalid value: integer `256`, expected u8 at line 1 column 31"},
      {R"({"snapshot":{},"enabled_port":70000})", true,
       "invalid value: integer `70000`, expected u16 at line 1 column 35"},
      {R"({"snapshot":{},"windows_suspended_from":null})", true,
       "invalid type: null, expected a map at line 1 column 44"},
      {R"({"snapshot":{},"windows_suspended_from":{"W":{"flags":1,"server":"","bypass":""}}})", true,
       "missing field `pac_url` at line 1 column 80"},
      {R"({"snapshot":{},"windows_suspended_from":{"W":{"flags":4294967296,"server":"","bypass":"","pac_url":""}}})",
       true, "invalid value: integer `4294967296`, expected u32 at line 1 column 64"},
      {R"({"journal":null})", true, "missing field `snapshot` at line 1 column 16"},
      {R"("x")", true, R"(invalid type: string "x", expected struct SuspendedSysProxy at line 1 column 3)"},
      {R"([{}])", true, "invalid length 1, expected struct SuspendedSysProxy with 4 elements at line 1 column 4"},
      {R"([{},null,null,{},1])", true, "trailing characters at line 1 column 18"},
      {R"({"snapshot":{"W":[null,null,null]}})", true,
       "invalid length 3, expected struct ServiceSnapshot with 5 elements at line 1 column 33"},
      {R"({"snapshot":{"W":{"web":["h"]}}})", true,
       "invalid length 1, expected struct ProxyEndpoint with 2 elements at line 1 column 29"},
      {"", true, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    // The two readers return different types, so only the error text leaves each branch for the
    // shared comparison.
    if (c.tun) {
      auto r = read_tun_proxy_journal(c.text);
      ASSERT_FALSE(r);
      error = r.error().to_string();
    } else {
      auto r = read_sysproxy_journal(c.text);
      ASSERT_FALSE(r);
      error = r.error().to_string();
    }
    EXPECT_EQ(error, c.error);
  }
}

// Checks the two recovery questions side by side: read_recovery_journal needs a complete journal,
// while journal_port needs just a well-formed object.
TEST(SysproxyJournalRead, RecoveryReadingAndPort) {
  auto good = read_recovery_journal(R"({"port":7890,"snapshot":{"W":{}}})");
  ASSERT_TRUE(good);
  // A service with nothing recorded, "W":{}, still counts as an entry of the snapshot.
  EXPECT_EQ(good->port, 7890);
  EXPECT_EQ(good->snapshot.size(), 1u);
  // Only a journal that names its port is acted on: JSON of another shape, a journal on port 0
  // and text that is not JSON are all left alone.
  for (const char* other : {"{}", R"({"port":0,"snapshot":{"W":{}}})", R"({"port":70000,"snapshot":{}})", "[1,2]",
                            "null", "{\"port\":", "not json"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(read_recovery_journal(other));
  }

  struct PortCase {
    const char* text;
    std::uint16_t port;
  };
  // The second case puts port after the snapshot, with another port nested inside it: the answer
  // must be the outer 65535, not 1. 18446744073709551616 is 2^64, one more than an unsigned 64-bit
  // integer can hold, and must also give 0.
  const PortCase ports[] = {
      {R"({"port":7890,"snapshot":{}})", 7890},
      {R"({"snapshot":{"W":{"web":{"host":"h","port":1}}},"port":65535})", 65535},
      {R"({"port":73426})", 0},  // 73426 = 65536 + 7890: invalid, never taken modulo 2^16
      {R"({"port":18446744073709551616})", 0},
      {R"({"port":-1})", 0},
      {R"({"port":1.0})", 0},
      {R"({"port":"7890"})", 0},
      {R"({"port":null})", 0},
      {R"({"snapshot":{}})", 0},
      {R"([7890,{}])", 0},
      {R"({"port":7890} trailing)", 0},
      {"", 0},
  };
  for (const auto& c : ports) {
    SCOPED_TRACE(c.text);
    // The array form answers 0 here although the strict reader accepts it, because journal_port
    // looks at objects alone.
    EXPECT_EQ(journal_port(c.text), c.port);
  }
}

}  // namespace
}  // namespace velmoran::core::sysproxy
