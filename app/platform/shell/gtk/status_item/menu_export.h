#pragma once
// The status item's menu on the session bus: an object of our own that speaks com.canonical.dbusmenu
// (the menu protocol of the panels that show StatusNotifierItems), served by a thread of its own.
//
// The menu lives on that thread as a tree of items under the ids the panel knows them by. A whole
// menu is matched to the tree level by level (an action by its id, a submenu by the first action
// in it, separators in their order): every item both menus have keeps its id and is changed in
// place, so a new frame above the node section leaves the nodes' items as they were, and a whole
// menu costs a walk of its items. The panel hears a level whose items changed as LayoutUpdated and
// items whose texts or states changed as ItemsPropertiesUpdated. Its reads (GetLayout and the
// rest) are answered from the tree on the export's thread: the thread that owns the item hands
// menus over and hears events, it never builds or sends the menu's replies.
//
// A panel announces that it shows a menu (AboutToShow, Event "opened") and that it hid it (Event
// "closed"). The announcements of one menu by one panel pair up into one opening, which ends with
// its "closed", when that panel leaves the bus, when the panels' watcher leaves or comes back, or
// after a time limit: a panel that sent AboutToShow and nothing more, or never said "closed",
// cannot keep the menu marked open. A menu counts as open while any panel's opening of it lasts.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/clock/clock.h"
#include "app/platform/shell/status_item.h"

namespace velmoran::platform {

class MenuExport {
 public:
  // How long an opening lasts without its "closed": announced only (AboutToShow), and shown.
  static constexpr std::chrono::seconds kAnnouncedLimit{5};
  static constexpr std::chrono::seconds kShownLimit{120};

  // Called on the thread that made the export, through its main context. A path is the menu's
  // (the empty path: the top-level menu) or the chosen item's, in the menu the export showed then.
  struct Events {
    std::function<void(const StatusItemPath& menu)> opened;
    std::function<void(const StatusItemPath& menu)> closed;
    std::function<void(const StatusItemPath& item, const std::string& id)> activated;
  };

  // Exports an empty menu at `path` on `bus` (kept referenced) and starts the thread; the time
  // limits are read on `clock`, which must outlive the export.
  MenuExport(GDBusConnection* bus, std::string path, Clock& clock, Events events);
  ~MenuExport();
  MenuExport(const MenuExport&) = delete;
  MenuExport& operator=(const MenuExport&) = delete;

  [[nodiscard]] const std::string& path() const;

  // Both return at once; the thread applies them in the order they were made.
  void set_menu(std::vector<StatusMenuItem> items);
  // Changes one item's label, enabled and check state in place (a separator never changes, an
  // item without a check state never gains one); an item missing at `path` is left alone.
  void update_item(StatusItemPath path, StatusMenuItem item);

 private:
  class Server;
  std::shared_ptr<Events> events_;
  std::unique_ptr<Server> server_;
};

}  // namespace velmoran::platform
