// The status item with a big node group: the time one whole menu takes in the process that shows it
// (the status-menu delegate's push, the GTK menu and its D-Bus export, until the main loop is idle
// again), and the time a panel's read of the whole exported layout (GetLayout) takes after it. The
// item runs on a message bus and a virtual display of the bench's own. Printed, as medians over the
// runs, for each group size:
//   - the first menu (a new item: the whole menu built);
//   - a whole menu again with the same items (the selection moved, every badge new);
//   - a whole menu whose node section holds one node more;
//   - a whole menu whose node section holds a tenth of the nodes (the others taken away in place);
//   - the panel's GetLayout of the whole menu;
//   - the export alone: a plain GTK menu whose one submenu holds as many check items, handed to an
//     indicator of the bench's own (AppIndicator parses it into the exported tree), which is the
//     floor the library sets under the first menu.
//
//   tray_menu_bench [--runs <n>] [--nodes <n>[,<n>...]]
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/platform/process/process.h"
#include "app/platform/shell/gtk/dbus_test_support.h"
#include "app/platform/shell/gtk/status_item/status_item.h"
#include "app/tray/builder.h"
#include "app/tray/node_section.h"
#include "app/tray/status_item.h"

using namespace velmoran;
using Clock = std::chrono::steady_clock;

namespace {

// Xvfb on the first free display it finds, made this process's display.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    gchar* xvfb = g_find_program_in_path("Xvfb");
    if (!xvfb) return;
    platform::ProcessSpec spec;
    spec.program = xvfb;
    g_free(xvfb);
    spec.args = {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"};
    auto child = platform::Child::spawn(spec, false);
    if (!child) return;
    server_ = std::move(*child);
    std::string number;
    char c;
    while (::read(server_.stdout_fd(), &c, 1) == 1 && c != '\n') number += c;
    if (!number.empty()) ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ok_ = !number.empty();
  }
  ~VirtualDisplay() { server_.kill_group(); }
  bool ok() const { return ok_; }

 private:
  platform::Child server_;
  bool ok_ = false;
};

// Turns the main loop until nothing is pending (the export's idle work included).
void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The whole menu with `count` nodes, `selected` the current one, badges from `seed`.
app::tray::MenuCommand menu_of(std::size_t count, std::size_t selected, std::uint64_t seed) {
  app::tray::TrayNodeState s;
  s.group = "Generated";
  for (std::size_t i = 0; i < count; ++i) {
    s.nodes.push_back(fmt::format("Node {:05}", i));
    s.delays[s.nodes.back()] = 20 + (i * 7 + seed * 13) % 400;
  }
  s.now = s.nodes[selected % count];
  app::tray::MenuInputs in;
  in.lang = "en";
  in.mode = "global";
  in.sysproxy_port = 7890;
  in.nodes = app::tray::build_tray_node_section(s, "Nodes", "Current", {});
  return app::tray::MenuCommand{app::tray::build_tray_menu(in), in.nodes};
}

// The panel's read of the whole layout, from a connection of its own; the item answers it on this
// thread's main loop, which turns while the call waits.
double get_layout(GDBusConnection* panel, const std::string& name) {
  struct Call {
    bool done = false;
  } call;
  const auto start = Clock::now();
  g_dbus_connection_call(
      panel, name.c_str(), "/org/ayatana/NotificationItem/velmoran/Menu", "com.canonical.dbusmenu", "GetLayout",
      g_variant_new_parsed("(0, -1, @as [])"), nullptr, G_DBUS_CALL_FLAGS_NONE, 120000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr))
          g_variant_unref(reply);
        static_cast<Call*>(p)->done = true;
      },
      &call);
  while (!call.done) g_main_context_iteration(nullptr, TRUE);
  return ms_since(start);
}

// A plain menu of `count` check items in one submenu, built detached, then handed to a new indicator
// and the loop turned until idle: the time from the hand-over on.
double export_alone(std::size_t count) {
  AppIndicator* indicator =
      app_indicator_new("velmoran-bench-export", "network-vpn-symbolic", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  drain();
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  GtkWidget* header = gtk_menu_item_new_with_label("Generated");
  gtk_widget_show(header);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), header);
  GtkWidget* rows = gtk_menu_new();
  for (std::size_t i = 0; i < count; ++i) {
    GtkWidget* row = gtk_check_menu_item_new_with_label(fmt::format("Node {:05}", i).c_str());
    gtk_widget_show(row);
    gtk_menu_shell_append(GTK_MENU_SHELL(rows), row);
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(header), rows);
  const auto start = Clock::now();
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  drain();
  const double took = ms_since(start);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator);
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  drain();
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::vector<std::size_t> sizes{4250, 8500, 17000};
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[++i]));
    if (a == "--nodes") {
      sizes.clear();
      std::string list = argv[++i];
      for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        sizes.push_back(std::strtoul(list.substr(at, comma - at).c_str(), nullptr, 10));
        at = comma + 1;
      }
    }
  }
  platform::testing::PrivateSessionBus bus;
  if (bus.address().empty()) {
    std::fprintf(stderr, "no private message bus (is dbus-daemon installed?)\n");
    return 1;
  }
  VirtualDisplay display;
  if (!display.ok() || !gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no virtual display (is Xvfb installed?)\n");
    return 1;
  }
  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const std::string name = g_dbus_connection_get_unique_name(own);
  GDBusConnection* panel = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);

  for (const std::size_t count : sizes) {
    std::vector<double> first, same, more, fewer, layout, alone;
    for (int r = 0; r < runs; ++r) {
      alone.push_back(export_alone(count));
      auto item = platform::make_appindicator_status_item();
      if (!item) {
        std::fprintf(stderr, "%s\n", item.error().c_str());
        return 1;
      }
      app::tray::StatusMenuDelegate delegate(**item, [](const app::tray::TrayEvent&) {}, [](std::function<void()> job) { job(); });
      drain();
      auto timed = [&](app::tray::MenuCommand command) {
        const auto start = Clock::now();
        delegate.apply(std::move(command));
        drain();
        return ms_since(start);
      };
      first.push_back(timed(menu_of(count, 0, 1)));
      layout.push_back(get_layout(panel, name));
      same.push_back(timed(menu_of(count, count / 2, 2)));
      more.push_back(timed(menu_of(count + 1, 0, 3)));
      fewer.push_back(timed(menu_of(std::max<std::size_t>(1, count / 10), 0, 4)));
    }
    fmt::print("{:>6} nodes: first menu {:.0f} ms, same items again {:.0f} ms, one node more {:.0f} ms, "
               "a tenth of the nodes {:.0f} ms, panel's GetLayout {:.0f} ms, the export alone {:.0f} ms\n",
               count, median(first), median(same), median(more), median(fewer), median(layout), median(alone));
    std::fflush(stdout);
  }
  g_object_unref(panel);
  g_object_unref(own);
  return 0;
}
