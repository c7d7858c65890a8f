// test-label: tray
// The status menu over the composed application and the stand-in engine, its item in this process
// (the headless item): a node chosen on the Nodes page, through the page's command, reaches the
// menu's rows and its section title, as one chosen in the menu reaches the page.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/data/test_home.h"
#include "app/platform/shell/headless/fake_status_item.h"
#include "app/standin_app_test_support.h"
#include "standins/engine/test_harness.h"

namespace velmoran::app {
namespace {

using namespace std::chrono_literals;

// Three Shadowsocks nodes in a selector group PROXY, everything direct.
std::string three_nodes(std::uint16_t port) {
  std::string text = "mixed-port: " + std::to_string(port) + "\nmode: rule\nproxies:\n";
  for (const char* n : {"n1", "n2", "n3"})
    text +=
        std::string("  - {name: ") + n + ", type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: p}\n";
  return text + "proxy-groups:\n  - {name: PROXY, type: select, proxies: [n1, n2, n3]}\nrules:\n  - MATCH,DIRECT\n";
}

TEST(StatusMenuSelection, APickOnTheNodesPageReachesTheMenu) {
  test_support::TempHome home;
  const std::uint16_t port = standin::test::free_port();
  auto schema = test_support::one_profile_store(port, three_nodes(port));
  schema.ui.lang = "en";
  test_support::StandinApp app(home.data_dir(), schema, "mihomo");
  ASSERT_TRUE(app.set_up());
  tray::StatusMenu& menu = *app.wiring.status_menu();
  ASSERT_TRUE(menu.install(std::nullopt));
  ASSERT_EQ(app.call("core_start"), "null");

  // What the menu shows: the node section's title and the node whose row is checked.
  auto shown = [&] {
    const auto items = app.shell.status_item()->shown().menu;
    std::pair<std::string, std::string> out;
    for (const char* n : {"n1", "n2", "n3"}) {
      const auto path = platform::find_status_menu_item(items, std::string("node-") + n);
      if (!path) continue;
      if (platform::status_menu_item_at(items, *path)->checked == true) out.second = n;
      const platform::StatusItemPath section(path->begin(), path->end() - 1);
      out.first = platform::status_menu_item_at(items, section)->label;
    }
    return out;
  };
  auto pump_until = [&](auto done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      app.shell.drain_main();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };

  // The menu loads the group, tests its nodes by itself and reloads after the test: then it rests.
  menu.spawn_proxy_groups_refresh(false);
  ASSERT_TRUE(pump_until([&] {
    const auto s = menu.node_state();
    return !s.testing && s.delays.size() + s.failures.size() == 3 && menu.threads_running() == 0 &&
           shown() == std::pair<std::string, std::string>{"Nodes：n1", "n1"};
  })) << shown().first
      << " / " << shown().second;

  const std::string reply = app.call("select_proxy", {{"group", "PROXY"}, {"name", "n2"}});
  ASSERT_NE(reply.find(R"("now":"n2")"), std::string::npos) << reply;
  EXPECT_TRUE(pump_until([&] { return shown() == std::pair<std::string, std::string>{"Nodes：n2", "n2"}; }))
      << shown().first << " / " << shown().second;

  ASSERT_EQ(app.call("core_stop"), "null");
}

}  // namespace
}  // namespace velmoran::app
