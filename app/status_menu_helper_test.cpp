// test-label: shell
// The status-menu helper end to end with the real executable: the application starts the helper
// (itself in its helper mode), sends it the whole menu, a click in the helper reaches the
// application's dispatcher, and when the helper dies the status item comes back into the
// application with a fresh menu.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "app/data/test_home.h"
#include "app/platform/process/process.h"

using namespace velmoran::app::test_support;
using namespace std::chrono_literals;
using velmoran::platform::Child;
using velmoran::platform::ProcessSpec;
namespace fs = std::filesystem;

namespace {

const fs::path kApp = fs::path(VELMORAN_BINARY_DIR) / "app/velmoran";

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The helper process of the application `parent` (its child in helper mode).
std::optional<int> helper_of(int parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream after(line.substr(line.rfind(')') + 2));
    char state = 0;
    int ppid = 0;
    after >> state >> ppid;
    if (ppid != parent) continue;
    const std::string cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.find("--velmoran-native-tray") != std::string::npos) return std::stoi(name);
  }
  return std::nullopt;
}

void control(const fs::path& trace, const std::string& line) {
  std::ofstream out(trace.string() + ".control", std::ios::app);
  out << line << '\n';
}

TEST(StatusMenuHelper, TheHelperShowsTheMenuAndItsClicksReachTheApplication) {
  TempHome home;
  const fs::path trace = home.root() / "trace";
  ProcessSpec spec;
  spec.program = kApp;
  spec.env = std::vector<std::string>{"HOME=" + home.root().string(), "PATH=/usr/bin:/bin",
                                      "VELMORAN_HEADLESS_TRACE=" + trace.string()};
  auto app = Child::spawn(spec, false);
  ASSERT_TRUE(app) << app.error();

  // The helper's item shows the menu the application built; the application made no item itself.
  ASSERT_TRUE(wait_until([&] { return read_file(trace).find("\"label\":\"Open Window\"") != std::string::npos; }))
      << read_file(trace);
  EXPECT_EQ(read_file(trace).find("create_status_item"), std::string::npos);

  // A click in the helper: the application's dispatcher presents the main window.
  const std::size_t shown = count_of(read_file(trace), "window-shown main");
  control(trace, "click open");
  EXPECT_TRUE(wait_until([&] { return count_of(read_file(trace), "window-shown main") > shown; })) << read_file(trace);

  // The helper dies: the application shows the item itself, with a whole menu.
  const auto helper = helper_of(app->pid());
  ASSERT_TRUE(helper);
  ::kill(*helper, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return read_file(trace).find("create_status_item") != std::string::npos; }))
      << read_file(trace);
  EXPECT_TRUE(wait_until([&] {
    const auto text = read_file(trace);
    return text.find("\"label\":\"Open Window\"", text.find("create_status_item")) != std::string::npos;
  }));
  app->kill_group();
}

}  // namespace
