// test-label: tray_desktop
// The AppIndicator status item on a private session bus with a StatusNotifierWatcher of the test's
// own (and a virtual display for GTK): the item registers, its exported menu holds the menu
// builder's rows, its label follows the speed title, a click sent over the bus reaches the
// status-menu delegate as the item's action, and the menu opened by the panel's own calls holds a
// whole new menu back until the panel closes it. A whole menu with the same frame is drawn into the
// items shown and reads as a rebuild of it would; a changed frame rebuilds.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <optional>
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

// Each item of a dbusmenu layout, depth first, with the indent of its depth (the root is not an
// item; its children are not indented).
void for_each_layout_item(GVariant* node, const std::string& indent,
                          const std::function<void(gint32 id, GVariant* props, const std::string& indent)>& visit) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  if (id != 0) visit(id, props, indent);
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&iter, "v", &child)) {
    for_each_layout_item(child, id == 0 ? indent : indent + "  ", visit);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

// An item's label, "---" for a separator.
std::string layout_label(GVariant* props) {
  const gchar* text = nullptr;
  if (g_variant_lookup(props, "type", "&s", &text) && std::string(text) == "separator") return "---";
  if (g_variant_lookup(props, "label", "&s", &text)) return text;
  return {};
}

// The labels of a dbusmenu layout, depth first, submenus' items indented; ids by label.
void walk_layout(GVariant* node, const std::string& indent, std::vector<std::string>& labels,
                 std::map<std::string, gint32>& ids) {
  for_each_layout_item(node, indent, [&](gint32 id, GVariant* props, const std::string& at) {
    const std::string line = layout_label(props);
    labels.push_back(at + line);
    ids.emplace(line, id);
  });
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

// A message bus and a display of the test's own, and the watcher the item registers with.
class AppIndicatorItem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_.address().empty()) GTEST_SKIP() << "no private message bus (is dbus-daemon installed?)";
    if (display_.display().empty()) GTEST_SKIP() << "no virtual display (is Xvfb installed?)";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    watcher_.emplace(bus_.address());
    ASSERT_TRUE(watcher_->owns_name());
  }

  testing::PrivateSessionBus bus_;
  VirtualDisplay display_;
  std::optional<TestWatcher> watcher_;  // last: it ends before the bus
};

TEST_F(AppIndicatorItem, RegistersExportsTheBuildersRowsAndFollowsTheTitle) {
  TestWatcher& watcher = *watcher_;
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

// What a panel reads of each item: the indented label, its check state and whether it is off;
// and the items' ids, in the same order.
void describe_layout(GVariant* node, std::vector<std::string>& lines, std::vector<gint32>& ids) {
  for_each_layout_item(node, "", [&](gint32 id, GVariant* props, const std::string& at) {
    std::string line = at + layout_label(props);
    const gchar* toggle = nullptr;
    if (g_variant_lookup(props, "toggle-type", "&s", &toggle)) {
      gint32 state = 0;
      g_variant_lookup(props, "toggle-state", "i", &state);
      line += state == 1 ? " [x]" : " [ ]";
    }
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled) && !enabled) line += " (off)";
    lines.push_back(std::move(line));
    ids.push_back(id);
  });
}

TEST_F(AppIndicatorItem, AMenuWithTheSameFrameIsDrawnInPlaceAndReadsAsARebuild) {
  TestWatcher& watcher = *watcher_;
  auto item = make_appindicator_status_item();
  ASSERT_TRUE(item) << item.error();
  app::tray::StatusMenuDelegate delegate(
      **item, [](const app::tray::TrayEvent&) {}, [](std::function<void()> job) { job(); });
  struct Variant {
    std::string mode;
    std::optional<std::uint16_t> port;
    std::vector<std::string> nodes;
    std::string now;
    std::uint64_t delay;
  };
  auto menu_of = [](const Variant& v) {
    app::tray::MenuInputs in;
    in.lang = "en";
    in.mode = v.mode;
    in.sysproxy_port = v.port;
    in.profiles = {{"a", "Home"}, {"b", "Work"}};
    in.active_profile = "a";
    app::tray::TrayNodeState nodes;
    nodes.nodes = v.nodes;
    nodes.now = v.now;
    for (std::size_t i = 0; i < v.nodes.size(); ++i) nodes.delays[v.nodes[i]] = v.delay + 10 * i;
    in.nodes = app::tray::build_tray_node_section(nodes, "Nodes", "Current", {});
    return app::tray::MenuCommand{app::tray::build_tray_menu(in), in.nodes};
  };
  const Variant first{"global", 7890, {"HK 01", "JP 02", "US 03"}, "HK 01", 80};
  delegate.apply(menu_of(first));

  ASSERT_TRUE(spin_until([&] { return watcher.item().has_value(); })) << "the item never registered";
  const auto [name, path] = *watcher.item();
  std::string menu_path;
  watcher.on_watcher([&](GDBusConnection* c) {
    if (GVariant* v = get_property(c, name, path, "Menu")) {
      menu_path = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
    }
  });
  ASSERT_FALSE(menu_path.empty());
  struct Read {
    std::vector<std::string> lines;
    std::vector<gint32> ids;
  };
  auto read = [&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    Read r;
    watcher.on_watcher([&](GDBusConnection* c) {
      GVariant* reply = g_dbus_connection_call_sync(c, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                                    "GetLayout", g_variant_new_parsed("(0, -1, @as [])"), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (!reply) return;
      GVariant* layout = nullptr;
      guint32 revision = 0;
      g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
      describe_layout(layout, r.lines, r.ids);
      g_variant_unref(layout);
      g_variant_unref(reply);
    });
    return r;
  };
  auto shared = [](const Read& a, const Read& b) {
    std::set<gint32> in_a(a.ids.begin(), a.ids.end());
    return static_cast<std::size_t>(std::ranges::count_if(b.ids, [&](gint32 id) { return in_a.contains(id); }));
  };
  Read shown;
  ASSERT_TRUE(spin_until([&] {
    shown = read();
    return std::ranges::find(shown.lines, "  HK 01  80ms [x]") != shown.lines.end();
  })) << ::testing::PrintToString(shown.lines);

  // The section's title follows node rows in place (the item that holds the submenu).
  {
    app::tray::TrayNodeState nodes;
    nodes.nodes = first.nodes;
    nodes.now = "JP 02";
    delegate.apply(app::tray::NodesCommand{app::tray::build_tray_node_section(nodes, "Nodes", "Current", {})});
    const Read r = read();
    EXPECT_NE(std::ranges::find(r.lines, "Nodes：JP 02"), r.lines.end()) << ::testing::PrintToString(r.lines);
    EXPECT_NE(std::ranges::find(r.lines, "  JP 02  — [x]"), r.lines.end()) << ::testing::PrintToString(r.lines);
  }

  // A menu with no node section: a changed frame, whose items are all new.
  const Variant bare{"rule", std::nullopt, {}, "", 0};
  struct Case {
    const char* what;
    Variant next;
  };
  for (const Case& c : {
           Case{"the selection, the badges, the mode and the system proxy change", {"rule", std::nullopt, {"HK 01", "JP 02", "US 03"}, "US 03", 120}},
           Case{"a node more", {"direct", 7891, {"HK 01", "JP 02", "US 03", "KR 04"}, "KR 04", 90}},
           Case{"two nodes fewer, the others renamed", {"global", 7890, {"SG 05", "TW 06"}, "TW 06", 60}},
       }) {
    SCOPED_TRACE(c.what);
    const Read before = read();
    delegate.apply(menu_of(c.next));
    const Read in_place = read();
    // Every item the two menus have in common kept its place in the export: nothing was rebuilt.
    EXPECT_EQ(shared(before, in_place), std::min(before.ids.size(), in_place.ids.size()));

    delegate.apply(menu_of(bare));
    const Read rebuilt_bare = read();
    EXPECT_EQ(shared(in_place, rebuilt_bare), 0U) << "a changed frame was drawn in place";
    EXPECT_EQ(std::ranges::find(rebuilt_bare.lines, "Nodes：HK 01"), rebuilt_bare.lines.end());

    delegate.apply(menu_of(c.next));
    const Read rebuilt = read();
    EXPECT_EQ(shared(rebuilt_bare, rebuilt), 0U);
    EXPECT_EQ(in_place.lines, rebuilt.lines);
  }
}

}  // namespace
}  // namespace velmoran::platform
