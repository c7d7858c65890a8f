/*
 * Turns tray commands into the status item's menu and the user's clicks into events, working in
 * slices so that a large node group does not hold up the thread. A whole menu is built as
 * pending_, its node rows are drawn up to kRowsPerSlice per posted step, and then it replaces
 * menu_ and goes to the item. Later node data lands in nodes_, and only rows marked dirty are sent
 * as single-item updates. The from-nodes flags record whether the drawn rows came from nodes_,
 * which decides between a partial and a full redraw. A menu arriving while another is open waits
 * for the close.
 */
#include "app/tray/status_item.h"

#include <algorithm>
#include <ranges>
#include <utility>

#include <fmt/format.h>

#include "app/tray/node_section.h"

namespace velmoran::app::tray {

namespace {

// Declared early because views_of and view_of call each other for nested submenus.
MenuItemView view_of(const Entry& e);

// Gives one view per entry in the same order, so an index into the entries is also a valid index
// into the views and in an ItemPath.
std::vector<MenuItemView> views_of(const std::vector<Entry>& entries) {
  std::vector<MenuItemView> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(view_of(e));
  return out;
}

MenuItemView view_of(const Entry& e) {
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
  return v;
}

// Follows one index per level: {2, 0} is the first item inside the third. Answers null for an
// empty path or an index past its level. The pointer goes into `menu` and lasts only until that
// menu changes.
const MenuItemView* item_at(const std::vector<MenuItemView>& menu, const ItemPath& path) {
  const std::vector<MenuItemView>* level = &menu;
  const MenuItemView* item = nullptr;
  for (std::size_t i : path) {
    if (i >= level->size()) return nullptr;
    item = &(*level)[i];
    level = &item->items;
  }
  return item;
}

// The node section starts with the latency-test item, then a separator, then a row per node.
constexpr std::size_t kSectionHead = 2;
// node_row_view writes the same prefix as its own literal. The two must stay equal, or names_row
// would match no drawn row and node updates would no longer fit the menu.
constexpr std::string_view kNodePrefix = "node-";

// The section is recognised by the id of its first entry, because its title changes with the node
// data. is_node_submenu applies the same test to views.
bool is_node_section(const Entry& e) {
  const auto* sub = std::get_if<Submenu>(&e.value);
  if (!sub || sub->entries.empty()) return false;
  const auto* first = std::get_if<Action>(&sub->entries.front().value);
  return first && first->id == "tray-delay-test";
}

// Whether an item id is the one of this node's row.
bool names_row(std::string_view id, const TrayNodeRow& row) {
  return id.starts_with(kNodePrefix) && id.substr(kNodePrefix.size()) == row.name;
}

bool is_node_submenu(const MenuItemView& item) {
  return item.kind == MenuItemView::Kind::Submenu && !item.items.empty() && item.items.front().id == "tray-delay-test";
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A sample wins over a failure, and a row with neither has no tooltip. A failure code outside the
// four known ones gets the general text.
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
  // The row carries no language flag, so the language is read off its already translated caption.
  const bool chinese = row.current_label == "当前";
  const std::string label = node_label_display(row.label);
  // The widths the drawn row gives its name and caption, in points at the same per-column widths.
  double name_width = 170;
  // The clamp holds short and long names in a band: 10 columns give 62, raised to 66, and 15
  // columns give 91, cut to 88.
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
  // Made from the name, not the shortened label: section_holds and activate identify rows by this
  // id.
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
                    [this](const ItemPath& p, const std::string& id) { activate(p, id); }});
}

// The callbacks hold `this`, so they are taken off the item before the delegate goes. The item
// must therefore still exist here.
StatusMenuDelegate::~StatusMenuDelegate() { item_.set_events({}); }

void StatusMenuDelegate::apply(Command command) {
  if (auto* m = std::get_if<MenuCommand>(&command)) {
    rebuild(std::move(m->entries), std::move(m->nodes));
  } else if (auto* n = std::get_if<NodesCommand>(&command)) {
    // The same nodes in the same order are updated in place. take_rows copies what differs, so the
    // command's own rows are then spent and are freed in slices.
    if (has_menu() && section_holds(n->nodes.rows)) {
      take_rows(n->nodes.title, n->nodes.rows, n->nodes.testing);
      retire(std::move(n->nodes.rows));
      return;
    }
    // Rows of other nodes: what node changes apply to from now on, drawn by the whole menu asked for.
    retire_nodes();
    // Stored even though the menu does not match, so that later NodeChanges have the right base
    // while the whole menu is on its way.
    nodes_ = std::move(n->nodes);
    forget_drawn_rows();
    events_(RefreshMenu{});
  } else if (auto* c = std::get_if<NodeChangesCommand>(&command)) {
    // Changes apply to the rows they were made against: any other rows ask for a whole menu.
    const bool fits = nodes_ && nodes_->rows.size() == c->count && c->at.size() == c->rows.size() &&
                      std::ranges::all_of(std::views::iota(std::size_t{0}, c->at.size()), [&](std::size_t i) {
                        // The range test comes first, so the index is used only once it is known
                        // to be valid. The name must agree too, since a change is positional and
                        // could otherwise overwrite another node's row.
                        return c->at[i] < c->count && nodes_->rows[c->at[i]].name == c->rows[i].name;
                      });
    // Decided before anything is written: a command that does not fit leaves nodes_ untouched
    // instead of half changed.
    if (!fits) {
      events_(RefreshMenu{});
      return;
    }
    nodes_->title = std::move(c->title);
    nodes_->testing = c->testing;
    // Rows drawn from nodes_ are of its nodes: only the ones that changed are drawn again.
    const bool drawn = has_menu() && (pending_ ? pending_->from_nodes : shown_from_nodes_);
    for (std::size_t i = 0; i < c->at.size(); ++i) {
      auto& row = nodes_->rows[c->at[i]];
      // An equal row costs no redraw and no item update.
      if (row == c->rows[i]) continue;
      row = std::move(c->rows[i]);
      if (drawn) mark(c->at[i]);
    }
    if (drawn) {
      retitle();
      draw();
    } else if (!has_menu() || !section_holds(nodes_->rows)) {
      events_(RefreshMenu{});
    } else {
      redraw_all_rows();
    }
  } else {
    auto& text = std::get<SpeedCommand>(command).text;
    if (text == speed_) return;
    // Before the move below, which gives the text away.
    item_.set_title(text);
    speed_ = std::move(text);
  }
}

void StatusMenuDelegate::rebuild(std::vector<Entry> entries, TrayMenuData nodes) {
  retire_nodes();
  nodes_ = std::move(nodes);
  // nodes_ is already the new data at this point, while the open menu still shows the old rows.
  if (open_) {
    // The menu shown keeps its rows; the next node rows draw all of them again, from the new data.
    forget_drawn_rows();
    // Replaces a menu deferred earlier; only the newest is shown after the close.
    deferred_ = std::move(entries);
    return;
  }
  show(std::move(entries));
}

// Starts a new pending menu. Everything but the node rows is converted at once, and the rows are
// left to draw(). rebuild has stored nodes_ before this runs, also when the menu was deferred.
void StatusMenuDelegate::show(std::vector<Entry> entries) {
  deferred_.reset();
  PendingMenu p;
  p.frame.reserve(entries.size());
  for (auto& e : entries) {
    // Only the first node section is split off for slicing; a further one would be converted whole
    // like an ordinary submenu.
    if (p.section || !is_node_section(e)) {
      p.frame.push_back(view_of(e));
      continue;
    }
    // The section's head now, its rows a slice at a time.
    auto& sub = std::get<Submenu>(e.value);
    MenuItemView header;
    header.kind = MenuItemView::Kind::Submenu;
    header.label = sub.title;
    // A section may hold fewer entries than the usual head of two.
    const std::size_t head = std::min(kSectionHead, sub.entries.size());
    for (std::size_t i = 0; i < head; ++i) header.items.push_back(view_of(sub.entries[i]));
    p.section_entries = std::move(sub.entries);  // the rows follow the head
    p.head = head;
    // The index the header is about to get, so this must come before the push_back.
    p.section = p.frame.size();
    // A second copy of the section's items, filled in step with the frame's: one ends up in menu_,
    // the other goes to the status item.
    p.item_section = header.items;
    p.frame.push_back(std::move(header));
  }
  if (p.section) {
    // Room for every row at once: a vector that grows moves all it holds in one step.
    p.frame[*p.section].items.reserve(p.section_entries.size());
    p.item_section.reserve(p.section_entries.size());
  }
  dirty_.clear();
  dirty_count_ = 0;
  if (pending_) {
    // Overwriting pending_ would free all its drawn rows in one step, so they are set aside first.
    if (pending_->section) retire(std::move(pending_->frame[*pending_->section].items));
    retire(std::move(pending_->item_section));
  }
  pending_ = std::move(p);
  // section_holds looks at pending_, so this can only follow the assignment. It also accepts an
  // empty node list when there is no section, hence the second test. On a match the rows are drawn
  // from nodes_ rather than from the menu's entries.
  if (section_holds(nodes_->rows) && pending_->section) {
    pending_->from_nodes = true;
    retitle();
  }
  draw();
}

bool StatusMenuDelegate::update_node_rows(const std::string& title, const std::vector<TrayNodeRow>& rows,
                                          bool testing) {
  // With no menu, only an empty node list counts as applied. With a menu of other nodes the answer
  // is false, and nodes_ stays as it was.
  if (!has_menu() || !section_holds(rows)) return has_menu() ? false : rows.empty();
  take_rows(title, rows, testing);
  return true;
}

// Whether the newest menu, pending before shown, has exactly these nodes in this order. Only ids
// are compared, not badges or selection. Three rows need a section of five items: the test item,
// the separator and the rows.
bool StatusMenuDelegate::section_holds(const std::vector<TrayNodeRow>& rows) const {
  if (pending_) {
    const auto& p = *pending_;
    if (!p.section) return rows.empty();
    if (p.head != kSectionHead || p.section_entries.size() != rows.size() + kSectionHead) return false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto* a = std::get_if<Action>(&p.section_entries[i + kSectionHead].value);
      if (!a || !names_row(a->id, rows[i])) return false;
    }
    return true;
  }
  if (!menu_) return rows.empty();
  auto section = std::find_if(menu_->begin(), menu_->end(), is_node_submenu);
  if (section == menu_->end()) return rows.empty();
  const auto& items = section->items;
  if (items.size() != rows.size() + kSectionHead) return false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& item = items[i + kSectionHead];
    if (item.kind != MenuItemView::Kind::Action || !names_row(item.id, rows[i])) return false;
  }
  return true;
}

// Expects that section_holds has accepted the rows, so equal positions mean equal nodes.
void StatusMenuDelegate::take_rows(const std::string& title, const std::vector<TrayNodeRow>& rows, bool testing) {
  const bool drawn_from_nodes = pending_ ? pending_->from_nodes : shown_from_nodes_;
  const bool has_section =
      pending_ ? pending_->section.has_value() : menu_ && std::any_of(menu_->begin(), menu_->end(), is_node_submenu);
  if (!has_section) {
    retire_nodes();
    nodes_ = TrayMenuData{title, rows, testing};
    return;
  }
  // Row by row comparison makes sense only if what is drawn came from nodes_; otherwise an equal
  // row could still look different in the menu.
  if (nodes_ && drawn_from_nodes && nodes_->rows.size() == rows.size()) {
    nodes_->title = title;
    nodes_->testing = testing;
    if (&rows != &nodes_->rows)
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (!(nodes_->rows[i] == rows[i])) {
          nodes_->rows[i] = rows[i];
          mark(i);
        }
    retitle();
    draw();
  } else {
    // Rows drawn from elsewhere: all of them again.
    retire_nodes();
    nodes_ = TrayMenuData{title, rows, testing};
    redraw_all_rows();
  }
}

// A pending menu is cut back to its head, so that draw() starts its rows over. A shown menu keeps
// its rows and has each one marked, to be replaced one by one.
void StatusMenuDelegate::redraw_all_rows() {
  if (pending_) {
    pending_->from_nodes = true;
    pending_->frame[*pending_->section].items.resize(pending_->head);
    pending_->item_section.resize(pending_->head);
    dirty_.clear();
    dirty_count_ = 0;
  } else {
    shown_from_nodes_ = true;
    for (std::size_t i = 0; i < nodes_->rows.size(); ++i) mark(i);
  }
  retitle();
  draw();
}

// Breaks the tie between the drawn rows and nodes_. Pending rows already drawn from it are dropped
// and come from the menu's entries instead. Old marks must go too, or draw() would put the new
// data into rows of the old nodes.
void StatusMenuDelegate::forget_drawn_rows() {
  shown_from_nodes_ = false;
  if (pending_ && pending_->from_nodes) {
    pending_->from_nodes = false;
    pending_->frame[*pending_->section].items.resize(pending_->head);
    pending_->item_section.resize(pending_->head);
  }
  dirty_.clear();
  dirty_count_ = 0;
}

void StatusMenuDelegate::mark(std::size_t row) {
  // With 40 of 100 pending rows drawn, row 39 is marked but row 40 is not, as draw() will reach it
  // anyway.
  if (pending_) {
    // A row not drawn yet is drawn from the data as it is then.
    if (row >= pending_->frame[*pending_->section].items.size() - pending_->head) return;
  }
  const std::size_t count = nodes_ ? nodes_->rows.size() : 0;
  // Marks for a different number of rows are stale; this also covers the list having been cleared.
  if (dirty_.size() != count) {
    dirty_.assign(count, 0);
    dirty_count_ = 0;
    dirty_from_ = 0;
  }
  // A row marked twice counts once: dirty_count_ must equal the number of set flags, because the
  // search in draw() relies on it.
  if (row >= count || dirty_[row]) return;
  dirty_[row] = 1;
  ++dirty_count_;
  // No set flag may lie below dirty_from_, where the search begins.
  dirty_from_ = std::min(dirty_from_, row);
}

// The section's title and its latency-test item, from nodes_.
void StatusMenuDelegate::retitle() {
  auto next_test = [&](const MenuItemView& test) {
    // nodes_ has no language of its own, so it is read from the item's present label, whichever of
    // its two texts that is.
    const bool chinese = starts_with(test.label, "延迟") || starts_with(test.label, "取消");
    MenuItemView t = test;
    t.label =
        nodes_->testing ? (chinese ? "取消测速" : "Cancel latency test") : (chinese ? "延迟测速" : "Test latency");
    t.tooltip = t.label;
    t.enabled = true;
    return t;
  };
  if (pending_) {
    auto& header = pending_->frame[*pending_->section];
    header.label = node_label_display(nodes_->title);
    if (pending_->head > 0) {
      header.items[0] = next_test(header.items[0]);
      // Both copies of the pending section must stay alike, since each becomes one side's menu.
      pending_->item_section[0] = header.items[0];
    }
    return;
  }
  auto section = std::find_if(menu_->begin(), menu_->end(), is_node_submenu);
  const std::size_t at = static_cast<std::size_t>(section - menu_->begin());
  MenuItemView header;
  {
    // The header alone, not the rows under it.
    std::vector<MenuItemView> rows_under = std::exchange(section->items, {});
    header = *section;
    section->items = std::move(rows_under);
  }
  header.label = node_label_display(nodes_->title);
  change({at}, *section, std::move(header));
  change({at, 0}, section->items[0], next_test(section->items[0]));
}

// `path` must lead to `slot` in the menu the status item holds. An update is sent only if
// something besides the kind and the child items differs.
void StatusMenuDelegate::change(ItemPath path, MenuItemView& slot, MenuItemView next) {
  // An item is compared and handed on without its submenu's items: the section's header would
  // otherwise count as changed, and be copied with every row, at each update.
  next.kind = slot.kind;
  next.items.clear();
  std::vector<MenuItemView> items = std::exchange(slot.items, {});
  if (!(next == slot)) {
    // Sent before `next` is moved into the slot.
    item_.update_item(path, next);
    slot = std::move(next);
  }
  slot.items = std::move(items);
}

// Leaves nodes_ present but without rows; the callers assign new data right after.
void StatusMenuDelegate::retire_nodes() {
  if (nodes_) retire(std::move(nodes_->rows));
}

// Takes ownership and leaves the freeing to draw(). An empty list needs no slice.
void StatusMenuDelegate::retire(std::vector<MenuItemView> views) {
  if (views.empty()) return;
  spent_views_.push_back(std::move(views));
  schedule();
}

void StatusMenuDelegate::retire(std::vector<TrayNodeRow> rows) {
  if (rows.empty()) return;
  spent_rows_.push_back(std::move(rows));
  schedule();
}

// Frees up to `budget` items of what went out of use; answers the budget left.
std::size_t StatusMenuDelegate::free_spent(std::size_t budget) {
  auto free_from = [&budget](auto& spent) {
    while (budget > 0 && !spent.empty()) {
      // Erasing from the end moves no other element. With a budget of 10 and lists of 20 and then
      // 4, the 4 go first and 6 of the 20 follow, leaving 14.
      auto& last = spent.back();
      const std::size_t n = std::min(budget, last.size());
      last.erase(last.end() - static_cast<std::ptrdiff_t>(n), last.end());
      budget -= n;
      if (last.empty()) spent.pop_back();
    }
  };
  free_from(spent_views_);
  free_from(spent_rows_);
  return budget;
}

// One slice of work: missing pending rows first, then dirty rows, then freeing, all from one
// budget. It posts itself again while work remains.
void StatusMenuDelegate::draw() {
  std::size_t budget = kRowsPerSlice;
  auto next_dirty = [&]() -> std::optional<std::size_t> {
    // A count above zero guarantees a set flag at or after dirty_from_, so the search below needs
    // no end test.
    if (dirty_count_ == 0) return std::nullopt;
    while (!dirty_[dirty_from_]) ++dirty_from_;
    const std::size_t i = dirty_from_;
    dirty_[i] = 0;
    --dirty_count_;
    return i;
  };
  if (pending_) {
    auto& p = *pending_;
    if (p.section) {
      auto& rows = p.frame[*p.section].items;
      const std::size_t count = p.section_entries.size() - p.head;
      while (budget > 0 && rows.size() - p.head < count) {
        const std::size_t i = rows.size() - p.head;
        MenuItemView v = p.from_nodes ? node_row_view(nodes_->rows[i]) : view_of(p.section_entries[p.head + i]);
        p.item_section.push_back(v);
        rows.push_back(std::move(v));
        --budget;
      }
      // Reached with budget left only when all rows are drawn. These are rows whose data changed
      // after they were drawn.
      while (budget > 0) {
        const auto i = next_dirty();
        if (!i) break;
        rows[p.head + *i] = node_row_view(nodes_->rows[*i]);
        p.item_section[p.head + *i] = rows[p.head + *i];
        --budget;
      }
      // An unfinished menu is not handed over, and freeing waits too.
      if (rows.size() - p.head < count || dirty_count_ > 0) return schedule();
    }
    // Drawn while the menu opened: it waits for the close, as a menu that came then would.
    if (!open_) hand_over();
  } else if (menu_ && dirty_count_ > 0) {
    auto section = std::find_if(menu_->begin(), menu_->end(), is_node_submenu);
    const std::size_t at = static_cast<std::size_t>(section - menu_->begin());
    while (budget > 0) {
      const auto i = next_dirty();
      if (!i) break;
      change({at, *i + kSectionHead}, section->items[*i + kSectionHead], node_row_view(nodes_->rows[*i]));
      --budget;
    }
  }
  // What went out of use is freed with what is left of the slice (a big group's rows cost as much
  // to free as to draw).
  budget = free_spent(budget);
  // A finished pending menu waiting for the close is no reason to post: menu_did_close will call
  // draw().
  if ((!pending_ && dirty_count_ > 0) || !spent_views_.empty() || !spent_rows_.empty()) schedule();
}

void StatusMenuDelegate::schedule() {
  // At most one slice is queued, however many callers ask for one.
  if (slice_posted_) return;
  slice_posted_ = true;
  // The task may outlive the delegate. The weak pointer tells it so before it touches any member.
  post_([this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    // Cleared before draw(), which could not post the next slice otherwise.
    slice_posted_ = false;
    draw();
  });
}

// Makes the fully drawn pending menu the current one. The delegate keeps one copy to resolve paths
// and compare updates, and the item receives the other.
void StatusMenuDelegate::hand_over() {
  PendingMenu p = std::move(*pending_);
  pending_.reset();
  std::vector<MenuItemView> menu = std::move(p.frame);
  std::vector<MenuItemView> for_item;
  if (p.section) {
    // The frame is copied without the section's rows, which come drawn twice.
    std::vector<MenuItemView> rows = std::exchange(menu[*p.section].items, {});
    // Copied while the section is empty, so this step stays small however many rows there are.
    for_item = menu;
    menu[*p.section].items = std::move(rows);
    for_item[*p.section].items = std::move(p.item_section);
  } else {
    for_item = menu;
  }
  if (menu_) retire(std::move(*menu_));
  menu_ = std::move(menu);
  shown_from_nodes_ = p.from_nodes;
  dirty_.clear();
  dirty_count_ = 0;
  // Last, when menu_ and the marks already describe the menu being given.
  item_.set_menu(std::move(for_item));
}

// An empty path is the menu itself; a longer one is a submenu, and only opening the node submenu
// asks for fresh rows.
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
    // If the menu was opened again before this ran, nothing is replaced; its next close posts
    // another try.
    if (alive.expired() || open_) return;
    // A deferred menu is newer than the pending one, which show() then discards.
    if (deferred_) {
      std::vector<Entry> entries = std::move(*deferred_);
      deferred_.reset();
      show(std::move(entries));
    } else if (pending_) {
      draw();
    }
  });
}

// The path is tried first and accepted only if the id there agrees. An item that is gone, disabled
// or not an action produces no event.
void StatusMenuDelegate::activate(const ItemPath& path, const std::string& id) {
  if (!menu_ || path.empty()) return;
  const MenuItemView* item = item_at(*menu_, path);
  // The item shown then may since have moved in a newer menu: it is found by its id.
  if (!item || item->id != id) {
    const auto at = find(id);
    item = at ? item_at(*menu_, *at) : nullptr;
  }
  if (!item || item->kind != MenuItemView::Kind::Action || !item->enabled) return;
  events_(ActionEvent{item->id});
}

// Searches depth first and answers the path of the first action with this id, {1, 0} for the first
// child of the second item, or none.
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
