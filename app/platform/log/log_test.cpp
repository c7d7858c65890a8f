// test-label: shell
#include "app/platform/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmoran::platform::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  LogTest() {
    // The sink holds a pointer to this fixture, so it has to be removed before the fixture goes.
    set_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogTest() override {
    // Sink and level belong to the whole process: both are put back so that later tests start from
    // the defaults.
    set_sink({});
    set_level(Level::Info);
  }
  std::vector<std::string> lines;
};

TEST_F(LogTest, OnePrefixLevelsAndSecretsMaskedOnTheWayOut) {
  info("system proxy state restored :{}", 7890);
  warn("subscription https://sub.example/path?token=abc failed");
  error("sent Bearer abc.def with password=xyz");
  // The level starts at Info, which is above Debug, so this line never reaches the sink.
  debug("dropped at the default level");
  set_level(Level::Error);
  warn("dropped below the level");
  error("kept");
  // The level is still Error here; fatal does not look at it and brings its own prefix.
  fatal("Failed to setup app: busy");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[velmoran] system proxy state restored :7890",
                       "[velmoran] subscription https://sub.example/[redacted] failed",
                       "[velmoran] sent Bearer [redacted] with password=[redacted]",
                       "[velmoran] kept",
                       "velmoran fatal: Failed to setup app: busy",
                   }));
}

}  // namespace
}  // namespace velmoran::platform::log
