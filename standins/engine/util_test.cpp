// test-label: engine
// The piecewise JSON string writer of large replies against the whole-value encoder it stands in for.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "standins/engine/util.h"

namespace {

TEST(StandinEngineUtil, AppendGoStringWritesWhatGoJsonWrites) {
  const std::string cases[] = {
      "",
      "plain",
      "🇭🇰 Hong Kong 00001",
      "a<b>&c",
      "quote\" back\\slash",
      std::string("ctl\b\f\n\r\t\x01\x1f\x7f", 11),
      "line\xe2\x80\xa8sep\xe2\x80\xa9"
      "end",
      "\xe2\x80",                // cut short
      "bad \xff byte",           // never valid
      "over\xc0\xafong",         // overlong '/'
      "surrogate \xed\xa0\x80",  // UTF-16 surrogates are not UTF-8
      "beyond \xf4\x90\x80\x80",
      "last \xf0\x9f\x87",  // a four-byte sequence cut at the end
  };
  for (const std::string& s : cases) {
    std::string out = "[";
    velmoran::standin::append_go_string(out, s);
    EXPECT_EQ(out, "[" + velmoran::standin::go_json(velmoran::standin::Json(s))) << s;
  }
}

}  // namespace
