#include "app/platform/shell/gtk/status_item/status_item.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/server.h>

#include <atomic>
#include <thread>
#include <utility>

#include "app/platform/shell/gtk/status_item/menu_export.h"

// The indicator learns where its menu is from a menu server of the library's own type: this one
// only names the path of ours. It overrides the path property, so it never exports anything itself.
struct VelmoranMenuPath {
  DbusmenuServer parent;
  gchar* path;
};
struct VelmoranMenuPathClass {
  DbusmenuServerClass parent_class;
};
G_DEFINE_TYPE(VelmoranMenuPath, velmoran_menu_path, DBUSMENU_TYPE_SERVER)

namespace {
enum { kPathProperty = 1 };
}  // namespace

static void velmoran_menu_path_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<VelmoranMenuPath*>(object);
  if (id != kPathProperty) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  g_free(self->path);
  self->path = g_value_dup_string(value);
}

static void velmoran_menu_path_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<VelmoranMenuPath*>(object);
  if (id != kPathProperty) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  g_value_set_string(value, self->path);
}

static void velmoran_menu_path_finalize(GObject* object) {
  g_free(reinterpret_cast<VelmoranMenuPath*>(object)->path);
  G_OBJECT_CLASS(velmoran_menu_path_parent_class)->finalize(object);
}

static void velmoran_menu_path_class_init(VelmoranMenuPathClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->set_property = velmoran_menu_path_set_property;
  object->get_property = velmoran_menu_path_get_property;
  object->finalize = velmoran_menu_path_finalize;
  g_object_class_override_property(object, kPathProperty, DBUSMENU_SERVER_PROP_DBUS_OBJECT);
}

static void velmoran_menu_path_init(VelmoranMenuPath* self) { self->path = nullptr; }

namespace velmoran::platform {

namespace {

// The item's id on the bus and the icon-theme name of its symbolic icon.
constexpr const char* kIndicatorId = "velmoran";
constexpr const char* kIconName = "network-vpn-symbolic";

// The path of the menu of the n-th item of the process.
std::string menu_path() {
  static std::atomic<unsigned> made{0};
  const unsigned n = made++;
  std::string path = "/com/norvale/velmoran/Menu";
  if (n > 0) {
    path.push_back('/');
    path.append(std::to_string(n));
  }
  return path;
}

// The indicator (its icon, title and label, its registration with the panels' watcher) and a menu
// of our own, exported by a MenuExport: the library's export of a GTK menu takes each item in
// after walks of its siblings, the square of a big node section. The indicator registers only once
// it has a GTK menu: it gets an empty one it never shows, after the path of ours.
class AppIndicatorItem final : public StatusItem {
 public:
  explicit AppIndicatorItem(Clock& clock) {
    indicator_ = app_indicator_new(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, "Velmoran");
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      export_ = std::make_unique<MenuExport>(bus, menu_path(), clock,
                                             MenuExport::Events{[this](const StatusItemPath& p) {
                                                                  if (events_.menu_opened) events_.menu_opened(p);
                                                                },
                                                                [this](const StatusItemPath& p) {
                                                                  if (events_.menu_closed) events_.menu_closed(p);
                                                                },
                                                                [this](const StatusItemPath& p, const std::string& id) {
                                                                  if (events_.activated) events_.activated(p, id);
                                                                }});
      g_object_unref(bus);
      GObject* server = G_OBJECT(g_object_new(velmoran_menu_path_get_type(), DBUSMENU_SERVER_PROP_DBUS_OBJECT,
                                              export_->path().c_str(), nullptr));
      g_object_set(indicator_, "dbus-menu-server", server, nullptr);
      g_object_unref(server);
    }
    placeholder_ = gtk_menu_new();
    g_object_ref_sink(placeholder_);
    app_indicator_set_menu(indicator_, GTK_MENU(placeholder_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~AppIndicatorItem() override {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    export_.reset();
    g_object_unref(indicator_);
    gtk_widget_destroy(placeholder_);
    g_object_unref(placeholder_);
  }

  void set_events(StatusItemEvents events) override { events_ = std::move(events); }

  void set_menu(std::vector<StatusMenuItem> items) override {
    if (export_) export_->set_menu(std::move(items));
  }

  void update_item(const StatusItemPath& path, const StatusMenuItem& item) override {
    if (export_) export_->update_item(path, item);
  }

  void set_title(const std::string& text) override {
    // A panel label is one line: the two lines of a title side by side.
    std::string line = text;
    for (auto& c : line)
      if (c == '\n') c = ' ';
    app_indicator_set_label(indicator_, line.c_str(), "");
  }

 private:
  AppIndicator* indicator_ = nullptr;
  GtkWidget* placeholder_ = nullptr;
  StatusItemEvents events_;
  std::unique_ptr<MenuExport> export_;  // last: its events reach the members above
};

class DesktopStatusItemProcess final : public StatusItemProcess {
 public:
  DesktopStatusItemProcess() : main_(std::this_thread::get_id()) {}
  std::expected<void, std::string> dispatch_main(std::function<void()> task) override {
    if (ended_.load()) return std::unexpected(std::string("the status item's loop has ended"));
    auto* job = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        job, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return {};
  }
  bool on_main_thread() override { return std::this_thread::get_id() == main_; }
  std::expected<std::unique_ptr<StatusItem>, std::string> create_status_item() override {
    return make_appindicator_status_item();
  }
  void run() override {
    main_ = std::this_thread::get_id();
    gtk_main();
    ended_ = true;
  }
  void quit() override {
    g_idle_add(
        +[](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }

 private:
  std::thread::id main_;
  std::atomic<bool> ended_{false};
};

}  // namespace

[[nodiscard]] std::expected<std::unique_ptr<StatusItem>, std::string> make_appindicator_status_item(Clock& clock) {
  return std::make_unique<AppIndicatorItem>(clock);
}

[[nodiscard]] std::expected<std::unique_ptr<StatusItem>, std::string> make_appindicator_status_item() {
  return make_appindicator_status_item(system_clock());
}

[[nodiscard]] std::expected<std::unique_ptr<StatusItemProcess>, std::string> make_desktop_status_item_process() {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  return std::make_unique<DesktopStatusItemProcess>();
}

}  // namespace velmoran::platform
