// test-label: store
#include "core/model/model.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace velmoran::core {
namespace {

using json::Layout;

// Reads one whole text as V and writes it again; an error comes back as its message.
template <class V>
std::string rewrite(std::string_view text, Layout layout) {
  // The value is read first and finish is called only after that succeeded, so the first error is
  // the one reported.
  json::Reader r(text);
  auto v = json::read_value<V>(r);
  // The expected texts start with a bracket or brace, so a failed read shows up as a mismatch that
  // carries its reason.
  if (!v) return "error: " + v.error().to_string();
  if (auto s = r.finish(); !s) return "error: " + s.error().to_string();
  return json::write_text(*v, layout);
}

// The message of the error that reading `text` as V gives, without its position; empty when it reads.
template <class V>
std::string read_error(std::string_view text) {
  // Takes the same two steps as rewrite, but drops the value, so a case needs only its type and
  // its text.
  json::Reader r(text);
  auto v = json::read_value<V>(r);
  // Both steps can fail, with different result types. The read error is wrapped as a Status so
  // that one check below covers both, and finish is not called on a reader whose read already
  // failed.
  json::Status s = v ? r.finish() : json::Status(std::unexpected(v.error()));
  // A text that reads without error gives the empty string. No case expects an empty message, so
  // an input that is wrongly accepted still fails its comparison.
  if (s) return "";
  // The position is left out of the returned message, so it is checked here: an error has to name
  // a line other than 0. EXPECT is needed because an ASSERT cannot be used in a function that
  // returns a value.
  EXPECT_NE(s.error().line, 0u) << text;
  return s.error().message;
}

// Walks the text with one flag, inside or outside a string, because a blank is layout only
// outside. For example {"a": 1} fails at the blank after the colon, while {"a":"x y"} passes.
// Blanks and line feeds are what it looks for.
bool compact_has_no_layout_whitespace(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped unseen. Without this the \" in the profile name
      // Ho\"me would end the string early and the flag would be wrong for the rest of the text.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n') {
      return false;
    }
  }
  return true;
}

// One row of the table. The rows cover different record types, so each holds its own instance of
// rewrite behind a common function type, and the test can loop over them without knowing the type.
struct RoundTrip {
  // Names the row in the trace of a failure.
  const char* what;
  std::function<std::string(std::string_view, Layout)> rewrite;
  std::string input;   // keys out of order, unknown keys, absent keys, other accepted forms
  std::string pretty;  // what the store writes
};

// The inputs use the loose forms that reading accepts, and the pretty texts show the one form that
// is written. A record may come as an array of its fields in order, an enum as an object with a
// null value, and unknown keys are dropped: {"local": null} becomes "local", "future" disappears,
// and the changes [1,2,3] become added 1, removed 2, changed 3. Some numbers sit at the top of
// their range, such as 4294967295, 65535 and 18446744073709551615, to show that they survive
// unrounded.
std::vector<RoundTrip> round_trips() {
  // An unset optional field is not always written the same way, and the texts fix which is which:
  // a profile leaves out url, traffic and last_update but writes last_updated as null, and an
  // override leaves out last_error while a rule set writes it as null. Absent keys and short
  // arrays take defaults: [false] for the logs keeps retention_days at 7, and a traffic object
  // without expire gets 0.
  return {
      {"profiles", rewrite<std::vector<Profile>>,
       R"([
 {"kind": {"local": null}, "name": "Ho\"me\n家", "id": "p1", "url": null, "future": {"a": [1, {}]}},
 {"id":"p2","name":"Sub","kind":"remote","url":"https://e.x/s?a=1","content":"proxies: []\n",
  "update_interval_min":4294967295,"override_ids":["o1","o2"],"last_updated":1700000000,
  "traffic":{"upload":1,"download":2,"total":0},"last_update":{"at":5,"ok":false,"detail":"timeout","changes":null}},
 ["p3","Arr","local",null,"c",0,[],null,null,{"ok":true,"changes":[1,2,3],"at":18446744073709551615}]
])",
       R"([
  {
    "id": "p1",
    "name": "Ho\"me\n家",
    "kind": "local",
    "content": "",
    "update_interval_min": 0,
    "override_ids": [],
    "last_updated": null
  },
  {
    "id": "p2",
    "name": "Sub",
    "kind": "remote",
    "url": "https://e.x/s?a=1",
    "content": "proxies: []\n",
    "update_interval_min": 4294967295,
    "override_ids": [
      "o1",
      "o2"
    ],
    "last_updated": 1700000000,
    "traffic": {
      "upload": 1,
      "download": 2,
      "total": 0,
      "expire": 0
    },
    "last_update": {
      "ok": false,
      "detail": "timeout",
      "at": 5
    }
  },
  {
    "id": "p3",
    "name": "Arr",
    "kind": "local",
    "content": "c",
    "update_interval_min": 0,
    "override_ids": [],
    "last_updated": null,
    "last_update": {
      "ok": true,
      "changes": {
        "added": 1,
        "removed": 2,
        "changed": 3
      },
      "at": 18446744073709551615
    }
  }
])"},
      {"overrides", rewrite<std::vector<OverrideDef>>,
       R"([{"content":"a: 1","enabled":false,"kind":"merge","name":"m","id":"o1","last_error":null,"v":2},
           ["o2","s",{"script":null},true,"function main(c) { return c }"],
           {"id":"o3","name":"e","kind":"script","enabled":true,"content":"","last_error":"boom"}])",
       R"([
  {
    "id": "o1",
    "name": "m",
    "kind": "merge",
    "enabled": false,
    "content": "a: 1"
  },
  {
    "id": "o2",
    "name": "s",
    "kind": "script",
    "enabled": true,
    "content": "function main(c) { return c }"
  },
  {
    "id": "o3",
    "name": "e",
    "kind": "script",
    "enabled": true,
    "content": "",
    "last_error": "boom"
  }
])"},
      {"engine (empty object)", rewrite<EngineConfig>, "{}",
       R"({
  "engine": "mihomo",
  "channel": "",
  "mixed_port": 7897,
  "allow_lan": false,
  "flag_emoji": true,
  "unified_delay": true,
  "tun_enable": false,
  "linux_wireguard_coexist": false,
  "proxy_bypass": []
})"},
      {"engine", rewrite<EngineConfig>,
       R"({"proxy_bypass":["*.lan"],"engine":{"singbox":null},"mixed_port":80,"channel":"beta","newer":true})",
       R"({
  "engine": "singbox",
  "channel": "beta",
  "mixed_port": 80,
  "allow_lan": false,
  "flag_emoji": true,
  "unified_delay": true,
  "tun_enable": false,
  "linux_wireguard_coexist": false,
  "proxy_bypass": [
    "*.lan"
  ]
})"},
      {"ui", rewrite<UiSettings>, R"({"lang":"zh","theme":"blue"})",
       R"({
  "theme": "blue",
  "lang": "zh",
  "lightweight_close": false,
  "deep_link_import_confirm": true
})"},
      {"logs", rewrite<LogSettings>, "[false]",
       R"({
  "save_enabled": false,
  "retention_days": 7
})"},
      {"update", rewrite<UpdateSettings>, R"({"auto_download":true})",
       R"({
  "auto_check": true,
  "auto_download": true
})"},
      {"rule sets", rewrite<std::vector<RuleSet>>,
       R"([{"id":"r1","name":"Ads","url":"https://e.x/a.txt","behavior":{"classical":null},"target":"REJECT",
            "enabled":true,"interval_secs":86400,"payload":["DOMAIN,a.com"],"updated_at":0},
           ["r2","Nets","http://e.x/n","ipcidr","DIRECT",false,0,[],7],
           {"id":"r3","name":"D","url":"u","behavior":"domain","target":"t","enabled":false,"interval_secs":1,
            "payload":[],"updated_at":1,"last_error":"HTTP 404","extra":null}])",
       R"([
  {
    "id": "r1",
    "name": "Ads",
    "url": "https://e.x/a.txt",
    "behavior": "classical",
    "target": "REJECT",
    "enabled": true,
    "interval_secs": 86400,
    "payload": [
      "DOMAIN,a.com"
    ],
    "updated_at": 0,
    "last_error": null
  },
  {
    "id": "r2",
    "name": "Nets",
    "url": "http://e.x/n",
    "behavior": "ipcidr",
    "target": "DIRECT",
    "enabled": false,
    "interval_secs": 0,
    "payload": [],
    "updated_at": 7,
    "last_error": null
  },
  {
    "id": "r3",
    "name": "D",
    "url": "u",
    "behavior": "domain",
    "target": "t",
    "enabled": false,
    "interval_secs": 1,
    "payload": [],
    "updated_at": 1,
    "last_error": "HTTP 404"
  }
])"},
      {"process rules", rewrite<std::vector<ProcessRule>>,
       R"([{"target":"DIRECT","process":"curl","id":"x","note":"dropped"}])",
       R"([
  {
    "id": "x",
    "process": "curl",
    "target": "DIRECT"
  }
])"},
      {"custom groups", rewrite<std::vector<Group>>,
       R"([{"id":"g1","profile_id":"p1","name":"Pick","kind":"select","membership":"explicit","members":["a","b"],
            "filter":"","url":"https://t.x/gen_204","interval":300,"tolerance":65535},
           ["g2","p1","Auto",{"url-test":null},"filter",[],"HK","u",0,0]])",
       R"([
  {
    "id": "g1",
    "profile_id": "p1",
    "name": "Pick",
    "kind": "select",
    "membership": "explicit",
    "members": [
      "a",
      "b"
    ],
    "filter": "",
    "url": "https://t.x/gen_204",
    "interval": 300,
    "tolerance": 65535
  },
  {
    "id": "g2",
    "profile_id": "p1",
    "name": "Auto",
    "kind": "url-test",
    "membership": "filter",
    "members": [],
    "filter": "HK",
    "url": "u",
    "interval": 0,
    "tolerance": 0
  }
])"},
      {"user rules", rewrite<std::vector<UserRule>>,
       R"([{"enabled":true,"target":"Pick","value":"e.x","kind":"DOMAIN_SUFFIX","id":"u1"},
           ["u2","IP_CIDR","10.0.0.0/8","DIRECT",false]])",
       R"([
  {
    "id": "u1",
    "kind": "DOMAIN_SUFFIX",
    "value": "e.x",
    "target": "Pick",
    "enabled": true
  },
  {
    "id": "u2",
    "kind": "IP_CIDR",
    "value": "10.0.0.0/8",
    "target": "DIRECT",
    "enabled": false
  }
])"},
      {"dns (empty object)", rewrite<DnsSettings>, "{}",
       R"({
  "mode": "inherit",
  "proxy_nameservers": [],
  "direct_nameservers": [],
  "bootstrap_nameservers": []
})"},
      {"dns", rewrite<DnsSettings>, R"(["custom",["https://1.1.1.1/dns-query","tls://8.8.8.8"]])",
       R"({
  "mode": "custom",
  "proxy_nameservers": [
    "https://1.1.1.1/dns-query",
    "tls://8.8.8.8"
  ],
  "direct_nameservers": [],
  "bootstrap_nameservers": []
})"},
  };
}

// Checks that writing settles at once. The loose input gives the pretty text, and from then on
// reading and writing, in either layout, changes nothing more.
TEST(StoreRecords, RoundTripsGiveTheSameBytes) {
  for (const RoundTrip& t : round_trips()) {
    SCOPED_TRACE(t.what);
    // The only step that sees the loose input; the steps below start from the written form.
    EXPECT_EQ(t.rewrite(t.input, Layout::Pretty), t.pretty);
    // What was written must read back to the same bytes, or a stored file would change each time
    // it was loaded and saved.
    EXPECT_EQ(t.rewrite(t.pretty, Layout::Pretty), t.pretty);
    // Made from the pretty text, so that the two layouts hold the same record.
    std::string compact = t.rewrite(t.pretty, Layout::Compact);
    EXPECT_TRUE(compact_has_no_layout_whitespace(compact)) << compact;
    EXPECT_EQ(t.rewrite(compact, Layout::Compact), compact);
    // Going back from compact to pretty shows that the layouts differ in whitespace alone and that
    // no field was lost on the way.
    EXPECT_EQ(t.rewrite(compact, Layout::Pretty), t.pretty);
  }
}

// Fixes the exact compact bytes of the profile writers, built from a record made in code instead
// of one read from text.
TEST(StoreRecords, CompactProfileForm) {
  // Only the three fields that a stored profile must have are set, so the text below also shows
  // what an untouched profile writes: an empty content, 0, an empty list and a null last_updated,
  // but no url, traffic or last_update.
  Profile p;
  p.id = "p1";
  p.name = "Home";
  p.kind = ProfileKind::Local;
  EXPECT_EQ(
      json_write_profile(p),
      R"({"id":"p1","name":"Home","kind":"local","content":"","update_interval_min":0,"override_ids":[],"last_updated":null})");
  EXPECT_EQ(json_write_profile_list({}), "[]");
  // The same profile twice gives two equal elements: the list writer does not merge or refuse
  // repeated ids, and it puts a bare comma between elements.
  EXPECT_EQ(json_write_profile_list({p, p}), "[" + json_write_profile(p) + "," + json_write_profile(p) + "]");
  EXPECT_EQ(json_write_list({}), "[]");
  // Three different numbers, so that two swapped fields would show.
  EXPECT_EQ(json_write_node_changes({1, 2, 3}), R"({"added":1,"removed":2,"changed":3})");
}

TEST(StoreRecords, NewRecordsAndAbsentKeysDiffer) {
  // A record made whole (a fresh store) gets the stable channel; a stored one without the key reads it empty.
  EXPECT_EQ(EngineConfig{}.channel, "stable");
  json::Reader r("{}");
  auto read = deserialize_engine_config(r);
  // Stops the test here on a failed read, since the lines below look into the value.
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->channel, "");
  EngineConfig expected;
  // With this one field changed the whole records must be equal, which shows that channel is the
  // only field whose value for an absent key differs from that of a fresh record.
  expected.channel = "";
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(UiSettings{}.lang, "en");
  // The same 7 is filled in when a stored record lacks the key, so here, unlike with channel, the
  // two defaults have to be kept equal.
  EXPECT_EQ(LogSettings{}.retention_days, 7u);
  EXPECT_EQ(DnsSettings{}.mode, DnsMode::Inherit);
}

// Fixes the exact message for each kind of bad input. Reading stops at the first bad value it
// meets, and missing fields are looked for only once the object has ended: {"ok":1} complains
// about the type of ok, not about the absent at, and a rule set that holds nothing but
// "behavior":5 complains about that 5. When several fields are missing, the first in field order
// is named, so {"id":"p"} gives name and not kind.
TEST(StoreRecords, ReadingErrors) {
  using Check = std::function<std::string(std::string_view)>;
  struct Case {
    // The record type is chosen by the instance of read_error stored here, as the rows cover many
    // types.
    Check read;
    std::string input;
    // Compared whole, so the quoting, the names of the expected types and the order of the listed
    // variants all count.
    std::string message;
  };
  // An object left open after its required fields, ending in a comma. A row adds the one key it is
  // about and closes the object, so that no missing field can hide the error under test.
  const std::string p = R"({"id":"p","name":"n","kind":"local",)";
  // Lacks interval_secs, payload and updated_at, which the rows supply themselves; the one that
  // leaves out updated_at gets that name in its message.
  const std::string rs = R"({"id":"r","name":"n","url":"u","behavior":"domain","target":"t","enabled":true,)";
  // Stops before filter, the first of the four fields that are still required, so a row that gives
  // the other three is told that filter is missing.
  const std::string g =
      R"({"id":"g","profile_id":"p","name":"n","kind":"select","membership":"explicit","members":[],)";
  // Limits are tested one past the end: 65536 for u16, 4294967296 for u32 and -1 for unsigned
  // fields. A number with a fraction or exponent is refused even when it is whole, so 3e2 is
  // reported as 300.0. A short array fails with its length and the full field count, optional
  // fields included: four values for an override give "invalid length 4" of 6. A longer one gives
  // "trailing characters". Null differs by enum: the engine kind says "expected value", the DNS
  // mode "expected variant identifier".
  const Case cases[] = {
      {read_error<std::vector<Profile>>, "null", "invalid type: null, expected a sequence"},
      {read_error<std::vector<Profile>>, "[5]", "invalid type: integer `5`, expected struct Profile"},
      {read_error<std::vector<Profile>>, R"([{"id":"p","kind":"local"}])", "missing field `name`"},
      {read_error<std::vector<Profile>>, R"([{"id":"p"}])", "missing field `name`"},
      {read_error<std::vector<Profile>>, R"([["p","n"]])",
       "invalid length 2, expected struct Profile with 10 elements"},
      {read_error<std::vector<Profile>>, R"([{"id":"p","name":"n","kind":"Remote"}])",
       "unknown variant `Remote`, expected `remote` or `local`"},
      {read_error<std::vector<Profile>>, R"([{"id":"p","name":"n","kind":["local"]}])", "expected value"},
      {read_error<std::vector<Profile>>, R"([{"id":"p","name":"n","kind":{"local":1}}])",
       "invalid type: integer `1`, expected unit"},
      {read_error<std::vector<Profile>>, "[" + p + R"("content":null}])", "invalid type: null, expected a string"},
      {read_error<std::vector<Profile>>, "[" + p + R"("update_interval_min":4294967296}])",
       "invalid value: integer `4294967296`, expected u32"},
      {read_error<std::vector<Profile>>, "[" + p + R"("update_interval_min":60.0}])",
       "invalid type: floating point `60.0`, expected u32"},
      {read_error<std::vector<Profile>>, "[" + p + R"("override_ids":"o"}])",
       "invalid type: string \"o\", expected a sequence"},
      {read_error<std::vector<Profile>>, "[" + p + R"("last_updated":-1}])",
       "invalid value: integer `-1`, expected u64"},
      {read_error<std::vector<Profile>>, "[" + p + R"("traffic":5}])",
       "invalid type: integer `5`, expected struct TrafficInfo"},
      {read_error<std::vector<Profile>>, "[" + p + R"("traffic":{"upload":1,"download":2}}])", "missing field `total`"},
      {read_error<std::vector<Profile>>, "[" + p + R"("traffic":{"upload":1,"download":2,"total":3,"expire":null}}])",
       "invalid type: null, expected u64"},
      {read_error<std::vector<Profile>>, "[" + p + R"("last_update":{"ok":true}}])", "missing field `at`"},
      {read_error<std::vector<Profile>>, "[" + p + R"("last_update":[true]}])",
       "invalid length 1, expected struct UpdateOutcome with 4 elements"},
      {read_error<std::vector<Profile>>, "[" + p + R"("last_update":{"ok":1}}])",
       "invalid type: integer `1`, expected a boolean"},
      {read_error<std::vector<Profile>>, "[" + p + R"("last_update":{"ok":true,"at":1,"changes":{"added":-1}}}])",
       "invalid value: integer `-1`, expected usize"},
      {read_error<std::vector<Profile>>, "[" + p + R"("last_update":{"ok":true,"at":1,"changes":"x"}}])",
       "invalid type: string \"x\", expected struct NodeChanges"},
      {read_error<std::vector<OverrideDef>>, R"([{"id":"o","name":"n","kind":"merge","content":""}])",
       "missing field `enabled`"},
      {read_error<std::vector<OverrideDef>>, R"([{"id":"o","name":"n","kind":"merge","enabled":true}])",
       "missing field `content`"},
      {read_error<std::vector<OverrideDef>>, R"([{"id":"o","name":"n","kind":"merge","enabled":"true","content":""}])",
       "invalid type: string \"true\", expected a boolean"},
      {read_error<std::vector<OverrideDef>>, R"([{"id":"o","name":"n","kind":"Merge","enabled":true,"content":""}])",
       "unknown variant `Merge`, expected `merge` or `script`"},
      {read_error<std::vector<OverrideDef>>, R"([["o","n","merge",true]])",
       "invalid length 4, expected struct OverrideDef with 6 elements"},
      {read_error<std::vector<OverrideDef>>, R"([["o","n","merge",true,"c",null,1]])", "trailing characters"},
      {read_error<std::vector<OverrideDef>>, R"({})", "invalid type: map, expected a sequence"},
      {read_error<EngineConfig>, "5", "invalid type: integer `5`, expected struct EngineConfig"},
      {read_error<EngineConfig>, R"({"mixed_port":65536})", "invalid value: integer `65536`, expected u16"},
      {read_error<EngineConfig>, R"({"engine":"sing-box"})",
       "unknown variant `sing-box`, expected `mihomo` or `singbox`"},
      {read_error<EngineConfig>, R"({"engine":null})", "expected value"},
      {read_error<EngineConfig>, R"({"tun_enable":true,"tun_enable":false})", "duplicate field `tun_enable`"},
      {read_error<EngineConfig>, R"({"proxy_bypass":[1]})", "invalid type: integer `1`, expected a string"},
      {read_error<UiSettings>, R"(["a","b",true,false,1])", "trailing characters"},
      {read_error<UiSettings>, R"({"theme":null})", "invalid type: null, expected a string"},
      {read_error<LogSettings>, R"({"retention_days":7.0})", "invalid type: floating point `7.0`, expected u32"},
      {read_error<LogSettings>, R"({"retention_days":-1})", "invalid value: integer `-1`, expected u32"},
      {read_error<UpdateSettings>, R"({"auto_check":null})", "invalid type: null, expected a boolean"},
      {read_error<std::vector<RuleSet>>, "[" + rs + R"("interval_secs":3e2,"payload":[],"updated_at":0}])",
       "invalid type: floating point `300.0`, expected u32"},
      {read_error<std::vector<RuleSet>>, "[" + rs + R"("interval_secs":1,"payload":[],"updated_at":-1}])",
       "invalid value: integer `-1`, expected u64"},
      {read_error<std::vector<RuleSet>>, "[" + rs + R"("interval_secs":1,"payload":[]}])",
       "missing field `updated_at`"},
      {read_error<std::vector<RuleSet>>, R"([{"id":"r","name":"n","url":"u","behavior":"DOMAIN"}])",
       "unknown variant `DOMAIN`, expected one of `domain`, `ipcidr`, `classical`"},
      {read_error<std::vector<RuleSet>>, R"([{"behavior":5}])",
       "invalid type: integer `5`, expected variant identifier"},
      {read_error<std::vector<RuleSet>>, R"([{"enabled":1}])", "invalid type: integer `1`, expected a boolean"},
      {read_error<std::vector<RuleSet>>, R"([["r","n","u","domain","t",true,1,[]]])",
       "invalid length 8, expected struct RuleSet with 10 elements"},
      {read_error<std::vector<RuleSet>>, R"([true])", "invalid type: boolean `true`, expected struct RuleSet"},
      {read_error<std::vector<ProcessRule>>, R"([{"id":"x","process":"curl"}])", "missing field `target`"},
      {read_error<std::vector<ProcessRule>>, R"([["x","curl"]])",
       "invalid length 2, expected struct ProcessRule with 3 elements"},
      {read_error<std::vector<Group>>, "[" + g + R"("url":"","interval":0,"tolerance":0}])", "missing field `filter`"},
      {read_error<std::vector<Group>>, "[" + g + R"("filter":"","url":"","interval":0,"tolerance":65536}])",
       "invalid value: integer `65536`, expected u16"},
      {read_error<std::vector<Group>>, "[" + g + R"("filter":"","url":"","interval":4294967296,"tolerance":0}])",
       "invalid value: integer `4294967296`, expected u32"},
      {read_error<std::vector<Group>>, R"([{"kind":"urltest"}])",
       "unknown variant `urltest`, expected `select` or `url-test`"},
      {read_error<std::vector<Group>>, R"([{"membership":"all"}])",
       "unknown variant `all`, expected `explicit` or `filter`"},
      {read_error<std::vector<Group>>, R"([["g"]])", "invalid length 1, expected struct Group with 10 elements"},
      {read_error<std::vector<UserRule>>, R"([{"kind":"DOMAIN-SUFFIX"}])",
       "unknown variant `DOMAIN-SUFFIX`, expected one of `DOMAIN`, `DOMAIN_SUFFIX`, `IP_CIDR`"},
      {read_error<std::vector<UserRule>>, R"([{"id":"u","kind":"DOMAIN","value":"v","target":"t"}])",
       "missing field `enabled`"},
      {read_error<std::vector<UserRule>>, R"([["u","DOMAIN","v","t"]])",
       "invalid length 4, expected struct UserRule with 5 elements"},
      {read_error<DnsSettings>, "null", "invalid type: null, expected struct DnsSettings"},
      {read_error<DnsSettings>, R"({"mode":"Custom"})", "unknown variant `Custom`, expected `inherit` or `custom`"},
      {read_error<DnsSettings>, R"({"mode":null})", "invalid type: null, expected variant identifier"},
      {read_error<DnsSettings>, R"({"direct_nameservers":null})", "invalid type: null, expected a sequence"},
      {read_error<DnsSettings>, R"({"bootstrap_nameservers":[1]})", "invalid type: integer `1`, expected a string"},
      {read_error<DnsSettings>, R"({"mode":"custom","mode":"inherit"})", "duplicate field `mode`"},
      {read_error<DnsSettings>, R"(["custom",[],[],[],[]])", "trailing characters"},
  };
  // The input is printed on failure because the rows have no names and several share a message.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.input), c.message) << c.input;
}

// Puts the section writers one after another into a single object and compares the whole text, so
// a wrong key, a changed default or a misplaced comma in any of them fails here.
TEST(StoreRecords, EntryWritersWriteKeyAndValue) {
  json::Writer w(Layout::Compact);
  // Most of the writers called below add a key and its value to an object that is already open, so
  // this has to come first.
  w.begin_object();
  // An empty list still writes its key with [], here and for the rule and group lists further
  // down.
  json_write_profiles_field(w, {});
  json_write_overrides_field(w, {});
  // json_write_engine_fields writes a complete object without a key, unlike its neighbours. It
  // therefore needs a key and an array opened by hand, and it is called twice to show that the
  // elements are separated properly.
  w.key("engines");
  w.begin_array();
  json_write_engine_fields(w, EngineConfig{});
  json_write_engine_fields(w, EngineConfig{});
  w.end_array();
  json_write_ui_section(w, UiSettings{});
  json_write_logs_section(w, LogSettings{});
  json_write_update_section(w, UpdateSettings{});
  serialize_process_rule_list(w, {});
  serialize_custom_group_list(w, {});
  serialize_user_rule_list(w, {});
  serialize_rule_set_list(w, {});
  serialize_dns_settings(w, DnsSettings{});
  // The largest u32, to show that it is written in full and without a sign.
  json_write_u32_field(w, "n", 4294967295u);
  // Brings its own key, "engine", and writes the kind as a plain string. This does not clash with
  // the same key inside the objects of "engines", which lie one level deeper.
  json_write_engine_kind_field(w, EngineKind::Singbox);
  w.end_object();
  // The channel is "stable" because these records are made in code; one read from {} would have it
  // empty. Kept apart because the expected text needs it twice.
  const std::string engine =
      R"({"engine":"mihomo","channel":"stable","mixed_port":7897,"allow_lan":false,"flag_emoji":true,)"
      R"("unified_delay":true,"tun_enable":false,"linux_wireguard_coexist":false,"proxy_bypass":[]})";
  // The sections appear in the order of the calls above, and their values are those of fresh
  // records, so changing a default in a settings type means changing this text too.
  EXPECT_EQ(w.str(),
            R"({"profiles":[],"overrides":[],"engines":[)" + engine + "," + engine +
                R"(],"ui":{"theme":"system","lang":"en","lightweight_close":false,"deep_link_import_confirm":true},)"
                R"("logs":{"save_enabled":true,"retention_days":7},"update":{"auto_check":true,"auto_download":false},)"
                R"("process_rules":[],"custom_groups":[],"user_rules":[],"rule_sets":[],)"
                R"("dns":{"mode":"inherit","proxy_nameservers":[],"direct_nameservers":[],"bootstrap_nameservers":[]},)"
                R"("n":4294967295,"engine":"singbox"})");
}

}  // namespace
}  // namespace velmoran::core
