#pragma once
// The status item without a desktop: it keeps the menu and the title it was given, and lets tests
// (and the helper process without a session bus) open and close menus and choose items, which reach
// the owner as a panel's clicks would. Main thread only, like a real item.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/shell/status_item.h"

namespace velmoran::platform {

class FakeStatusItem final : public StatusItem {
 public:
  // What the item shows, readable from any thread (tests look from theirs).
  struct Shown {
    std::vector<StatusMenuItem> menu;
    std::string title;
    int menus_set = 0;      // whole-menu replacements
    int items_updated = 0;  // in-place changes
    int titles_set = 0;
  };

  void set_events(StatusItemEvents events) override { events_ = std::move(events); }
  void set_menu(std::vector<StatusMenuItem> items) override;
  void update_item(const StatusItemPath& path, const StatusMenuItem& item) override;
  void set_title(const std::string& text) override;

  Shown shown() const;
  // Side effects of a user, as the owner hears them (on the calling thread, which must be the
  // item's main thread).
  void open(const StatusItemPath& menu = {});
  void close(const StatusItemPath& menu = {});
  // Chooses the first item with this id (depth first); false when there is none.
  bool click(const std::string& id);
  // An observer of every change (after it was made), for traces.
  void on_change(std::function<void(const Shown&)> observer) { observer_ = std::move(observer); }

 private:
  void changed();
  mutable std::mutex mu_;
  Shown shown_;
  StatusItemEvents events_;
  std::function<void(const Shown&)> observer_;
};

// The item at a path of a menu, or none.
const StatusMenuItem* status_menu_item_at(const std::vector<StatusMenuItem>& menu, const StatusItemPath& path);
std::optional<StatusItemPath> find_status_menu_item(const std::vector<StatusMenuItem>& menu, const std::string& id);

}  // namespace velmoran::platform
