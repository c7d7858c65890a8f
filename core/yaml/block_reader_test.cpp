// test-label: yaml
// The block form reader against the events reading: wherever it answers, it answers the tree the
// events reading makes, and it answers nothing where that reading refuses the text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/yaml/read_paths.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::yaml {
namespace {

// Both readings of the text agree: the block form's tree, when it makes one, is the events
// reading's, written the same way (which also tells -0.0 from 0.0). Answers whether the block
// form took the text.
bool readings_agree(const std::string& text) {
  const ReadLimits limits;
  auto block = detail::read_block_form(text, limits);
  auto events = detail::read_through_events(text, limits);
  if (!block) return false;
  EXPECT_TRUE(events.has_value()) << "the block form took a text the events reading refuses:\n"
                                  << text << "\n-- " << events.error().text();
  if (!events) return true;
  EXPECT_EQ(*block, *events) << text;
  auto written_block = write(*block);
  auto written_events = write(*events);
  EXPECT_EQ(written_block.has_value(), written_events.has_value()) << text;
  if (written_block && written_events) {
    EXPECT_EQ(*written_block, *written_events) << text;
  }
  return true;
}

// The shapes of real profiles: each is taken by the block form (the read of a large profile rests
// on it) and read as the events reading reads it.
TEST(YamlBlockForm, CommonProfileShapesAreTakenAndReadAlike) {
  const char* texts[] = {
      "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n",
      "proxies:\n  - name: \"香港 01 🇭🇰\"\n    type: vmess\n    server: a.example.net\n    port: 443\n"
      "    uuid: 0b1c2d3e-1b2c-4d3e-8f40-000000000001\n    alterId: 0\n    tls: true\n    network: ws\n"
      "    ws-opts:\n      path: /ws\n      headers:\n        Host: a.example.net\n",
      "proxies:\n- {name: HK, server: 1.2.3.4, port: 443, type: ss, cipher: aes-128-gcm, password: \"p,w\", udp: "
      "true}\n- {name: 'JP ''x''', server: 2001:db8::1, port: 8443, type: trojan, sni: [a, b]}\n",
      "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies: [HK, JP, DIRECT]\n"
      "  - name: Auto\n    type: url-test\n    url: http://www.gstatic.com/generate_204\n    interval: 300\n",
      "rules:\n  - DOMAIN-SUFFIX,google.com,PROXY\n  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n  - MATCH,PROXY\n",
      "# a comment\n\nkey: value   # after a value\n  # indented comment\nother: 'single'  \n",
      "dns:\n  enable: true\n  nameserver:\n    - 223.5.5.5\n    - https://dns.example/dns-query\n"
      "  fallback-filter: {geoip: true, ipcidr: [240.0.0.0/4]}\n",
      "a:\n- x\n- y\nb:\n  - - nested\n    - again\n  -\n  - k: v\n    j: [1, -2, 3.5, ~, null, true]\n",
      "crlf: line\r\nnext:\r\n  - item\r\n",
      "\xEF\xBB\xBF"
      "bom: first\n",
      "empty-map: {}\nempty-list: []\nnull-value:\nquoted-empty: ''\ndq-empty: \"\"\n",
      "escapes: \"tab\\there \\\"q\\\" \\\\ \\u00e9 \\U0001F600 \\x41 \\/ \\N \\_ \\L \\P \\0 \\e\"\n",
      "numbers: [0x1F, 0o17, 1e3, -.inf, .nan, 9223372036854775808, 18446744073709551616, -0.0, +5]\n",
      "keys:\n  1: int\n  true: bool\n  ~: null\n  '1': text\n  \"two words\": quoted\n  a b: plain with blank\n",
      "url: http://a:80/path?x=1#frag\nhash: a#b\ncolon-end: \"x:\"\nbrackets: a[1]{2}\ncommas: a,b,c\n",
      // Plain texts that the writer quotes all the same: words read as booleans elsewhere, a merge
      // key's spelling, an opening bracket anywhere.
      "words: [yes, No, ON, y, n, off]\nmerge: <<\nangle: <x\nopen: x[y\nbrace: a{b\nclose: a]b}c\n",
      "- yes\n- Off\n- <<\n- x[\n- name: y\n  n: N\n",
      "  indented-root: 1\n  second: 2\n",
      "- root\n- sequence\n",
      "",
      "# only a comment\n",
      "last: line without break",
      "a: 1\n\n\n\nb: 2\n   \n",
  };
  for (const char* text : texts) EXPECT_TRUE(readings_agree(text)) << "not taken:\n" << text;
}

// Texts at the edges of the block form, and past them: whatever the block form does with each,
// it must not read it otherwise than the events reading, nor take what that reading refuses.
TEST(YamlBlockForm, EdgesAreReadAlikeOrLeftToTheEvents) {
  const std::string texts[] = {
      // Scalars over several lines, and what only looks like them.
      "a: one\n  two\n",
      "a: one\n\n  two\nb: 1\n",
      "- a\n - b\n",
      "a: 'one\n  two'\n",
      "a: \"one\\\n  two\"\n",
      "a:\n  scalar on its own line\n",
      "a: b\n  # comment\n  c\n",
      "a: b\n    # comment deeper\nc: d\n",
      // Indentation that does not match any open level.
      "a:\n    b: 1\n  c: 2\n",
      "a:\n  - x\n  b: 1\n",
      "- a: 1\n b: 2\n",
      "- a: 1\n    b: 2\n",
      "- a: 1\n  - b\n",
      "a: 1\n- b\n",
      "- a\nb: 1\n",
      "  a: 1\nb: 2\n",
      "a:\n- x\n  - y\n",
      // Indicators in the wrong place, and plain scalars that only start like them.
      "a: b: c\n",
      "a: b:\n",
      "a: - b\n",
      "a: -1\nb: -x\nc: --d\n",
      "- -\n",
      "-x: 1\n",
      "a:b\n",
      "a :b\n",
      "a:  :b\n",
      "a: b :c\n",
      "a: b : c\n",
      ": x\n",
      "? a\n: b\n",
      "a: ,b\n",
      "a: ]\n",
      "a: @x\n",
      "a: `x\n",
      "a: %x\n",
      "a: ?x\n",
      "a: :x\n",
      "key with ' quote: \"and\" more\n",
      "a: it's\n",
      "a: \"x\"y\n",
      "a: \"x\"#c\n",
      "a: \"x\" #c\n",
      "\"k\":1\n",
      "\"k\" : 1\n",
      "'k'  :  1\n",
      "- \"k\": 1\n  j: 2\n",
      "- 'k':v\n",
      "a:\"b\"\n",
      "a: x #c\n  #d\n",
      "a: x#c\n",
      "a:#c\n",
      "a: #c\n",
      // Flow collections.
      "a: [1, 2,]\n",
      "a: [1, , 2]\n",
      "a: [a: b]\n",
      "a: {a: }\n",
      "a: {a:b}\n",
      "a: {a:, b: 1}\n",
      "a: {\"a\":1}\n",
      "a: {'a': 1, \"b\": [x, {c: d}]}\n",
      "a: [x:y, x:?, http://h:1]\n",
      "a: [x: y]\n",
      "a: [-, -1, -x]\n",
      "a: [ a b , c ]\n",
      "a: [a #c\n]\n",
      "a: [a,\n b]\n",
      "a: {a: 1, a: 2}\n",
      "a: [x]: y\n",
      "[a]: b\n",
      "{a: b}\n",
      "[a, b]\n",
      "a: [x] y\n",
      "a: {x: [y, {z: 1}]}   # c\n",
      "a: {x: 1} #c\nb: 2\n",
      // Keys: duplicates of every kind, merge keys, long keys.
      "a: 1\na: 2\n",
      "1: a\n0x1: b\n",
      "-0.0: a\n0.0: b\n",
      "'1': a\n1: b\n",
      "<<: {a: 1}\n",
      "\"<<\": 1\n",
      "a: {<<: {b: 1}}\n",
      "a: <<\nb: [<<]\n",
      std::string(999, 'k') + ": v\n",
      std::string(1000, 'k') + ": v\n",
      std::string(1100, 'k') + ": v\n",
      "'" + std::string(1100, 'k') + "': v\n",
      "a: {" + std::string(1100, 'k') + ": v}\n",
      // Quoted scalars and their escapes.
      "a: \"\\ud83d\\ude00\"\n",
      "a: \"\\U00110000\"\n",
      "a: \"\\q\"\n",
      "a: \"\\x4\"\n",
      "a: \"\\'\"\n",
      "a: \"\\\t\"\n",
      "a: 'x''y'''\n",
      "a: '''\n",
      "a: \"unterminated\n",
      // Characters the parser takes for breaks, blanks or refuses.
      "a: b\tc\n",
      "a:\tb\n",
      "a: 1\n\t\nb: 2\n",
      "\ta: 1\n",
      "a: b\rc: d\n",
      "a: b\r\n",
      "a: x\xC2\x85y\n",
      "a: x\xE2\x80\xA8y\n",
      "a: x\xEF\xBB\xBFy\n",
      "a: \"x\xEF\xBB\xBFy\"\n",
      "a: x\xEF\xBF\xBEy\n",
      "a: x\xC2\xA0y\n",
      "a: \xC2\xA0x\n",
      "# \xC2\x85\na: 1\n",
      "a: x\x1By\n",
      "a: x\x7Fy\n",
      "a: 1 # \x01\n",
      // Documents, directives, other nodes.
      "---\na: 1\n",
      "a: 1\n---\nb: 2\n",
      "a: 1\n...\n",
      "%YAML 1.2\n---\na: 1\n",
      "a: &x 1\nb: *x\n",
      "a: !!str 1\n",
      "a: |\n  text\n",
      "a: >\n  text\n",
      "- |\n  x\n",
      "plain root scalar\n",
      "'quoted root'\n",
      "a: 1\n  \n",
      "a:\n\n  - x\n\n  - y\n\nb:\n",
  };
  for (const std::string& text : texts) readings_agree(text);
}

// Nesting: the limit is the events reading's, for block and flow levels together.
TEST(YamlBlockForm, NestingAtTheLimitIsReadAlike) {
  for (int depth : {127, 128, 129}) {
    std::string block;
    for (int i = 0; i < depth; ++i) block += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k:\n";
    readings_agree(block);
    readings_agree(std::string(static_cast<std::size_t>(depth) - 1, '[') + "x" + std::string(depth - 1, ']') + "\n");
    readings_agree("a: " + std::string(static_cast<std::size_t>(depth) - 1, '[') + std::string(depth - 1, ']') + "\n");
  }
  // A large mapping finds its duplicates through its index as the events reading does.
  std::string many;
  for (int i = 0; i < 40; ++i) many += fmt::format("k{}: {}\n", i, i);
  EXPECT_TRUE(readings_agree(many));
  readings_agree(many + "k7: again\n");
  readings_agree(many + "? k7\n: again\n");
}

}  // namespace
}  // namespace velmoran::core::yaml
