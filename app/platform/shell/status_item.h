#pragma once
// The platform's status item: an icon in the desktop's panel with a title beside it and a menu of
// plain items (actions with an optional check state, separators, submenus). The menu's owner
// replaces the whole menu or changes single items in place, and hears which menu opened or
// closed and which item was chosen. Backends: the StatusNotifierItem of gtk/ (AppIndicator, its
// menu exported by a thread of its own), the fake item of headless/. Used on the main thread of the
// process that owns the item; a backend may show a change a little later than it was made, never
// out of order.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmoran::platform {

struct StatusMenuItem {
  enum class Kind { Action, Separator, Submenu };
  Kind kind = Kind::Action;
  std::string id;  // Action: the id a click reports
  std::string label;
  std::string tooltip;
  bool enabled = true;
  std::optional<bool> checked;        // none: no check state
  std::vector<StatusMenuItem> items;  // Submenu
  bool operator==(const StatusMenuItem&) const = default;
};
// Item indices from the top-level menu down; the empty path is the top-level menu itself.
using StatusItemPath = std::vector<std::size_t>;

struct StatusItemEvents {
  std::function<void(const StatusItemPath& menu)> menu_opened;
  std::function<void(const StatusItemPath& menu)> menu_closed;
  // The item chosen, at its path in the menu shown when it was chosen, and its id: the owner may
  // have handed over a newer menu since.
  std::function<void(const StatusItemPath& item, const std::string& id)> activated;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual void set_events(StatusItemEvents events) = 0;
  // Replaces the whole menu.
  virtual void set_menu(std::vector<StatusMenuItem> items) = 0;
  // Changes one item in place: its label, tooltip, enabled and check state, never its children.
  virtual void update_item(const StatusItemPath& path, const StatusMenuItem& item) = 0;
  // The title beside the icon; the empty text shows the icon alone.
  virtual void set_title(const std::string& text) = 0;
};

}  // namespace velmoran::platform
