// test-label: exit
// The status menu's system-proxy switch of the real executable when no engine can be found: the
// decision log records what the switch saw before the notice that sends the user to the download.
#include "app/lifecycle/process_support.h"

namespace velmoran::app::lifecycle::process_tests {
namespace {

class TrayProxy : public ProcessTest {};

TEST_F(TrayProxy, TheSwitchIsLoggedBeforeTheMissingEngineNotice) {
  Home home;
  home.set_engine(home.data() / "no-engine");
  App app(home);
  ASSERT_TRUE(app.ready()) << app.trace();
  app.send("tray toggle-proxy");
  ASSERT_TRUE(eventually([&] {
    return app.ipc("notification_snapshot").find("\"code\":\"core.missing\"") != std::string::npos;
  })) << app.trace();
  // The notice comes after the line: once it is out, the line is in the log.
  const std::string log = test_support::read_file(home.data() / "runtime" / "core-decision.log");
  EXPECT_NE(log.find("toggle_sysproxy: enabled=false status=Stopped\n"), std::string::npos) << log;
  EXPECT_FALSE(home.proxy_is_ours());
  app.send("tray quit");
  EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
}  // namespace velmoran::app::lifecycle::process_tests
