#pragma once
// The status item's side of the status menu, in whichever process owns the item: the one
// status-menu delegate of the process applies commands (a whole menu, the node rows in place, the
// speed title), holds back a whole menu while the menu is open, asks for fresh nodes when the node
// section opens and turns clicks into events. The platform's item (platform::StatusItem) shows the
// result: the AppIndicator item on a desktop, the fake item in tests and without a desktop. Rows
// that a menu bar draws by hand (latency badges, captions, spinners) are item labels here, with
// the same texts. Main thread only.
//
// The node section's rows are drawn a slice at a time: at most kRowsPerSlice rows per main-thread
// job, the next slice posted after the jobs already waiting, so a group of tens of thousands of
// nodes never holds the thread for long. A whole menu reaches the item once all its rows are
// drawn; rows of the menu shown that changed are drawn again and reach the item row by row. Rows
// equal to the ones last drawn are not drawn again.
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
  // Runs a job on the main thread after the current one (the deferred menu after a close, the next
  // slice of rows).
  using Post = std::function<void(std::function<void()>)>;
  static constexpr std::size_t kRowsPerSlice = 256;

  // Takes the item's events for as long as it lives.
  StatusMenuDelegate(platform::StatusItem& item, EventCallback events, Post post);
  ~StatusMenuDelegate();
  StatusMenuDelegate(const StatusMenuDelegate&) = delete;
  StatusMenuDelegate& operator=(const StatusMenuDelegate&) = delete;

  void apply(Command command);
  void rebuild(std::vector<Entry> entries, TrayMenuData nodes);
  // Renders the node section of the menu shown (or on its way) in place when it has the data's
  // nodes in the data's order; false (nothing changed) otherwise. True as well when there is
  // neither a section nor a row.
  bool update_node_rows(const std::string& title, const std::vector<TrayNodeRow>& rows, bool testing);
  // A menu is shown or on its way to the item.
  bool has_menu() const { return menu_.has_value() || pending_.has_value(); }
  // The menu last handed to the item, as it shows it.
  const std::vector<MenuItemView>* menu() const { return menu_ ? &*menu_ : nullptr; }
  // Rows wait for a later slice (a whole menu not yet handed over, or rows not yet drawn again).
  bool drawing() const { return pending_.has_value() || dirty_count_ > 0; }
  const std::string& speed_title() const { return speed_; }
  bool menu_open() const { return open_; }

  // From the backend: a menu opened or closed (the empty path is the top-level menu, else the
  // path of the item that holds the submenu), an item chosen.
  void menu_will_open(const ItemPath& menu);
  void menu_did_close(const ItemPath& menu);
  void activate(const ItemPath& item, const std::string& id);
  // The path of the first item with this id (depth first), for backends that report ids.
  std::optional<ItemPath> find(const std::string& id) const;

 private:
  // A whole menu on its way: its frame (the node section holds its first two items, the rows come
  // after them as they are drawn), and where its rows come from.
  struct PendingMenu {
    std::vector<MenuItemView> frame;         // the node section's items: its head, then the rows drawn
    std::optional<std::size_t> section;      // the node section's index in the frame
    std::size_t head = 0;                    // items of the section before its rows
    std::vector<Entry> section_entries;      // the section's entries: its head, then its rows
    bool from_nodes = false;                 // its rows are drawn from nodes_ (they hold its nodes)
    std::vector<MenuItemView> item_section;  // the section's items as the item gets them
  };

  // Whether the node section of the menu shown or on its way holds these rows' nodes in order
  // (none: whether there are no rows).
  bool section_holds(const std::vector<TrayNodeRow>& rows) const;
  // The node data's rows become the section's: rows that differ from the ones last drawn wait to be
  // drawn again. The section must hold their nodes.
  void take_rows(const std::string& title, const std::vector<TrayNodeRow>& rows, bool testing);
  // Every row is drawn again from nodes_ (which the section holds).
  void redraw_all_rows();
  // nodes_ no longer holds what the rows show.
  void forget_drawn_rows();
  // Draws a whole menu whose node rows are nodes_.
  void show(std::vector<Entry> entries);
  void mark(std::size_t row);
  // The node section's title and latency-test item, from nodes_.
  void retitle();
  // Shows `next` on an item of the menu shown (without its submenu's items), when it differs.
  void change(ItemPath path, MenuItemView& slot, MenuItemView next);
  // Big values out of use, freed a slice at a time.
  void retire_nodes();
  void retire(std::vector<MenuItemView> views);
  void retire(std::vector<TrayNodeRow> rows);
  std::size_t free_spent(std::size_t budget);
  // One slice of drawing; the next is posted while rows wait.
  void draw();
  void schedule();
  void hand_over();

  platform::StatusItem& item_;
  EventCallback events_;
  Post post_;
  std::optional<std::vector<MenuItemView>> menu_;
  std::optional<PendingMenu> pending_;
  bool open_ = false;
  // A whole menu held back while open; its node rows are nodes_.
  std::optional<std::vector<Entry>> deferred_;
  // The node rows last given (by a menu or node rows), which node changes apply to.
  std::optional<TrayMenuData> nodes_;
  // Whether the rows shown were drawn from nodes_ (else from a menu's entries).
  bool shown_from_nodes_ = false;
  // Rows of the menu shown or on its way to draw again (a drawn row of a menu on its way).
  std::vector<char> dirty_;
  std::size_t dirty_count_ = 0;
  std::size_t dirty_from_ = 0;
  bool slice_posted_ = false;
  std::vector<std::vector<MenuItemView>> spent_views_;
  std::vector<std::vector<TrayNodeRow>> spent_rows_;
  std::string speed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The label and tooltip of one node row (name, the url-test group's current node, the badge or
// "Testing…").
MenuItemView node_row_view(const TrayNodeRow& row);

}  // namespace velmoran::app::tray
