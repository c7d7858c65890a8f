// test-label: profiles
#include "app/profiles/deep_link.h"

#include <gtest/gtest.h>

namespace velmoran::app::profiles {
namespace {

TEST(DeepLinks, LaunchArgumentsOfTheSchemeInAnyLetterCase) {
  const std::vector<std::string> args{"/usr/bin/velmoran", "VELMORAN://import?url=https%3A%2F%2Fa",
                                      "velmoran:x",        "velmoranx://import",
                                      "https://velmoran/", "--flag"};
  EXPECT_EQ(deep_links_in(args, {"velmoran"}),
            (std::vector<std::string>{"VELMORAN://import?url=https%3A%2F%2Fa", "velmoran:x"}));
}

}  // namespace
}  // namespace velmoran::app::profiles
