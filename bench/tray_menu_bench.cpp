// The status item with a big node group, in the process that shows it: the time one whole menu takes
// from its hand-over to the status-menu delegate (its rows drawn a slice at a time on the main loop)
// until a panel's next call sees it exported (the export applies menus in order, before the calls
// that come after them), with the process's CPU time over the same span (every thread: the main
// loop, the export's thread, the bus connection's). The item runs on a message bus and a virtual
// display of the bench's own; the panel is a connection of the bench's own. Printed, as medians over
// the runs, for each group size:
//   - the first menu (a new item: every item new), and when the delegate had drawn it;
//   - a whole menu again with the same frame (the selection moved, every badge new);
//   - a whole menu with a changed frame (an update found: a row more above the node section, every
//     badge new);
//   - a whole menu whose node section holds one node more;
//   - a whole menu whose node section holds a tenth of the nodes;
//   - the panel's GetLayout of the whole menu, the first and a second one;
//   - the longest main-loop job of the first menu (the window's thread, when the item lives there).
// The last line gives the two ratios the export is held to: the first menu at the largest size over
// the first menu at the smallest (linear is their ratio of sizes), and at the largest size a changed
// frame over a same-frame menu.
//
//   tray_menu_bench [--runs <n>] [--nodes <n>[,<n>...]]
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the whole process (every thread), in milliseconds.
double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The whole menu with `count` nodes, `selected` the current one, badges from `seed`; `update` adds
// the row of a found update above the node section.
app::tray::MenuCommand menu_of(std::size_t count, std::size_t selected, std::uint64_t seed, bool update = false) {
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
  if (update) in.update_version = "9.9.9";
  in.nodes = app::tray::build_tray_node_section(s, "Nodes", "Current", {});
  return app::tray::MenuCommand{app::tray::build_tray_menu(in), in.nodes};
}

// A panel's call to the item's menu, answered while this thread's main loop turns.
double call(GDBusConnection* panel, const std::string& name, const std::string& path, const char* method,
            GVariant* args) {
  struct Call {
    bool done = false;
  } call;
  const auto start = Clock::now();
  g_dbus_connection_call(
      panel, name.c_str(), path.c_str(), "com.canonical.dbusmenu", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
      120000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr))
          g_variant_unref(reply);
        static_cast<Call*>(p)->done = true;
      },
      &call);
  while (!call.done) g_main_context_iteration(nullptr, TRUE);
  return ms_since(start);
}

// The menu's path as the item names it (its StatusNotifierItem property).
std::string menu_path(GDBusConnection* panel, const std::string& name) {
  GVariant* reply = nullptr;
  struct Call {
    GVariant** reply;
    bool done = false;
  } c{&reply};
  g_dbus_connection_call(
      panel, name.c_str(), "/org/ayatana/NotificationItem/velmoran", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        auto* c = static_cast<Call*>(p);
        *c->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        c->done = true;
      },
      &c);
  while (!c.done) g_main_context_iteration(nullptr, TRUE);
  if (!reply) return {};
  GVariant* v = nullptr;
  g_variant_get(reply, "(v)", &v);
  std::string path = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(reply);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::vector<std::size_t> sizes{1700, 4250, 8500, 17000};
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
  GDBusConnection* panel =
      g_dbus_connection_new_for_address_sync(bus.address().c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, nullptr);

  struct Figures {
    double first = 0, first_cpu = 0, first_drawn = 0, same = 0, same_cpu = 0, frame = 0, frame_cpu = 0, more = 0,
           fewer = 0, layout = 0, layout_again = 0, step = 0;
  };
  std::vector<std::pair<std::size_t, Figures>> all;
  for (const std::size_t count : sizes) {
    std::vector<double> first, first_cpu, first_drawn, same, same_cpu, frame, frame_cpu, more, fewer, layout,
        layout_again, step;
    for (int r = 0; r < runs; ++r) {
      auto item = platform::make_appindicator_status_item();
      if (!item) {
        std::fprintf(stderr, "%s\n", item.error().c_str());
        return 1;
      }
      // The delegate's slices run as the main loop's jobs; the longest one is kept.
      double longest = 0;
      app::tray::StatusMenuDelegate delegate(
          **item, [](const app::tray::TrayEvent&) {},
          [&longest](std::function<void()> job) {
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                +[](gpointer p) -> gboolean {
                  auto* j = static_cast<std::pair<std::function<void()>, double*>*>(p);
                  const auto start = Clock::now();
                  j->first();
                  *j->second = std::max(*j->second, ms_since(start));
                  return G_SOURCE_REMOVE;
                },
                new std::pair<std::function<void()>, double*>(std::move(job), &longest),
                +[](gpointer p) { delete static_cast<std::pair<std::function<void()>, double*>*>(p); });
          });
      // The indicator exports its item once the main loop has turned.
      std::string path;
      for (const auto end = Clock::now() + std::chrono::seconds(30); path.empty() && Clock::now() < end;) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        path = menu_path(panel, name);
      }
      if (path.empty()) {
        std::fprintf(stderr, "the item names no menu\n");
        return 1;
      }
      // From the hand-over until a panel's call made once the delegate is done is answered.
      auto timed = [&](app::tray::MenuCommand command, std::vector<double>& wall, std::vector<double>* cpu,
                       std::vector<double>* drawn = nullptr) {
        const double cpu_start = cpu_ms();
        const auto start = Clock::now();
        {
          const auto handed = Clock::now();
          delegate.apply(std::move(command));
          longest = std::max(longest, ms_since(handed));
        }
        while (delegate.drawing() || g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        if (drawn) drawn->push_back(ms_since(start));
        (void)call(panel, name, path, "AboutToShowGroup", g_variant_new_parsed("(@ai [],)"));
        wall.push_back(ms_since(start));
        if (cpu) cpu->push_back(cpu_ms() - cpu_start);
      };
      longest = 0;
      timed(menu_of(count, 0, 1), first, &first_cpu, &first_drawn);
      step.push_back(longest);
      layout.push_back(call(panel, name, path, "GetLayout", g_variant_new_parsed("(0, -1, @as [])")));
      layout_again.push_back(call(panel, name, path, "GetLayout", g_variant_new_parsed("(0, -1, @as [])")));
      timed(menu_of(count, count / 2, 2), same, &same_cpu);
      timed(menu_of(count, count / 3, 3, true), frame, &frame_cpu);
      timed(menu_of(count + 1, 0, 4, true), more, nullptr);
      timed(menu_of(std::max<std::size_t>(1, count / 10), 0, 5, true), fewer, nullptr);
    }
    Figures f{median(first),    median(first_cpu), median(first_drawn),  median(same),
              median(same_cpu), median(frame),     median(frame_cpu),    median(more),
              median(fewer),    median(layout),    median(layout_again), median(step)};
    fmt::print(
        "{:>6} nodes: first menu {:.1f} ms (CPU {:.1f} ms, drawn after {:.1f} ms), same frame {:.1f} ms (CPU {:.1f} "
        "ms), changed frame "
        "{:.1f} ms (CPU {:.1f} ms), one node more {:.1f} ms, a tenth of the nodes {:.1f} ms, panel's GetLayout "
        "{:.1f} ms (again {:.1f} ms), longest main-loop job {:.2f} ms\n",
        count, f.first, f.first_cpu, f.first_drawn, f.same, f.same_cpu, f.frame, f.frame_cpu, f.more, f.fewer, f.layout,
        f.layout_again, f.step);
    std::fflush(stdout);
    all.emplace_back(count, f);
  }
  if (all.size() >= 2) {
    const auto& [small, fs] = all.front();
    const auto& [large, fl] = all.back();
    fmt::print(
        "first menu {} over {} nodes: {:.1f}x (sizes {:.1f}x); at {} nodes a changed frame over the same frame: "
        "{:.2f}x\n",
        large, small, fl.first / fs.first, static_cast<double>(large) / static_cast<double>(small), large,
        fl.frame / fl.same);
  }
  g_object_unref(panel);
  g_object_unref(own);
  return 0;
}
