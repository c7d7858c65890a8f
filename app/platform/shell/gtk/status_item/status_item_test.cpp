// test-label: tray_desktop
// The AppIndicator status item on a private session bus with a StatusNotifierWatcher of the test's
// own (and a virtual display for GTK): the item registers, its exported menu holds the menu
// builder's rows, its label follows the speed title, a click sent over the bus reaches the
// status-menu delegate as the item's action, and the menu opened by the panel's own calls holds a
// whole new menu back until the panel closes it. A whole menu keeps the ids of the items it shares
// with the one shown (a new frame leaves the node rows as they were), and a panel that keeps a copy
// up to date from the export's signals reads what a fresh read gives. A panel's openings pair up
// and end with their "closed", their time limit, the panel's or the watcher's leaving. The export
// answers while the item's own thread does nothing.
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

#include "app/platform/clock/clock.h"
#include "app/platform/process/process.h"
#include "app/platform/shell/gtk/dbus_test_support.h"
#include "app/platform/shell/gtk/status_item/menu_export.h"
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
      GVariant* reply =
          g_dbus_connection_call_sync(c, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", method, args,
                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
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

// A property's value as text.
std::string text_of(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return g_variant_get_string(v, nullptr);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(v) ? "true" : "false";
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return std::to_string(g_variant_get_int32(v));
  gchar* printed = g_variant_print(v, FALSE);
  std::string out = printed;
  g_free(printed);
  return out;
}

// A copy of an exported menu as a panel keeps one: every item's properties and children by id.
class MenuCopy {
 public:
  // Takes a layout read with GetLayout (depth -1): the subtree of its root replaces the one held.
  void take(GVariant* layout) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
    drop_below(id);
    auto& item = items_[id];
    item.props.clear();
    GVariantIter iter;
    g_variant_iter_init(&iter, props);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
      item.props[name] = text_of(value);
      g_variant_unref(value);
    }
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(&iter, "v", &child)) {
      gint32 child_id = 0;
      g_variant_get_child(child, 0, "i", &child_id);
      item.children.push_back(child_id);
      take(child);
      g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
  }
  // ItemsPropertiesUpdated.
  void update(GVariant* parameters) {
    GVariant* updated = nullptr;
    GVariant* removed = nullptr;
    g_variant_get(parameters, "(@a(ia{sv})@a(ias))", &updated, &removed);
    GVariantIter iter;
    g_variant_iter_init(&iter, updated);
    gint32 id = 0;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&iter, "(i@a{sv})", &id, &props)) {
      GVariantIter p;
      g_variant_iter_init(&p, props);
      const gchar* name = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(&p, "{&sv}", &name, &value)) {
        if (items_.contains(id)) items_[id].props[name] = text_of(value);
        g_variant_unref(value);
      }
      g_variant_unref(props);
    }
    g_variant_iter_init(&iter, removed);
    GVariant* names = nullptr;
    while (g_variant_iter_next(&iter, "(i@as)", &id, &names)) {
      GVariantIter n;
      g_variant_iter_init(&n, names);
      const gchar* name = nullptr;
      while (g_variant_iter_next(&n, "&s", &name))
        if (items_.contains(id)) items_[id].props.erase(name);
      g_variant_unref(names);
    }
    g_variant_unref(updated);
    g_variant_unref(removed);
  }
  bool has(gint32 id) const { return items_.contains(id); }

  // What a panel shows: the indented label, the check state, whether the item is off.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    walk(0, "", [&](gint32, const std::string& line) { out.push_back(line); });
    return out;
  }
  // The id of the first item whose line (as lines() gives it) passes `pick`.
  std::optional<gint32> id_where(const std::function<bool(const std::string&)>& pick) const {
    std::optional<gint32> found;
    walk(0, "", [&](gint32 id, const std::string& line) {
      if (!found && pick(line)) found = id;
    });
    return found;
  }

 private:
  struct Item {
    std::map<std::string, std::string> props;
    std::vector<gint32> children;
  };
  void drop_below(gint32 id) {
    auto it = items_.find(id);
    if (it == items_.end()) return;
    for (gint32 child : it->second.children) {
      drop_below(child);
      items_.erase(child);
    }
    it->second.children.clear();
  }
  void walk(gint32 id, const std::string& indent, const std::function<void(gint32, const std::string&)>& visit) const {
    auto it = items_.find(id);
    if (it == items_.end()) return;
    for (gint32 child : it->second.children) {
      const auto& props = items_.at(child).props;
      std::string line = indent;
      if (auto t = props.find("type"); t != props.end() && t->second == "separator") {
        line += "---";
      } else {
        if (auto l = props.find("label"); l != props.end()) line += l->second;
        if (props.contains("toggle-type"))
          line += props.contains("toggle-state") && props.at("toggle-state") == "1" ? " [x]" : " [ ]";
        if (auto e = props.find("enabled"); e != props.end() && e->second == "false") line += " (off)";
      }
      visit(child, line);
      walk(child, indent + "  ", visit);
    }
  }
  std::map<gint32, Item> items_;
};

// A panel of the test's own on a connection of its own: it calls the exported menu (the calling
// thread waits for the answer, which the export gives on its own thread) and keeps a copy of it up
// to date from the export's signals, which reach the test's main context.
class Panel {
 public:
  Panel(const std::string& address, std::string name, std::string path)
      : name_(std::move(name)), path_(std::move(path)) {
    bus_ = g_dbus_connection_new_for_address_sync(address.c_str(),
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, nullptr);
    if (!bus_) return;
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, name_.c_str(), "com.canonical.dbusmenu", nullptr, path_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* parameters,
            gpointer self) { static_cast<Panel*>(self)->signals_.emplace_back(signal, g_variant_ref(parameters)); },
        this, nullptr);
  }
  ~Panel() { leave(); }
  bool connected() const { return bus_ != nullptr; }

  // Calls a method of the menu; the reply or none.
  GVariant* call(const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(bus_, name_.c_str(), path_.c_str(), "com.canonical.dbusmenu", method, args,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  }
  void tell(const char* method, GVariant* args) {
    if (GVariant* reply = call(method, args)) g_variant_unref(reply);
  }
  void event(gint32 id, const char* name) {
    tell("Event", g_variant_new("(isvu)", id, name, g_variant_new_int32(0), 0u));
  }
  // A fresh read of the whole menu.
  MenuCopy read() {
    MenuCopy copy;
    if (GVariant* reply = call("GetLayout", g_variant_new_parsed("(0, -1, @as [])"))) {
      GVariant* layout = g_variant_get_child_value(reply, 1);
      copy.take(layout);
      g_variant_unref(layout);
      g_variant_unref(reply);
    }
    return copy;
  }
  // Brings the copy up to date as a panel does: a level named by LayoutUpdated is read again, the
  // properties of ItemsPropertiesUpdated are taken in. A call's reply comes after the signals sent
  // before it; their handlers run once the main context turns.
  void catch_up() {
    tell("AboutToShowGroup", g_variant_new_parsed("(@ai [],)"));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    auto signals = std::exchange(signals_, {});
    for (auto& [signal, parameters] : signals) {
      if (signal == "LayoutUpdated") {
        guint32 revision = 0;
        gint32 parent = 0;
        g_variant_get(parameters, "(ui)", &revision, &parent);
        layouts_.push_back(parent);
        const gint32 from = copy_.has(parent) ? parent : 0;
        if (GVariant* reply = call("GetLayout", g_variant_new("(ii@as)", from, -1, g_variant_new_strv(nullptr, 0)))) {
          GVariant* layout = g_variant_get_child_value(reply, 1);
          copy_.take(layout);
          g_variant_unref(layout);
          g_variant_unref(reply);
        }
      } else if (signal == "ItemsPropertiesUpdated") {
        copy_.update(parameters);
      }
      g_variant_unref(parameters);
    }
  }
  void start() { copy_ = read(); }
  const MenuCopy& copy() const { return copy_; }
  // The levels LayoutUpdated named since the last call.
  std::vector<gint32> layouts() { return std::exchange(layouts_, {}); }
  // The panel leaves the bus.
  void leave() {
    if (!bus_) return;
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
    for (auto& [signal, parameters] : signals_) g_variant_unref(parameters);
    signals_.clear();
  }

 private:
  std::string name_, path_;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  std::vector<std::pair<std::string, GVariant*>> signals_;
  std::vector<gint32> layouts_;
  MenuCopy copy_;
};

// The bus name and menu path of the registered item, as a panel reads them.
std::optional<std::pair<std::string, std::string>> item_menu(TestWatcher& watcher) {
  if (!spin_until([&] { return watcher.item().has_value(); })) return std::nullopt;
  const auto [name, path] = *watcher.item();
  std::string menu_path;
  watcher.on_watcher([&](GDBusConnection* c) {
    if (GVariant* v = get_property(c, name, path, "Menu")) {
      menu_path = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
    }
  });
  if (menu_path.empty()) return std::nullopt;
  return std::make_pair(name, menu_path);
}

struct Variant {
  std::string mode;
  std::optional<std::uint16_t> port;
  std::vector<std::string> nodes;
  std::string now;
  std::uint64_t delay = 0;
  std::optional<std::string> update = std::nullopt;
};

app::tray::MenuCommand menu_of(const Variant& v) {
  app::tray::MenuInputs in;
  in.lang = "en";
  in.mode = v.mode;
  in.sysproxy_port = v.port;
  in.profiles = {{"a", "Home"}, {"b", "Work"}};
  in.active_profile = "a";
  if (v.update) in.update_version = *v.update;
  app::tray::TrayNodeState nodes;
  nodes.nodes = v.nodes;
  nodes.now = v.now;
  for (std::size_t i = 0; i < v.nodes.size(); ++i) nodes.delays[v.nodes[i]] = v.delay + 10 * i;
  in.nodes = app::tray::build_tray_node_section(nodes, "Nodes", "Current", {});
  return app::tray::MenuCommand{app::tray::build_tray_menu(in), in.nodes};
}

TEST_F(AppIndicatorItem, AWholeMenuKeepsTheItemsItSharesAndAPanelsCopyKeepsUp) {
  auto item = make_appindicator_status_item();
  ASSERT_TRUE(item) << item.error();
  app::tray::StatusMenuDelegate delegate(
      **item, [](const app::tray::TrayEvent&) {}, [](std::function<void()> job) { job(); });
  delegate.apply(menu_of({"global", 7890, {"HK 01", "JP 02", "hk_03"}, "HK 01", 80}));
  const auto menu = item_menu(*watcher_);
  ASSERT_TRUE(menu) << "the item never registered";
  Panel panel(bus_.address(), menu->first, menu->second);
  ASSERT_TRUE(panel.connected());
  panel.start();
  // An underscore reads as itself: a single one would mark an access key.
  const auto first = panel.copy().lines();
  EXPECT_NE(std::ranges::find(first, "  hk__03  100ms [ ]"), first.end()) << ::testing::PrintToString(first);
  EXPECT_NE(std::ranges::find(first, "  HK 01  80ms [x]"), first.end());

  enum class Layout { None, Nodes, Top };
  struct Case {
    const char* what;
    Variant next;
    Layout layout;    // what a panel reads again
    bool nodes_kept;  // the node rows both menus have keep their items
    std::vector<std::string> shows;
  };
  for (const Case& c : {
           Case{"the selection, the badges, the mode and the system proxy change",
                {"rule", std::nullopt, {"HK 01", "JP 02", "hk_03"}, "hk_03", 120},
                Layout::None,
                true,
                {"  hk__03  140ms [x]", "  HK 01  120ms [ ]", "Mode：Rule", "  Rule [x]", "System Proxy: Off"}},
           Case{"a node more",
                {"rule", std::nullopt, {"HK 01", "JP 02", "hk_03", "KR 04"}, "KR 04", 90},
                Layout::Nodes,
                true,
                {"  KR 04  120ms [x]"}},
           Case{"an update found: a row more above the nodes",
                {"rule", std::nullopt, {"HK 01", "JP 02", "hk_03", "KR 04"}, "KR 04", 90, "9.9.9"},
                Layout::Top,
                true,
                {"New version · click to update v9.9.9", "  KR 04  120ms [x]"}},
           Case{"two nodes fewer, one new, in another order",
                {"rule", std::nullopt, {"KR 04", "SG 05", "HK 01"}, "SG 05", 60, "9.9.9"},
                Layout::Nodes,
                true,
                {"  SG 05  70ms [x]", "  KR 04  60ms [ ]", "  HK 01  80ms [ ]"}},
           Case{"no node section", {"direct", 7891, {}, "", 0}, Layout::Top, false, {"Mode：Direct"}},
           Case{"the node section back",
                {"direct", 7891, {"HK 01"}, "HK 01", 50},
                Layout::Top,
                false,
                {"  HK 01  50ms [x]"}},
       }) {
    SCOPED_TRACE(c.what);
    const MenuCopy before = panel.copy();
    delegate.apply(menu_of(c.next));
    panel.catch_up();
    // The panel's copy reads as a fresh read of the menu, which shows the menu handed over.
    const MenuCopy fresh = panel.read();
    const auto lines = fresh.lines();
    EXPECT_EQ(panel.copy().lines(), lines);
    for (const auto& line : c.shows)
      EXPECT_NE(std::ranges::find(lines, line), lines.end()) << line << ::testing::PrintToString(lines);
    if (c.nodes_kept)
      for (const auto& node : c.next.nodes) {
        const auto was = before.id_where([&](const std::string& l) { return l.starts_with("  " + node + "  "); });
        const auto is = fresh.id_where([&](const std::string& l) { return l.starts_with("  " + node + "  "); });
        if (was) {
          EXPECT_EQ(was, is) << node;
        }
      }
    const auto layouts = panel.layouts();
    switch (c.layout) {
      case Layout::None: EXPECT_TRUE(layouts.empty()) << ::testing::PrintToString(layouts); break;
      case Layout::Nodes: {
        const auto section = fresh.id_where([](const std::string& l) { return l.starts_with("Nodes："); });
        ASSERT_TRUE(section);
        EXPECT_EQ(layouts, std::vector<gint32>{*section});
        break;
      }
      case Layout::Top: EXPECT_EQ(layouts, std::vector<gint32>{0}); break;
    }
  }
}

TEST_F(AppIndicatorItem, APanelsOpeningsPairUpAndEndWithoutItsClosed) {
  ManualClock clock(false);
  auto item = make_appindicator_status_item(clock);
  ASSERT_TRUE(item) << item.error();
  int refresh_nodes = 0;
  app::tray::StatusMenuDelegate delegate(
      **item,
      [&](const app::tray::TrayEvent& e) { refresh_nodes += e == app::tray::TrayEvent{app::tray::RefreshNodes{}}; },
      [](std::function<void()> job) { job(); });
  Variant shown{"global", 7890, {"HK 01", "JP 02"}, "HK 01", 80};
  delegate.apply(menu_of(shown));
  const auto menu = item_menu(*watcher_);
  ASSERT_TRUE(menu) << "the item never registered";
  const std::string address = bus_.address();
  auto panel = std::make_unique<Panel>(address, menu->first, menu->second);
  ASSERT_TRUE(panel->connected());
  const auto section = panel->read().id_where([](const std::string& l) { return l.starts_with("Nodes："); });
  ASSERT_TRUE(section);
  auto open = [&] { return spin_until([&] { return delegate.menu_open(); }); };
  auto closed = [&] { return spin_until([&] { return !delegate.menu_open(); }); };
  auto shows = [&](const std::string& line) {
    const auto lines = panel->read().lines();
    return std::ranges::find(lines, line) != lines.end();
  };

  // A panel's AboutToShow, "opened" and "closed" are one opening: the node section asks for fresh
  // nodes once, and the menu is open until its "closed".
  panel->tell("AboutToShow", g_variant_new("(i)", *section));
  panel->event(*section, "opened");
  panel->event(*section, "closed");
  panel->tell("AboutToShow", g_variant_new("(i)", 0));
  panel->event(0, "opened");
  ASSERT_TRUE(open());
  EXPECT_EQ(refresh_nodes, 1);
  panel->event(0, "closed");
  ASSERT_TRUE(closed());
  // Two announcements without a showing are two openings.
  panel->tell("AboutToShow", g_variant_new("(i)", *section));
  panel->tell("AboutToShow", g_variant_new("(i)", *section));
  panel->tell("AboutToShow", g_variant_new("(i)", 0));
  ASSERT_TRUE(open());
  EXPECT_EQ(refresh_nodes, 3);

  // An AboutToShow that nothing follows holds a whole menu back only until its time limit.
  shown.port = 7891;
  delegate.apply(menu_of(shown));
  EXPECT_TRUE(shows("System Proxy: On :7890"));
  clock.advance(MenuExport::kAnnouncedLimit);
  ASSERT_TRUE(closed());
  EXPECT_TRUE(spin_until([&] { return shows("System Proxy: On :7891"); }));

  // A menu the panel showed is open past that limit, until the panel leaves the bus.
  panel->event(0, "opened");
  ASSERT_TRUE(open());
  clock.advance(MenuExport::kAnnouncedLimit * 2);
  spin_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_TRUE(delegate.menu_open()) << "an opening the panel showed ended at the limit of an announcement";
  panel->leave();
  ASSERT_TRUE(closed());

  // ... or until its own, longer, limit.
  panel = std::make_unique<Panel>(address, menu->first, menu->second);
  panel->event(0, "opened");
  ASSERT_TRUE(open());
  clock.advance(MenuExport::kShownLimit);
  ASSERT_TRUE(closed());

  // ... or until the panels' watcher leaves.
  panel->event(0, "opened");
  ASSERT_TRUE(open());
  watcher_.reset();
  EXPECT_TRUE(closed());
}

TEST_F(AppIndicatorItem, TheExportAnswersWhileTheItemsThreadDoesNothing) {
  auto item = make_appindicator_status_item();
  ASSERT_TRUE(item) << item.error();
  app::tray::StatusMenuDelegate delegate(
      **item, [](const app::tray::TrayEvent&) {}, [](std::function<void()> job) { job(); });
  Variant big{"rule", 7890, {}, "", 40};
  for (int i = 0; i < 3000; ++i) big.nodes.push_back("Node " + std::to_string(i));
  big.now = big.nodes[7];
  delegate.apply(menu_of(big));
  const auto menu = item_menu(*watcher_);
  ASSERT_TRUE(menu) << "the item never registered";
  // This thread waits for the panel's read without turning its main context.
  std::vector<std::string> lines;
  std::thread reader([&] {
    Panel panel(bus_.address(), menu->first, menu->second);
    lines = panel.read().lines();
  });
  reader.join();
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("  Node "); }), 3000);
  EXPECT_NE(std::ranges::find(lines, "  Node 7  110ms [x]"), lines.end());
}

}  // namespace
}  // namespace velmoran::platform
