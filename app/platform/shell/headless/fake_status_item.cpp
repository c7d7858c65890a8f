/*
 * Keeps a status item's menu and title in memory and plays the user's part by calling the owner's
 * event callbacks. Each change is made under the lock, which is released before the observer gets
 * a copy. Menu items are addressed by paths of indices, one per level.
 */
#include "app/platform/shell/headless/fake_status_item.h"

#include <utility>

namespace velmoran::platform {

const StatusMenuItem* status_menu_item_at(const std::vector<StatusMenuItem>& menu, const StatusItemPath& path) {
  const std::vector<StatusMenuItem>* level = &menu;
  const StatusMenuItem* item = nullptr;
  for (std::size_t i : path) {
    // An index past the end of its level gives null, and so does an empty path, which names no
    // item.
    if (i >= level->size()) return nullptr;
    item = &(*level)[i];
    level = &item->items;
  }
  return item;
}

std::optional<StatusItemPath> find_status_menu_item(const std::vector<StatusMenuItem>& menu, const std::string& id) {
  for (std::size_t i = 0; i < menu.size(); ++i) {
    if (menu[i].kind == StatusMenuItem::Kind::Action && menu[i].id == id) return StatusItemPath{i};
    if (auto inner = find_status_menu_item(menu[i].items, id)) {
      // The recursion returns a path relative to the submenu, so this level's index goes in front:
      // {0} found inside item 2 becomes {2, 0}.
      inner->insert(inner->begin(), i);
      return inner;
    }
  }
  return std::nullopt;
}

void FakeStatusItem::set_menu(std::vector<StatusMenuItem> items) {
  {
    std::lock_guard lock(mu_);
    shown_.menu = std::move(items);
    ++shown_.menus_set;
  }
  changed();
}

void FakeStatusItem::update_item(const StatusItemPath& path, const StatusMenuItem& item) {
  {
    std::lock_guard lock(mu_);
    auto* slot = const_cast<StatusMenuItem*>(status_menu_item_at(shown_.menu, path));
    if (!slot) return;
    // The children are set aside because the assignment overwrites them; those in the passed item
    // are ignored.
    auto children = std::move(slot->items);
    *slot = item;
    slot->items = std::move(children);
    ++shown_.items_updated;
  }
  changed();
}

void FakeStatusItem::set_title(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    shown_.title = text;
    ++shown_.titles_set;
  }
  changed();
}

FakeStatusItem::Shown FakeStatusItem::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

void FakeStatusItem::open(const StatusItemPath& menu) {
  if (events_.menu_opened) events_.menu_opened(menu);
}

void FakeStatusItem::close(const StatusItemPath& menu) {
  if (events_.menu_closed) events_.menu_closed(menu);
}

bool FakeStatusItem::click(const std::string& id) {
  std::optional<StatusItemPath> path;
  {
    std::lock_guard lock(mu_);
    path = find_status_menu_item(shown_.menu, id);
  }
  if (!path) return false;
  if (events_.activated) events_.activated(*path, id);
  return true;
}

void FakeStatusItem::changed() {
  // Call without holding mu_, since shown() locks it again.
  if (!observer_) return;
  observer_(shown());
}

}  // namespace velmoran::platform
