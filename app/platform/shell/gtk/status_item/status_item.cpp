#include "app/platform/shell/gtk/status_item/status_item.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <utility>

namespace velmoran::platform {

namespace {

// The item's id on the bus and the icon-theme name of its symbolic icon.
constexpr const char* kIndicatorId = "velmoran";
constexpr const char* kIconName = "network-vpn-symbolic";

class AppIndicatorItem final : public StatusItem {
 public:
  AppIndicatorItem() {
    indicator_ = app_indicator_new(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, "Velmoran");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // The indicator is shown only with a menu: an empty one until the first is given.
    set_menu({});
  }
  ~AppIndicatorItem() override {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    if (menu_) g_object_unref(menu_);
    g_object_unref(indicator_);
  }

  void set_events(StatusItemEvents events) override { events_ = std::move(events); }

  void set_menu(const std::vector<StatusMenuItem>& items) override {
    // A menu with the same frame is drawn into the items shown: the library's export takes in every
    // item with a copy of the list of all its siblings (and then a walk of them as it inserts it),
    // whether the item comes with a new menu, with a submenu attached later or is added to a menu
    // shown, so that a new menu with a big node section costs the square of its rows, while a change
    // in place costs only the properties that changed. A new menu is built whole before it is
    // handed over, which is the cheapest of those ways, not a linear one.
    if (menu_ && same_frame(shown_, items)) {
      refresh(shown_, items, menu_, {});
      shown_ = items;
      return;
    }
    // The old menu's slots live until the old menu is gone.
    auto old = std::exchange(slots_, {});
    GtkWidget* menu = build(items, {});
    g_object_ref_sink(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    watch_exported_menu(items);
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    menu_ = menu;
    shown_ = items;
  }

  void update_item(const StatusItemPath& path, const StatusMenuItem& item) override {
    auto it = slots_.find(path);
    if (it == slots_.end() || it->second.item.kind == StatusMenuItem::Kind::Separator) return;
    StatusMenuItem next = item;
    next.kind = it->second.item.kind;
    next.items.clear();
    change(it->second, next);
  }

  void set_title(const std::string& text) override {
    // A panel label is one line: the two lines of a title side by side.
    std::string line = text;
    for (auto& c : line)
      if (c == '\n') c = ' ';
    app_indicator_set_label(indicator_, line.c_str(), "");
  }

 private:
  // One item of the menu shown: its widget, its submenu's menu, and what it shows (without the
  // submenu's items).
  struct Slot {
    AppIndicatorItem* self = nullptr;
    StatusItemPath path;
    StatusMenuItem item;
    GtkWidget* widget = nullptr;
    GtkWidget* submenu = nullptr;
    gulong handler = 0;
  };

  GtkWidget* build(const std::vector<StatusMenuItem>& items, const StatusItemPath& prefix) {
    GtkWidget* menu = gtk_menu_new();
    auto* opened = new StatusItemPath(prefix);
    g_signal_connect_data(
        menu, "show", G_CALLBACK(+[](GtkWidget*, gpointer p) {
          auto* path = static_cast<StatusItemPath*>(p);
          if (auto* self = current()) self->notify_open(*path, true);
        }),
        opened, [](gpointer p, GClosure*) { delete static_cast<StatusItemPath*>(p); }, GConnectFlags(0));
    g_signal_connect(menu, "hide", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                       auto* path = static_cast<StatusItemPath*>(g_object_get_data(G_OBJECT(w), "velmoran-path"));
                       if (auto* self = current(); self && path) self->notify_open(*path, false);
                     }),
                     nullptr);
    g_object_set_data(G_OBJECT(menu), "velmoran-path", opened);
    for (std::size_t i = 0; i < items.size(); ++i) {
      StatusItemPath path = prefix;
      path.push_back(i);
      add(menu, std::move(path), items[i]);
    }
    return menu;
  }

  // Appends one item (and its submenu) to `menu`, at `path`. Items go in in their order: putting each
  // at the front from the last one on would spare GTK its walk to the end of the list, but the rows'
  // styling follows the order they were put in, so the first and last rows would swap their looks.
  void add(GtkWidget* menu, StatusItemPath path, const StatusMenuItem& item) {
    GtkWidget* widget = nullptr;
    GtkWidget* submenu = nullptr;
    switch (item.kind) {
      case StatusMenuItem::Kind::Separator: widget = gtk_separator_menu_item_new(); break;
      case StatusMenuItem::Kind::Submenu:
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        submenu = build(item.items, path);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        break;
      case StatusMenuItem::Kind::Action:
        widget = item.checked ? gtk_check_menu_item_new_with_label(item.label.c_str())
                              : gtk_menu_item_new_with_label(item.label.c_str());
        break;
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    Slot& slot = slots_[path];
    slot = Slot{this, path, item, widget, submenu, 0};
    slot.item.items.clear();
    if (item.kind == StatusMenuItem::Kind::Action) {
      slot.handler = g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                                        auto* s = static_cast<Slot*>(p);
                                        s->self->activated(*s);
                                      }),
                                      &slot);
      apply(slot);
    }
  }

  // Whether `next` can be drawn into the items that show `shown`: the same kinds at the places both
  // have (an action with a check state stays one, as its widget is a check item), submenus alike
  // all the way down, and beyond the places both have only actions and separators (added at the end
  // or taken away). Labels, ids, tooltips, sensitivity and check states are what may change.
  static bool same_frame(const std::vector<StatusMenuItem>& shown, const std::vector<StatusMenuItem>& next) {
    const std::size_t common = std::min(shown.size(), next.size());
    for (std::size_t i = 0; i < common; ++i) {
      const StatusMenuItem& a = shown[i];
      const StatusMenuItem& b = next[i];
      if (a.kind != b.kind) return false;
      if (a.kind == StatusMenuItem::Kind::Action && a.checked.has_value() != b.checked.has_value()) return false;
      if (a.kind == StatusMenuItem::Kind::Submenu && !same_frame(a.items, b.items)) return false;
    }
    const auto& longer = shown.size() > next.size() ? shown : next;
    return std::none_of(longer.begin() + static_cast<std::ptrdiff_t>(common), longer.end(),
                        [](const StatusMenuItem& e) { return e.kind == StatusMenuItem::Kind::Submenu; });
  }

  // Draws `next` into the items of `menu` that show `shown` (same_frame holds): the items both have
  // change in place, the ones beyond go or are added at the end.
  void refresh(const std::vector<StatusMenuItem>& shown, const std::vector<StatusMenuItem>& next, GtkWidget* menu,
               const StatusItemPath& prefix) {
    const std::size_t common = std::min(shown.size(), next.size());
    StatusItemPath path = prefix;
    path.push_back(0);
    for (std::size_t i = 0; i < common; ++i) {
      path.back() = i;
      Slot& slot = slots_.at(path);
      StatusMenuItem item = next[i];
      item.items.clear();
      change(slot, item);
      if (next[i].kind == StatusMenuItem::Kind::Submenu) refresh(shown[i].items, next[i].items, slot.submenu, path);
    }
    for (std::size_t i = shown.size(); i-- > next.size();) {
      path.back() = i;
      auto it = slots_.find(path);
      gtk_widget_destroy(it->second.widget);
      slots_.erase(it);
    }
    for (std::size_t i = shown.size(); i < next.size(); ++i) {
      path.back() = i;
      add(menu, path, next[i]);
    }
  }

  // Shows `next` (the slot's kind, no submenu items) on the slot's widget: only what differs is set,
  // so that the export sends only the properties that changed.
  static void change(Slot& slot, const StatusMenuItem& next) {
    StatusMenuItem& was = slot.item;
    if (was.kind == StatusMenuItem::Kind::Separator) return;
    if (next.label != was.label) gtk_menu_item_set_label(GTK_MENU_ITEM(slot.widget), next.label.c_str());
    if (was.kind == StatusMenuItem::Kind::Action) {
      if (next.enabled != was.enabled) gtk_widget_set_sensitive(slot.widget, next.enabled);
      if (next.tooltip != was.tooltip)
        gtk_widget_set_tooltip_text(slot.widget, next.tooltip.empty() ? nullptr : next.tooltip.c_str());
      if (next.checked.value_or(false) != was.checked.value_or(false) && GTK_IS_CHECK_MENU_ITEM(slot.widget)) {
        g_signal_handler_block(slot.widget, slot.handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(slot.widget), next.checked.value_or(false));
        g_signal_handler_unblock(slot.widget, slot.handler);
      }
    }
    was = next;
  }

  // A panel never shows the GTK menu itself: it reads the copy exported over D-Bus and says when it
  // shows and hides it (AboutToShow, then Event "opened" and "closed" on the menu's or submenu's
  // item). Those events are the menu's opening and closing; the exported items are matched to the
  // menu's paths by position, as the export keeps the menu's order.
  void watch_exported_menu(const std::vector<StatusMenuItem>& items) {
    DbusmenuServer* server = nullptr;
    g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
    if (!server) return;
    DbusmenuMenuitem* root = nullptr;
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
    g_object_unref(server);
    if (!root) return;
    watch_exported_node(root, items, {});
    g_object_unref(root);
  }

  static void watch_exported_node(DbusmenuMenuitem* node, const std::vector<StatusMenuItem>& items,
                                  const StatusItemPath& path) {
    auto* about = new StatusItemPath(path);
    g_signal_connect_data(
        node, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(+[](DbusmenuMenuitem*, gpointer p) -> gboolean {
          if (auto* self = current()) self->notify_open(*static_cast<StatusItemPath*>(p), true);
          return FALSE;
        }),
        about, [](gpointer p, GClosure*) { delete static_cast<StatusItemPath*>(p); }, GConnectFlags(0));
    auto* evented = new StatusItemPath(path);
    g_signal_connect_data(
        node, DBUSMENU_MENUITEM_SIGNAL_EVENT,
        G_CALLBACK(+[](DbusmenuMenuitem*, gchar* name, GVariant*, guint, gpointer p) -> gboolean {
          const std::string event = name ? name : "";
          if (auto* self = current(); self && (event == "opened" || event == "closed"))
            self->notify_open(*static_cast<StatusItemPath*>(p), event == "opened");
          return FALSE;  // the library's own handling (a click's activation) goes on
        }),
        evented, [](gpointer p, GClosure*) { delete static_cast<StatusItemPath*>(p); }, GConnectFlags(0));
    GList* children = dbusmenu_menuitem_get_children(node);
    if (g_list_length(children) != items.size()) return;
    std::size_t i = 0;
    for (GList* l = children; l; l = l->next, ++i) {
      if (items[i].kind != StatusMenuItem::Kind::Submenu) continue;
      StatusItemPath sub = path;
      sub.push_back(i);
      watch_exported_node(DBUSMENU_MENUITEM(l->data), items[i].items, sub);
    }
  }

  // The label, tooltip, sensitivity and check state of an action, without reporting a click.
  static void apply(Slot& slot) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(slot.widget), slot.item.label.c_str());
    gtk_widget_set_sensitive(slot.widget, slot.item.enabled);
    gtk_widget_set_tooltip_text(slot.widget, slot.item.tooltip.empty() ? nullptr : slot.item.tooltip.c_str());
    if (GTK_IS_CHECK_MENU_ITEM(slot.widget)) {
      g_signal_handler_block(slot.widget, slot.handler);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(slot.widget), slot.item.checked.value_or(false));
      g_signal_handler_unblock(slot.widget, slot.handler);
    }
  }

  void activated(Slot& slot) {
    // A check item toggles itself when chosen; its state is the owner's to change.
    const StatusItemPath path = slot.path;
    apply(slot);
    if (events_.activated) events_.activated(path);
  }

  // A panel announces an opening twice (AboutToShow, then "opened"); each menu opens and closes once.
  void notify_open(const StatusItemPath& path, bool open) {
    if (open ? !open_menus_.insert(path).second : open_menus_.erase(path) == 0) return;
    if (open && events_.menu_opened) events_.menu_opened(path);
    if (!open && events_.menu_closed) events_.menu_closed(path);
  }

  // The signal handlers find the item through the one live instance of the process.
  static AppIndicatorItem* current() { return instance().load(); }
  static std::atomic<AppIndicatorItem*>& instance() {
    static std::atomic<AppIndicatorItem*> item{nullptr};
    return item;
  }

 public:
  void make_current() { instance().store(this); }
  void drop_current() {
    AppIndicatorItem* self = this;
    instance().compare_exchange_strong(self, nullptr);
  }

 private:
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  StatusItemEvents events_;
  // The menu shown and its items by path.
  std::vector<StatusMenuItem> shown_;
  std::map<StatusItemPath, Slot> slots_;
  std::set<StatusItemPath> open_menus_;
};

class CurrentItem final : public StatusItem {
 public:
  explicit CurrentItem(std::unique_ptr<AppIndicatorItem> item) : item_(std::move(item)) { item_->make_current(); }
  ~CurrentItem() override { item_->drop_current(); }
  void set_events(StatusItemEvents events) override { item_->set_events(std::move(events)); }
  void set_menu(const std::vector<StatusMenuItem>& items) override { item_->set_menu(items); }
  void update_item(const StatusItemPath& path, const StatusMenuItem& item) override { item_->update_item(path, item); }
  void set_title(const std::string& text) override { item_->set_title(text); }

 private:
  std::unique_ptr<AppIndicatorItem> item_;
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

[[nodiscard]] std::expected<std::unique_ptr<StatusItem>, std::string> make_appindicator_status_item() {
  return std::make_unique<CurrentItem>(std::make_unique<AppIndicatorItem>());
}

[[nodiscard]] std::expected<std::unique_ptr<StatusItemProcess>, std::string> make_desktop_status_item_process() {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  return std::make_unique<DesktopStatusItemProcess>();
}

}  // namespace velmoran::platform
