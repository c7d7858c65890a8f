#include "app/tray/status_item.h"

#include <algorithm>
#include <ranges>
#include <utility>

#include <fmt/format.h>

#include "app/tray/node_section.h"

namespace velmoran::app::tray {

namespace {

std::vector<MenuItemView> views_of(const std::vector<Entry>& entries) {
  std::vector<MenuItemView> out;
  for (const auto& e : entries) {
    MenuItemView v;
    if (std::holds_alternative<Separator>(e.value)) {
      v.kind = MenuItemView::Kind::Separator;
    } else if (const auto* sub = std::get_if<Submenu>(&e.value)) {
      v.kind = MenuItemView::Kind::Submenu;
      v.label = sub->title;
      v.items = views_of(sub->entries);
    } else {
      const auto& a = std::get<Action>(e.value);
      v.id = a.id;
      v.label = a.title;
      v.tooltip = a.title;
      v.enabled = a.enabled;
      v.checked = a.checked;
    }
    out.push_back(std::move(v));
  }
  return out;
}

bool is_node_submenu(const MenuItemView& item) {
  return item.kind == MenuItemView::Kind::Submenu && !item.items.empty() && item.items.front().id == "tray-delay-test";
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string badge_tooltip(const TrayNodeRow& row, bool chinese) {
  if (row.sample)
    return chinese
               ? fmt::format("{}ms · {} 次请求\n{}", row.sample->delay_ms, row.sample->sample_count, row.sample->target)
               : fmt::format("{}ms · {} requests\n{}", row.sample->delay_ms, row.sample->sample_count,
                             row.sample->target);
  if (!row.failure) return {};
  const std::string& f = *row.failure;
  if (f == "skipped") return chinese ? "本次测速已跳过" : "Latency test skipped";
  if (f == "timeout") return chinese ? "节点测速超时" : "Node delay test timed out";
  if (f == "cancelled") return chinese ? "测速已取消" : "Latency test cancelled";
  if (f == "controller") return chinese ? "控制器请求失败" : "Controller request failed";
  return chinese ? "测速失败" : "Latency test failed";
}

}  // namespace

MenuItemView node_row_view(const TrayNodeRow& row) {
  const bool chinese = row.current_label == "当前";
  const std::string label = node_label_display(row.label);
  // The widths the drawn row gives its name and caption, in points at the same per-column widths.
  double name_width = 170;
  if (row.current_node) name_width = std::clamp(5.8 * static_cast<double>(display_width(row.label)) + 4, 66.0, 88.0);
  std::string text = truncate_to_width(name_width, 7.1, label);
  if (row.current_node) {
    const std::string current = node_label_display(*row.current_node);
    const double room = std::max(0.0, 208 - (name_width + 26 + 4) - 5);
    if (room >= 28) text += fmt::format(" · {}", truncate_to_width(room, 5.2, current));
  }
  text += "  ";
  text += row.pending ? (chinese ? "测速中…" : "Testing…") : row.badge;
  MenuItemView v;
  v.id = "node-" + row.name;
  v.label = std::move(text);
  v.tooltip = row.pending ? "" : badge_tooltip(row, chinese);
  v.enabled = true;
  v.checked = row.selected;
  return v;
}

StatusMenuDelegate::StatusMenuDelegate(platform::StatusItem& item, EventCallback events, Post post)
    : item_(item), events_(std::move(events)), post_(std::move(post)) {
  item_.set_events({[this](const ItemPath& p) { menu_will_open(p); }, [this](const ItemPath& p) { menu_did_close(p); },
                    [this](const ItemPath& p) { activate(p); }});
}

StatusMenuDelegate::~StatusMenuDelegate() { item_.set_events({}); }

void StatusMenuDelegate::apply(Command command) {
  if (auto* m = std::get_if<MenuCommand>(&command)) {
    rebuild(std::move(m->entries), std::move(m->nodes));
  } else if (auto* n = std::get_if<NodesCommand>(&command)) {
    nodes_ = std::move(n->nodes);
    // A menu held back while open shows these rows when it comes.
    if (deferred_) deferred_->second = *nodes_;
    if (!menu_ || !update_node_rows(nodes_->title, nodes_->rows, nodes_->testing)) events_(RefreshMenu{});
  } else if (auto* c = std::get_if<NodeChangesCommand>(&command)) {
    // Changes apply to the rows they were made against: any other rows ask for a whole menu.
    const bool fits = nodes_ && nodes_->rows.size() == c->count && c->at.size() == c->rows.size() &&
                      std::ranges::all_of(std::views::iota(std::size_t{0}, c->at.size()), [&](std::size_t i) {
                        return c->at[i] < c->count && nodes_->rows[c->at[i]].name == c->rows[i].name;
                      });
    if (!fits) {
      events_(RefreshMenu{});
      return;
    }
    nodes_->title = std::move(c->title);
    nodes_->testing = c->testing;
    for (std::size_t i = 0; i < c->at.size(); ++i) nodes_->rows[c->at[i]] = std::move(c->rows[i]);
    if (deferred_) deferred_->second = *nodes_;
    if (!menu_ || !update_node_rows(nodes_->title, nodes_->rows, nodes_->testing, &c->at)) events_(RefreshMenu{});
  } else {
    auto& text = std::get<SpeedCommand>(command).text;
    if (text == speed_) return;
    item_.set_title(text);
    speed_ = std::move(text);
  }
}

void StatusMenuDelegate::rebuild(std::vector<Entry> entries, TrayMenuData nodes) {
  if (open_) {
    nodes_ = nodes;
    deferred_.emplace(std::move(entries), std::move(nodes));
    return;
  }
  deferred_.reset();
  nodes_ = nodes;
  menu_ = views_of(entries);
  (void)update_node_rows(nodes.title, nodes.rows, nodes.testing);
  item_.set_menu(*menu_);
}

bool StatusMenuDelegate::update_node_rows(const std::string& title, const std::vector<TrayNodeRow>& rows, bool testing,
                                          const std::vector<std::uint64_t>* only) {
  if (!menu_) return rows.empty();
  auto section = std::find_if(menu_->begin(), menu_->end(), is_node_submenu);
  if (section == menu_->end()) return rows.empty();
  auto& items = section->items;
  if (items.size() != rows.size() + 2) return false;
  constexpr std::string_view kNodePrefix = "node-";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string& id = items[i + 2].id;
    if (items[i + 2].kind != MenuItemView::Kind::Action || !id.starts_with(kNodePrefix) ||
        std::string_view(id).substr(kNodePrefix.size()) != rows[i].name)
      return false;
  }

  const std::size_t at = static_cast<std::size_t>(section - menu_->begin());
  std::vector<std::pair<ItemPath, MenuItemView>> changes;
  // An item is compared and handed on without its submenu's items: the section's header would
  // otherwise count as changed, and be copied with every row, at each update.
  auto change = [&changes](ItemPath path, MenuItemView& slot, MenuItemView next) {
    next.kind = slot.kind;
    next.items.clear();
    std::vector<MenuItemView> items = std::exchange(slot.items, {});
    if (!(next == slot)) {
      changes.emplace_back(std::move(path), next);
      slot = std::move(next);
    }
    slot.items = std::move(items);
  };
  MenuItemView header;
  {
    // The header alone, not the rows under it.
    std::vector<MenuItemView> rows_under = std::exchange(section->items, {});
    header = *section;
    section->items = std::move(rows_under);
  }
  header.label = node_label_display(title);
  change({at}, *section, std::move(header));

  const std::string& old_title = items[0].label;
  const bool chinese = starts_with(old_title, "延迟") || starts_with(old_title, "取消");
  MenuItemView test = items[0];
  test.label = testing ? (chinese ? "取消测速" : "Cancel latency test") : (chinese ? "延迟测速" : "Test latency");
  test.tooltip = test.label;
  test.enabled = true;
  change({at, 0}, items[0], std::move(test));
  if (only) {
    for (const auto i : *only)
      if (i < rows.size()) change({at, i + 2}, items[i + 2], node_row_view(rows[i]));
  } else {
    for (std::size_t i = 0; i < rows.size(); ++i) change({at, i + 2}, items[i + 2], node_row_view(rows[i]));
  }
  for (const auto& [path, view] : changes) item_.update_item(path, view);
  return true;
}

void StatusMenuDelegate::menu_will_open(const ItemPath& menu) {
  if (menu.empty()) {
    open_ = true;
    return;
  }
  if (!menu_) return;
  const std::vector<MenuItemView>* level = &*menu_;
  const MenuItemView* item = nullptr;
  for (std::size_t i : menu) {
    if (i >= level->size()) return;
    item = &(*level)[i];
    level = &item->items;
  }
  if (item && is_node_submenu(*item)) events_(RefreshNodes{});
}

void StatusMenuDelegate::menu_did_close(const ItemPath& menu) {
  if (!menu.empty()) return;
  open_ = false;
  // After the close has finished: the newest menu that arrived while it was open.
  post_([this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired() || !deferred_ || open_) return;
    auto [entries, nodes] = std::move(*deferred_);
    deferred_.reset();
    rebuild(std::move(entries), std::move(nodes));
  });
}

void StatusMenuDelegate::activate(const ItemPath& path) {
  if (!menu_ || path.empty()) return;
  const std::vector<MenuItemView>* level = &*menu_;
  const MenuItemView* item = nullptr;
  for (std::size_t i : path) {
    if (!level || i >= level->size()) return;
    item = &(*level)[i];
    level = &item->items;
  }
  if (!item || item->kind != MenuItemView::Kind::Action || !item->enabled) return;
  events_(ActionEvent{item->id});
}

std::optional<ItemPath> StatusMenuDelegate::find(const std::string& id) const {
  if (!menu_) return std::nullopt;
  std::function<std::optional<ItemPath>(const std::vector<MenuItemView>&, ItemPath)> walk =
      [&](const std::vector<MenuItemView>& level, ItemPath prefix) -> std::optional<ItemPath> {
    for (std::size_t i = 0; i < level.size(); ++i) {
      ItemPath p = prefix;
      p.push_back(i);
      if (level[i].kind == MenuItemView::Kind::Action && level[i].id == id) return p;
      if (auto found = walk(level[i].items, p)) return found;
    }
    return std::nullopt;
  };
  return walk(*menu_, {});
}

}  // namespace velmoran::app::tray
