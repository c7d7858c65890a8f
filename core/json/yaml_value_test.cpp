// test-label: json
#include "core/json/yaml_value.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/value.h"
#include "core/yaml/json.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::json {
namespace {

// What writing the tree's JSON value gives, the bytes write_value must give.
std::string through_json_value(const yaml::Value& v, Layout layout) {
  auto j = yaml::to_json(v);
  EXPECT_TRUE(j.has_value());
  Writer w(layout);
  write_any(w, *j);
  return w.take();
}

std::string direct(const yaml::Value& v, Layout layout) {
  Writer w(layout);
  write_value(w, v);
  return w.take();
}

TEST(JsonOfYamlValue, WritesWhatItsJsonValueWrites) {
  const char* const cases[] = {
      "{}",
      "[]",
      "b: 1\na: [x, {d: null, c: true}]\n",   // keys out of order, nested
      "a: 1\nb: 2\n",                         // in order already
      "1: one\n'1': two\ntrue: t\n1.5: f\n",  // keys that meet as text: the later value
      "x: !custom {b: 2, a: 1}\ny: !!str s\n",
      "n: [.nan, .inf, -.inf, 0.25, -0.0, 1e100]\n",
      "u: 18446744073709551615\ni: -9223372036854775808\n",
      "s: \"quote \\\" back \\\\ nl \\n tab \\t \\u0001 é 香港\"\n",
      "\"\": empty\n\" \": space\nZ: upper\na: lower\n",
      "- - - deep\n  - [1, [2, [3]]]\n",
  };
  for (const char* text : cases) {
    auto v = yaml::read(text);
    ASSERT_TRUE(v.has_value()) << text;
    for (const Layout layout : {Layout::Pretty, Layout::Compact})
      EXPECT_EQ(direct(*v, layout), through_json_value(*v, layout)) << text;
  }
}

// Built in code, as the conversion builds its document: keys set in any order, replaced in place.
TEST(JsonOfYamlValue, BuiltTreeHasItsKeysInByteOrder) {
  yaml::Value v = yaml::Value::mapping();
  v.set("type", "vmess");
  v.set("tag", "node");
  v.set("server_port", 443);
  v.set("tag", "renamed");
  yaml::Value list = yaml::Value::sequence();
  list.push_back(yaml::Value::mapping());
  v.set("alpn", std::move(list));
  EXPECT_EQ(direct(v, Layout::Compact), R"({"alpn":[{}],"server_port":443,"tag":"renamed","type":"vmess"})");
}

}  // namespace
}  // namespace velmoran::core::json
