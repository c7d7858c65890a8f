// test-label: tray_desktop
// The AppIndicator status item on a private session bus with a StatusNotifierWatcher of the test's
// own (and a virtual display for GTK): the item registers, its exported menu holds the menu
// builder's rows, its label follows the speed title, a click sent over the bus reaches the
// status-menu delegate as the item's action, and the menu opened by the panel's own calls holds a
// whole new menu back until the panel closes it.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/process/process.h"
#include "app/platform/shell/gtk/dbus_test_support.h"
#include "app/platform/shell/gtk/status_item/status_item.h"
#include "app/tray/builder.h"
#include "app/tray/node_section.h"
#include "app/tray/status_item.h"

namespace velmoran::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// A virtual display of the test's own for GTK.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    gchar* xvfb = g_find_program_in_path("Xvfb");
    if (!xvfb) return;
    ProcessSpec spec;
    spec.program = xvfb;
    g_free(xvfb);
    spec.args = {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"};
    auto child = Child::spawn(spec, false);
    if (!child) return;
    server_ = std::move(*child);
    std::string number;
    char c;
    while (::read(server_.stdout_fd(), &c, 1) == 1 && c != '\n') number += c;
    if (!number.empty()) {
      display_ = ":" + number;
      ::setenv("DISPLAY", display_.c_str(), 1);
    }
  }
  ~VirtualDisplay() { server_.kill_group(); }
  const std::string& display() const { return display_; }

 private:
  Child server_;
  std::string display_;
};

// The watcher: it records the item that registers and asks the item for its menu and label.
class TestWatcher {
 public:
  explicit TestWatcher(const std::string& address)
      : owner_(
            address, "/StatusNotifierWatcher", kWatcherXml, "org.kde.StatusNotifierWatcher",
            [this](const gchar* sender, const gchar* name, GVariant* parameters, GDBusMethodInvocation* invocation) {
              method(sender, name, parameters, invocation);
            },
            &TestWatcher::property) {}
  bool owns_name() const { return owner_.owns_name(); }
  // The registered item's bus name and object path, once one registered.
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard lock(mu_);
    return item_;
  }
  // Runs `call` on the watcher's connection and thread and waits for it.
  void on_watcher(std::function<void(GDBusConnection*)> call) { owner_.run_on_owner(std::move(call)); }

 private:
  void method(const gchar* sender, const gchar* name, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (std::string(name) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // The item names either its object path (on its own connection) or a bus name.
      std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
      std::string bus_name = service[0] == '/' ? sender : service;
      std::lock_guard lock(mu_);
      item_ = std::make_pair(bus_name, path);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* property(const gchar* name) {
    const std::string n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  std::mutex mu_;
  std::optional<std::pair<std::string, std::string>> item_;
  testing::BusNameOwner owner_;  // last: its thread ends before the state its handlers use
};

GVariant* get_property(GDBusConnection* bus, const std::string& name, const std::string& path, const char* prop) {
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", prop),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// The labels of a dbusmenu layout, depth first, submenus' items indented; ids by label.
void walk_layout(GVariant* node, const std::string& indent, std::vector<std::string>& labels,
                 std::map<std::string, gint32>& ids) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  const gchar* label = nullptr;
  const gchar* type = nullptr;
  std::string line;
  if (g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator")
    line = "---";
  else if (g_variant_lookup(props, "label", "&s", &label))
    line = label;
  if (id != 0) {
    labels.push_back(indent + line);
    ids.emplace(line, id);
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&iter, "v", &child)) {
    walk_layout(child, id == 0 ? indent : indent + "  ", labels, ids);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(AppIndicatorItem, RegistersExportsTheBuildersRowsAndFollowsTheTitle) {
  testing::PrivateSessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no private message bus (is dbus-daemon installed?)";
  VirtualDisplay display;
  if (display.display().empty()) GTEST_SKIP() << "no virtual display (is Xvfb installed?)";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TestWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.owns_name());

  auto item = make_appindicator_status_item();
  ASSERT_TRUE(item) << item.error();
  std::vector<app::tray::TrayEvent> events;
  app::tray::StatusMenuDelegate delegate(
      **item, [&](const app::tray::TrayEvent& e) { events.push_back(e); }, [](std::function<void()> job) { job(); });
  app::tray::MenuInputs in;
  in.lang = "en";
  in.mode = "global";
  in.sysproxy_port = 7890;
  app::tray::TrayNodeState nodes;
  nodes.nodes = {"HK 01", "JP 02"};
  nodes.now = "HK 01";
  nodes.delays = {{"HK 01", 80}};
  in.nodes = app::tray::build_tray_node_section(nodes, "Nodes", "Current", {});
  delegate.apply(app::tray::MenuCommand{app::tray::build_tray_menu(in), in.nodes});
  delegate.apply(app::tray::SpeedCommand{"↑ 1.2 KB/s\n↓ 30 KB/s"});

  ASSERT_TRUE(spin_until([&] { return watcher.item().has_value(); })) << "the item never registered";
  const auto [name, path] = *watcher.item();

  std::string menu_path, label;
  watcher.on_watcher([&](GDBusConnection* c) {
    if (GVariant* v = get_property(c, name, path, "Menu")) {
      menu_path = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
    }
    if (GVariant* v = get_property(c, name, path, "XAyatanaLabel")) {
      label = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
    }
  });
  ASSERT_FALSE(menu_path.empty());
  EXPECT_EQ(label, "↑ 1.2 KB/s ↓ 30 KB/s");

  std::vector<std::string> labels;
  std::map<std::string, gint32> ids;
  auto read_layout = [&] {
    labels.clear();
    ids.clear();
    watcher.on_watcher([&](GDBusConnection* c) {
      GVariant* reply = g_dbus_connection_call_sync(c, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                                    "GetLayout", g_variant_new_parsed("(0, -1, @as [])"), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (!reply) return;
      guint32 revision = 0;
      GVariant* layout = nullptr;
      g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
      walk_layout(layout, "", labels, ids);
      g_variant_unref(layout);
      g_variant_unref(reply);
    });
  };
  ASSERT_TRUE(spin_until([&] {
    read_layout();
    return std::find(labels.begin(), labels.end(), "  HK 01  80ms") != labels.end();
  })) << ::testing::PrintToString(labels);
  for (std::string expected :
       {"System Proxy: On :7890", "Global · System proxy :7890", "TUN mode: Off", "Mode：Global", "  Global",
        "Nodes：HK 01", "  Test latency", "  JP 02  —", "Profiles", "Open Window", "Quit (restore proxy)"})
    EXPECT_NE(std::find(labels.begin(), labels.end(), expected), labels.end()) << expected;

  // The title follows the next speed text.
  delegate.apply(app::tray::SpeedCommand{"↑ 0 B/s\n↓ 0 B/s"});
  ASSERT_TRUE(spin_until([&] {
    std::string now;
    watcher.on_watcher([&](GDBusConnection* c) {
      if (GVariant* v = get_property(c, name, path, "XAyatanaLabel")) {
        now = g_variant_get_string(v, nullptr);
        g_variant_unref(v);
      }
    });
    return now == "↑ 0 B/s ↓ 0 B/s";
  }));

  // A click in the panel's menu reaches the delegate as the item's action.
  ASSERT_TRUE(ids.contains("Open Window"));
  const gint32 open_id = ids["Open Window"];
  watcher.on_watcher([&](GDBusConnection* c) {
    GVariant* reply =
        g_dbus_connection_call_sync(c, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", open_id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  });
  // (The panel's reads of the menu may also have shown the node section: RefreshNodes.)
  const app::tray::TrayEvent open{app::tray::ActionEvent{"open"}};
  ASSERT_TRUE(spin_until([&] { return std::find(events.begin(), events.end(), open) != events.end(); }));
  for (const auto& e : events) EXPECT_TRUE(e == open || e == app::tray::TrayEvent{app::tray::RefreshNodes{}});

  // The panel shows the menu as a StatusNotifierItem host does: AboutToShow, then Event "opened";
  // a whole menu that arrives meanwhile waits until Event "closed".
  auto panel = [&](const char* method, GVariant* args) {
    watcher.on_watcher([&](GDBusConnection* c) {
      GVariant* reply = g_dbus_connection_call_sync(c, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                                    method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                    nullptr);
      if (reply) g_variant_unref(reply);
    });
  };
  auto shown = [&](const std::string& label) {
    read_layout();
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  };
  ASSERT_FALSE(delegate.menu_open());
  panel("AboutToShow", g_variant_new("(i)", 0));
  panel("Event", g_variant_new("(isvu)", 0, "opened", g_variant_new_int32(0), 0u));
  ASSERT_TRUE(spin_until([&] { return delegate.menu_open(); })) << "the panel's opening never reached the item";
  in.sysproxy_port = 7891;
  delegate.apply(app::tray::MenuCommand{app::tray::build_tray_menu(in), in.nodes});
  ASSERT_TRUE(spin_until([&] { return shown("System Proxy: On :7890"); }));
  EXPECT_FALSE(shown("System Proxy: On :7891")) << "the open menu was replaced under the user";
  panel("Event", g_variant_new("(isvu)", 0, "closed", g_variant_new_int32(0), 0u));
  ASSERT_TRUE(spin_until([&] { return !delegate.menu_open() && shown("System Proxy: On :7891"); }))
      << ::testing::PrintToString(labels);
}

}  // namespace
}  // namespace velmoran::platform
