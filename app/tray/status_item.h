#pragma once
// The status item's side of the status menu, in whichever process owns the item: the one
// status-menu delegate of the process applies commands (a whole menu, the node rows in place, the
// speed title), holds back a whole menu while the menu is open, asks for fresh nodes when the node
// section opens and turns clicks into events. The platform's item (platform::StatusItem) shows the
// result: the AppIndicator item on a desktop, the fake item in tests and without a desktop. Rows
// that a menu bar draws by hand (latency badges, captions, spinners) are item labels here, with
// the same texts. Main thread only.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/shell/status_item.h"
#include "app/tray/protocol.h"

namespace velmoran::app::tray {

using MenuItemView = platform::StatusMenuItem;
using ItemPath = platform::StatusItemPath;

class StatusMenuDelegate {
 public:
  using EventCallback = std::function<void(const TrayEvent&)>;
  // Runs a job on the main thread after the current one (the deferred menu after a close).
  using Post = std::function<void(std::function<void()>)>;

  // Takes the item's events for as long as it lives.
  StatusMenuDelegate(platform::StatusItem& item, EventCallback events, Post post);
  ~StatusMenuDelegate();
  StatusMenuDelegate(const StatusMenuDelegate&) = delete;
  StatusMenuDelegate& operator=(const StatusMenuDelegate&) = delete;

  void apply(Command command);
  void rebuild(std::vector<Entry> entries, TrayMenuData nodes);
  // Renders the node section in place when it has the data's nodes in the data's order; false
  // (nothing changed) otherwise. True as well when there is neither a section nor a row. With
  // `only`, the rows at those indices alone are drawn again (the others are known unchanged).
  bool update_node_rows(const std::string& title, const std::vector<TrayNodeRow>& rows, bool testing,
                        const std::vector<std::uint64_t>* only = nullptr);
  bool has_menu() const { return menu_.has_value(); }
  const std::vector<MenuItemView>* menu() const { return menu_ ? &*menu_ : nullptr; }
  const std::string& speed_title() const { return speed_; }
  bool menu_open() const { return open_; }

  // From the backend: a menu opened or closed (the empty path is the top-level menu, else the
  // path of the item that holds the submenu), an item chosen.
  void menu_will_open(const ItemPath& menu);
  void menu_did_close(const ItemPath& menu);
  void activate(const ItemPath& item);
  // The path of the first item with this id (depth first), for backends that report ids.
  std::optional<ItemPath> find(const std::string& id) const;

 private:
  platform::StatusItem& item_;
  EventCallback events_;
  Post post_;
  std::optional<std::vector<MenuItemView>> menu_;
  bool open_ = false;
  std::optional<std::pair<std::vector<Entry>, TrayMenuData>> deferred_;
  // The node rows last given (by a menu or node rows), which node changes apply to.
  std::optional<TrayMenuData> nodes_;
  std::string speed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The label and tooltip of one node row (name, the url-test group's current node, the badge or
// "Testing…").
MenuItemView node_row_view(const TrayNodeRow& row);

}  // namespace velmoran::app::tray
