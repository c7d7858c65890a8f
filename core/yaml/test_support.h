#pragma once
// Helpers for the tests of this folder.
#include <gtest/gtest.h>

#include <string_view>

#include "core/yaml/yaml.h"

namespace velmoran::core::yaml::test_support {

// Reads text that the test expects to be valid; a failure is reported with the reader's text.
inline Value read_ok(std::string_view text) {
  auto v = read(text);
  EXPECT_TRUE(v.has_value()) << text << "\n" << (v ? "" : v.error().text());
  return v ? std::move(*v) : Value();
}

}  // namespace velmoran::core::yaml::test_support
