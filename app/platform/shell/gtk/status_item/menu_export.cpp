/*
 * Exports a tree of menu items on D-Bus as a com.canonical.dbusmenu object and reports back which
 * menus panels open and close and which actions they click. MenuExport is a thin front: its
 * setters queue closures that Server runs on a thread with a GLib main context of its own, so the
 * tree and the record of open menus need no lock. Each drained batch ends in one flush, which
 * turns the noted differences into change signals. Panel calls are handled on that same thread and
 * so see a batch applied whole. Events go the other way, to the main context that was the thread
 * default when the export was built.
 */
#include "app/platform/shell/gtk/status_item/menu_export.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

namespace velmoran::platform {

namespace {

constexpr const char* kInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description before method() sees them, so the format
// strings there rely on these argument types. Changing a signature here means changing the
// matching g_variant_get and reply.
constexpr const char* kInterfaceXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
  </interface>
</node>)xml";

}  // namespace

// The exported tree and what it says of its items (a namespace of its own, as the export's class
// holds them).
namespace dbusmenu {

using Kind = StatusMenuItem::Kind;

// What a panel reads of one item.
struct Props {
  Kind kind = Kind::Submenu;
  std::string label;  // as the panel reads it: an underscore is doubled (one alone marks an access key)
  // Stays true for separators and submenus, since props_of copies it for actions alone.
  bool enabled = true;
  // Empty means the item has no check mark at all; false is an unticked one, which the panel still
  // draws as checkable.
  std::optional<bool> checked;
  // A field added here takes part in the change test at once, but the panel hears of it only if
  // props_list and flush handle it too.
  bool operator==(const Props&) const = default;
};

// "save_as" becomes "save__as". Working byte by byte is fine for UTF-8, where the underscore's
// byte does not occur inside a longer sequence.
std::string panel_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '_') out.push_back('_');
    out.push_back(c);
  }
  return out;
}

// A separator returns before its label is read, so two separators compare equal whatever text
// their items carry.
Props props_of(const StatusMenuItem& item) {
  Props p;
  p.kind = item.kind;
  if (item.kind == Kind::Separator) return p;
  p.label = panel_label(item.label);
  if (item.kind == Kind::Action) {
    p.enabled = item.enabled;
    p.checked = item.checked;
  }
  return p;
}

// The properties as the protocol names them, defaults left out (as the protocol asks).
using Value = std::variant<std::string, bool, std::int32_t>;
// A disabled, ticked action yields label, enabled=false, toggle-type=checkmark and toggle-state=1;
// an enabled one without a tick yields its label alone. The root has no label to show, only the
// mark that it holds children.
std::vector<std::pair<const char*, Value>> props_list(const Props& p, bool root = false) {
  std::vector<std::pair<const char*, Value>> out;
  if (root) {
    out.emplace_back("children-display", std::string("submenu"));
    return out;
  }
  switch (p.kind) {
    case Kind::Separator: out.emplace_back("type", std::string("separator")); break;
    case Kind::Submenu:
      out.emplace_back("label", p.label);
      out.emplace_back("children-display", std::string("submenu"));
      break;
    case Kind::Action:
      out.emplace_back("label", p.label);
      if (!p.enabled) out.emplace_back("enabled", false);
      if (p.checked) {
        out.emplace_back("toggle-type", std::string("checkmark"));
        out.emplace_back("toggle-state", std::int32_t{*p.checked ? 1 : 0});
      }
      break;
  }
  return out;
}

// The result is a floating reference, which the container or reply it is put into takes over.
GVariant* value_variant(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return g_variant_new_string(s->c_str());
  if (const auto* b = std::get_if<bool>(&v)) return g_variant_new_boolean(*b);
  return g_variant_new_int32(std::get<std::int32_t>(v));
}

// The names a panel asked for; none: every property.
bool wanted(const std::vector<std::string>& names, const char* name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

GVariant* props_variant(const Props& p, bool root, const std::vector<std::string>& names) {
  std::vector<GVariant*> entries;
  for (const auto& [name, value] : props_list(p, root))
    if (wanted(names, name))
      entries.push_back(
          g_variant_new_dict_entry(g_variant_new_string(name), g_variant_new_variant(value_variant(value))));
  // The element type is spelled out because GLib cannot derive it from an empty list, as when the
  // names asked for match nothing.
  return g_variant_new_array(G_VARIANT_TYPE("{sv}"), entries.data(), entries.size());
}

// What matches an item to the one that showed it before: an action by its id, a submenu by the
// first action in it, a separator by its kind (separators match in their order).
std::string key_of(const StatusMenuItem& item) {
  // The prefixes keep the kinds apart: action "x" gives "ax", a submenu whose first action is "x"
  // gives "mx". A matched node therefore keeps its kind, which is why flush does not compare
  // kinds.
  switch (item.kind) {
    case Kind::Separator: return "-";
    case Kind::Action: return "a" + item.id;
    case Kind::Submenu: break;
  }
  // A stack of levels instead of recursion. Submenus are pushed in reverse so the first is looked
  // at next, but a level's own actions are tried before them: for a submenu holding [Sub[x], y]
  // the key is "my", not "mx".
  std::vector<const std::vector<StatusMenuItem>*> levels{&item.items};
  while (!levels.empty()) {
    const auto* level = levels.back();
    levels.pop_back();
    for (auto it = level->rbegin(); it != level->rend(); ++it)
      if (it->kind == Kind::Submenu) levels.push_back(&it->items);
    for (const auto& i : *level)
      if (i.kind == Kind::Action) return "m" + i.id;
  }
  // No action anywhere below: such submenus share one key and, like separators, match in their
  // order.
  return "m";
}

// Children are held by unique_ptr so that a node's address survives reordering; by_id_ and the
// children's parent pointers depend on that. Copying is barred because a node holds a counted
// reference in layout.
struct Node {
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() { forget_layout(); }

  // 0 is the root's; the others are numbered from next_id_.
  std::int32_t id = 0;
  Props props;
  std::string action;  // an action's id, reported when it is chosen
  // The key_of result that the next reconcile matches against.
  std::string key;
  // Null for the root alone, which is where path_of stops climbing.
  Node* parent = nullptr;
  // The position in parent->children, rewritten by each reconcile so that path_of can build a path
  // without searching.
  std::size_t index = 0;
  std::vector<std::unique_ptr<Node>> children;
  // Changed since the panel last heard of it: what it showed then.
  std::optional<Props> before;
  // An item without children as a child of a read layout with every property (serialised once,
  // until its properties change): a big level is read again often (a panel may read a submenu
  // each time it shows it) and mostly unchanged.
  GVariant* layout = nullptr;

  void forget_layout() {
    if (layout) g_variant_unref(layout);
    layout = nullptr;
  }
  // The way a node's properties change once it is in the tree, so that the cached layout goes with
  // them. Equal properties keep the cache. The action's id is not part of Props: the panel does
  // not see it, and a new one leaves the cached layout valid.
  void set_props(Props next) {
    if (next == props) return;
    forget_layout();
    props = std::move(next);
  }
};

}  // namespace dbusmenu

// The export's thread and everything it owns: the tree, the registration, the openings. Every
// member below the queue is touched on that thread only.
class MenuExport::Server {
  using Kind = dbusmenu::Kind;
  using Node = dbusmenu::Node;
  using Props = dbusmenu::Props;

 public:
  // Must be called on the thread whose default main context is to receive the events. The thread
  // starts in the body, when all members exist, and the constructor then waits until run() has set
  // up the object and the watch.
  Server(GDBusConnection* bus, std::string path, Clock& clock, std::weak_ptr<Events> events)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
        path_(std::move(path)),
        clock_(clock),
        events_(std::move(events)),
        owner_(g_main_context_ref_thread_default()),
        context_(g_main_context_new()) {
    root_.props.kind = Kind::Submenu;
    // Id 0 stands for the whole menu in the protocol. forget() is called on children only, so this
    // entry stays.
    by_id_[0] = &root_;
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    started_cv_.wait(lock, [this] { return started_; });
  }

  // The stop is queued like any other operation, so the ones posted earlier still run. The
  // contexts and the connection are released after the join because the thread uses them until its
  // loop returns.
  ~Server() {
    post([this] {
      stop();
      g_main_loop_quit(loop_);
    });
    thread_.join();
    g_main_context_unref(context_);
    g_main_context_unref(owner_);
    g_object_unref(bus_);
  }

  const std::string& path() const { return path_; }

  // Runs `op` on the thread after the ones posted before it; the panel hears their changes after
  // the last of the ones queued together.
  void post(std::function<void()> op) {
    {
      std::lock_guard lock(mu_);
      ops_.push_back(std::move(op));
      // A wake is already on its way and its drain will take this operation too. Three posts
      // before the thread gets to run make one wake, one drain and one flush.
      if (wake_posted_) return;
      wake_posted_ = true;
    }
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        +[](gpointer self) -> gboolean {
          static_cast<Server*>(self)->drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  // Consumes `items`: reconcile moves the action ids out of them.
  void set_menu(std::vector<StatusMenuItem>& items) { reconcile(root_, items, false); }

  // `path` is resolved in the tree as the operations queued before left it. A path that leads
  // nowhere, to the root or to a separator is ignored.
  void update_item(const StatusItemPath& path, const StatusMenuItem& item) {
    Node* node = at(path);
    if (!node || node == &root_ || node->props.kind == Kind::Separator) return;
    Props next = node->props;
    next.label = dbusmenu::panel_label(item.label);
    if (next.kind == Kind::Action) {
      next.enabled = item.enabled;
      // An update cannot add or take away a check mark, only set it; a checkable item given no
      // value becomes unticked. Adding one takes a new set_menu.
      if (next.checked) next.checked = item.checked.value_or(false);
      // Set before the comparison below, as a new id alone changes nothing the panel sees, yet the
      // next click must report it and the next set_menu must match by it.
      node->action = item.id;
      node->key = "a" + item.id;
    }
    if (next == node->props) return;
    // Has to come before set_props: it saves the properties the panel still shows.
    note_change(*node);
    node->set_props(std::move(next));
  }

 private:
  void run() {
    // GDBus delivers method calls and watch callbacks to the context that is the thread default at
    // registration. Without this line first they would run on another thread, beside the unlocked
    // tree.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Server::on_method, &Server::on_property, nullptr, {}};
    if (info)
      registration_ =
          g_dbus_connection_register_object(bus_, path_.c_str(), info->interfaces[0], &vtable, this, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the parsed node
    // can go.
    if (info) g_dbus_node_info_unref(info);
    // A watcher that leaves or comes back is a new session of the panels: nothing they had open is.
    watcher_ = g_bus_watch_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) { static_cast<Server*>(self)->end_all(); },
        +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<Server*>(self)->end_all(); }, this, nullptr);
    {
      // Set after the registration and the watch, so that the constructor returns with both in
      // place.
      std::lock_guard lock(mu_);
      started_ = true;
    }
    started_cv_.notify_all();
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
  }

  // Runs on the export's thread as the last queued operation. Openings still on record get no
  // closed event here; ~MenuExport has dropped the receivers by then.
  void stop() {
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    registration_ = 0;
    g_bus_unwatch_name(watcher_);
    for (const auto& [sender, subscription] : sender_watches_) g_dbus_connection_signal_unsubscribe(bus_, subscription);
    sender_watches_.clear();
    if (timer_) {
      // Destroying detaches the source from the context; the unref then gives back the reference
      // held since its creation.
      g_source_destroy(timer_);
      g_source_unref(timer_);
      timer_ = nullptr;
    }
  }

  void drain() {
    std::vector<std::function<void()>> ops;
    {
      std::lock_guard lock(mu_);
      // Taking the list and clearing the flag under one lock means a concurrent post either lands
      // in this batch or sends a new wake. The operations then run unlocked, so callers of post()
      // do not wait for them.
      ops.swap(ops_);
      wake_posted_ = false;
    }
    for (auto& op : ops) op();
    flush();
  }

  // ------------------------------------------------------------------ the tree

  Node* find(std::int32_t id) {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }

  // An empty path is the root. An index past the end gives null, and so does a step below an
  // action or separator, which have no children.
  Node* at(const StatusItemPath& path) {
    Node* node = &root_;
    for (std::size_t i : path) {
      if (i >= node->children.size()) return nullptr;
      node = node->children[i].get();
    }
    return node;
  }

  // Climbs to the root and reverses: the third entry of the first item's submenu collects 2, then
  // 0, and gives {0, 2}. The root gives an empty path.
  static StatusItemPath path_of(const Node* node) {
    StatusItemPath path;
    for (; node->parent; node = node->parent) path.push_back(node->index);
    std::reverse(path.begin(), path.end());
    return path;
  }

  // Makes `items` the children of `parent`: each takes the id of the child it matches (the first
  // unmatched one of its key), the others are new and the unmatched children go. A level whose ids
  // changed is announced, unless its parent is new itself; so are the changed items of a level
  // whose ids stayed, as a level that changed is read again whole.
  void reconcile(Node& parent, std::vector<StatusMenuItem>& items, bool parent_is_new) {
    std::vector<std::unique_ptr<Node>> old = std::move(parent.children);
    parent.children.clear();
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // The old children by key, each key's first child first and the next after it.
    std::unordered_map<std::string_view, std::size_t> first;
    // The map's keys are views into the old nodes' key strings, so it must not be searched once
    // the second loop below starts to overwrite those.
    first.reserve(old.size());
    std::vector<std::size_t> next_same(old.size(), kNone);
    // Going backwards makes the lowest index the head of each chain. With old keys "-", "ax", "-"
    // the head for "-" ends at 0 and next_same[0] is 2, so two new separators take nodes 0 and 2
    // in that order.
    for (std::size_t i = old.size(); i-- > 0;) {
      auto [it, inserted] = first.try_emplace(old[i]->key, i);
      if (!inserted) {
        next_same[i] = it->second;
        it->second = i;
      }
    }
    std::vector<std::string> keys(items.size());
    std::vector<std::size_t> match(items.size(), kNone);
    // The size catches what the index test below misses: dropping the last of three items leaves
    // matches 0 and 1 in place, yet the level has changed.
    bool changed = items.size() != old.size();
    for (std::size_t j = 0; j < items.size(); ++j) {
      keys[j] = dbusmenu::key_of(items[j]);
      if (auto it = first.find(keys[j]); it != first.end() && it->second != kNone) {
        match[j] = it->second;
        // Each old node is handed out once. When the chain is used up the head becomes kNone and a
        // further item with this key is new.
        it->second = next_same[it->second];
      }
      // True for a new item as well as a moved one: old a1, a2 against new a2, a1 matches 1 and 0.
      if (match[j] != j) changed = true;
    }
    if (changed && !parent_is_new) changed_levels_.push_back(parent.id);

    parent.children.reserve(items.size());
    for (std::size_t j = 0; j < items.size(); ++j) {
      std::unique_ptr<Node> node;
      const bool kept = match[j] != kNone;
      if (kept) {
        // Leaves a null in `old`, by which the last loop tells the kept nodes from the gone.
        node = std::move(old[match[j]]);
      } else {
        node = std::make_unique<Node>();
        // Ids count up instead of being taken over from removed items, so a late panel event for a
        // removed item is answered as unknown and does not hit a newer one.
        node->id = next_id_++;
        by_id_[node->id] = node.get();
      }
      Props next = dbusmenu::props_of(items[j]);
      if (kept && !changed && !(next == node->props)) note_change(*node);
      node->set_props(std::move(next));
      // The id may be moved out only now: key_of read it in the first loop, and for a submenu it
      // read the ids nested inside, which the recursion below moves out in turn.
      node->action = items[j].kind == Kind::Action ? std::move(items[j].id) : std::string();
      node->key = std::move(keys[j]);
      node->parent = &parent;
      node->index = j;
      // A new submenu passes true, as its children reach the panel with the level that announces
      // the submenu itself. A kept one compares its own level, even where this one changed.
      if (items[j].kind == Kind::Submenu) reconcile(*node, items[j].items, !kept);
      parent.children.push_back(std::move(node));
    }
    // The gone nodes are destroyed when `old` leaves scope, so their ids and those of their
    // descendants must leave by_id_ before that.
    for (auto& gone : old)
      if (gone) forget(*gone);
  }

  void forget(const Node& node) {
    by_id_.erase(node.id);
    for (const auto& child : node.children) forget(*child);
  }

  void note_change(Node& node) {
    // The first change of a batch is the one that counts. A label going from A to B to C keeps A
    // as the old state, and the panel is told C once.
    if (node.before) return;
    node.before = node.props;
    changed_.push_back(node.id);
  }

  // What changed since the last flush, as the panel hears it.
  void flush() {
    if (!changed_levels_.empty()) {
      // One step per batch, however many levels changed, and taken before the signals so that a
      // GetLayout they provoke answers with the same number.
      ++revision_;
      std::sort(changed_levels_.begin(), changed_levels_.end());
      changed_levels_.erase(std::unique(changed_levels_.begin(), changed_levels_.end()), changed_levels_.end());
      // A changed top level has the whole layout read again.
      if (changed_levels_.front() == 0) changed_levels_.resize(1);
      // A level may have been removed by a later operation of the same batch; its id is then no
      // longer found and is skipped.
      for (std::int32_t id : changed_levels_)
        if (find(id))
          g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kInterface, "LayoutUpdated",
                                        g_variant_new("(ui)", revision_, id), nullptr);
      changed_levels_.clear();
    }
    if (changed_.empty()) return;
    // The properties that differ from what the panel heard last: updated, or gone to their default.
    std::vector<GVariant*> updated, removed, entries, gone;
    auto entry = [&](const char* name, GVariant* value) {
      entries.push_back(g_variant_new_dict_entry(g_variant_new_string(name), g_variant_new_variant(value)));
    };
    for (std::int32_t id : std::exchange(changed_, {})) {
      Node* node = find(id);
      // An item removed since it was noted needs no message, as the level it left is announced.
      if (!node || !node->before) continue;
      const Props was = std::move(*node->before);
      node->before.reset();
      const Props& now = node->props;
      entries.clear();
      gone.clear();
      if (now.label != was.label) entry("label", g_variant_new_string(now.label.c_str()));
      // Enabled is the protocol's default, so turning it back on is sent as a removed property, in
      // line with props_list leaving it out.
      if (now.enabled != was.enabled) {
        if (now.enabled)
          gone.push_back(g_variant_new_string("enabled"));
        else
          entry("enabled", g_variant_new_boolean(FALSE));
      }
      if (now.checked != was.checked) {
        if (now.checked) {
          // The type is sent only when the item had no check mark before. From unticked to ticked
          // goes toggle-state=1 alone; from none to unticked go both, with state 0.
          if (!was.checked) entry("toggle-type", g_variant_new_string("checkmark"));
          entry("toggle-state", g_variant_new_int32(*now.checked ? 1 : 0));
        } else {
          gone.push_back(g_variant_new_string("toggle-type"));
          gone.push_back(g_variant_new_string("toggle-state"));
        }
      }
      // An item can be in both lists: one relabelled and enabled in the same batch has its label
      // updated and "enabled" removed.
      if (!entries.empty()) {
        GVariant* parts[2] = {g_variant_new_int32(id),
                              g_variant_new_array(G_VARIANT_TYPE("{sv}"), entries.data(), entries.size())};
        updated.push_back(g_variant_new_tuple(parts, 2));
      }
      if (!gone.empty()) {
        GVariant* parts[2] = {g_variant_new_int32(id),
                              g_variant_new_array(G_VARIANT_TYPE_STRING, gone.data(), gone.size())};
        removed.push_back(g_variant_new_tuple(parts, 2));
      }
    }
    // Changes that cancelled each other out, such as a label set to B and back to A, send nothing.
    if (updated.empty() && removed.empty()) return;
    GVariant* body[2] = {g_variant_new_array(G_VARIANT_TYPE("(ia{sv})"), updated.data(), updated.size()),
                         g_variant_new_array(G_VARIANT_TYPE("(ias)"), removed.data(), removed.size())};
    g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kInterface, "ItemsPropertiesUpdated",
                                  g_variant_new_tuple(body, 2), nullptr);
  }

  // `depth` counts the levels of children to include: 0 gives the node alone, 1 its children
  // without theirs, and a negative number everything below.
  GVariant* layout_of(Node& node, int depth, const std::vector<std::string>& names) {
    std::vector<GVariant*> children;
    if (depth != 0) {
      children.reserve(node.children.size());
      for (const auto& child : node.children) {
        const bool leaf = child->props.kind != Kind::Submenu;
        // The stored form carries every property, so it serves only a request that names none; a
        // filtered one is built afresh.
        if (leaf && names.empty()) {
          if (!child->layout) {
            child->layout = g_variant_ref_sink(g_variant_new_variant(layout_of(*child, 0, names)));
            (void)g_variant_get_data(child->layout);  // serialised now, copied as it is from then on
          }
          children.push_back(g_variant_ref(child->layout));
        } else {
          // A negative depth is passed on as it is, so it stays unlimited all the way down.
          children.push_back(g_variant_new_variant(layout_of(*child, depth < 0 ? depth : depth - 1, names)));
        }
      }
    }
    GVariant* parts[3] = {g_variant_new_int32(node.id), dbusmenu::props_variant(node.props, &node == &root_, names),
                          g_variant_new_array(G_VARIANT_TYPE_VARIANT, children.data(), children.size())};
    return g_variant_new_tuple(parts, 3);
  }

  // ------------------------------------------------------------------ openings

  struct Opening {
    // Taken at the opening, so that the closing can still be reported after the item has moved or
    // gone.
    StatusItemPath path;
    // By the injected clock's monotonic time; set again when an announced opening is shown.
    Clock::Duration since{};
    bool shown = false;  // "opened" came, not only AboutToShow
  };
  using OpeningKey = std::pair<std::string, std::int32_t>;  // the panel's bus name, the menu's id

  // Records that `sender` has menu `id` open. `shown` is false for AboutToShow, which merely
  // announces, and true for the "opened" event. Actions, separators and unknown ids are ignored.
  void begin(const std::string& sender, std::int32_t id, bool shown) {
    Node* node = find(id);
    if (!node || (node != &root_ && node->props.kind != Kind::Submenu)) return;
    const OpeningKey key{sender, id};
    if (auto it = openings_.find(key); it != openings_.end()) {
      if (it->second.shown) return;  // said again while shown
      if (shown) {                   // the "opened" of the announced opening
        it->second.shown = true;
        // The limit for a shown menu runs from here, not from the announcement.
        it->second.since = clock_.monotonic();
        return;
      }
      end(it);  // announced again: the earlier announcement was a showing of its own
    }
    openings_.emplace(key, Opening{path_of(node), clock_.monotonic(), shown});
    // One subscription per panel, however many menus it has open. It lets a panel that leaves the
    // bus without sending "closed" still have its openings ended.
    if (!sender_watches_.contains(sender))
      sender_watches_[sender] = g_dbus_connection_signal_subscribe(
          bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
          sender.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
              gpointer self) {
            const gchar* name = nullptr;
            const gchar* owner = nullptr;
            g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &owner);
            // An empty new owner means the name has left the bus.
            if (owner && owner[0] == '\0') static_cast<Server*>(self)->end_sender(name);
          },
          this, nullptr);
    // Several panels can show the same menu. With two of them the count goes 1, 2, 1, 0: opened is
    // reported at the first 1 and closed at the 0.
    if (++open_count_[id] == 1) emit_open(path_of(node), true);
    // A single timer serves all openings. It ticks every 250 ms on this thread's context, while
    // the limits themselves are measured on clock_.
    if (!timer_) {
      timer_ = g_timeout_source_new(250);
      g_source_set_callback(
          timer_,
          +[](gpointer self) -> gboolean {
            return static_cast<Server*>(self)->check_limits() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
          },
          this, nullptr);
      g_source_attach(timer_, context_);
    }
  }

  void end(std::map<OpeningKey, Opening>::iterator it) {
    // Copies, because the erase below destroys the record they come from.
    const auto [sender, id] = it->first;
    const StatusItemPath path = it->second.path;
    openings_.erase(it);
    if (auto count = open_count_.find(id); count != open_count_.end() && --count->second == 0) {
      open_count_.erase(count);
      emit_open(path, false);
    }
    // The panel's bus watch goes with its last opening, and begin() makes a new one when needed.
    const bool more =
        std::any_of(openings_.begin(), openings_.end(), [&](const auto& o) { return o.first.first == sender; });
    if (auto watch = sender_watches_.find(sender); !more && watch != sender_watches_.end()) {
      g_dbus_connection_signal_unsubscribe(bus_, watch->second);
      sender_watches_.erase(watch);
    }
  }

  // A "closed" with no opening on record, as after its limit ran out, is ignored.
  void end_opening(const std::string& sender, std::int32_t id) {
    if (auto it = openings_.find({sender, id}); it != openings_.end()) end(it);
  }

  void end_sender(const std::string& sender) {
    for (auto it = openings_.begin(); it != openings_.end();) {
      // Fetched first, as end() erases the entry at `it`; the other map iterators stay valid.
      auto next = std::next(it);
      if (it->first.first == sender) end(it);
      it = next;
    }
  }

  void end_all() {
    while (!openings_.empty()) end(openings_.begin());
  }

  // Ends the openings past their limit; false (the timer goes) when none is left.
  bool check_limits() {
    const auto now = clock_.monotonic();
    for (auto it = openings_.begin(); it != openings_.end();) {
      auto next = std::next(it);
      // A menu that was only announced may not have appeared at all, so it has a limit separate
      // from that of a shown one.
      const Clock::Duration limit = it->second.shown ? Clock::Duration(kShownLimit) : Clock::Duration(kAnnouncedLimit);
      if (now - it->second.since >= limit) end(it);
      it = next;
    }
    if (!openings_.empty()) return true;
    // Gives up only this class's reference; returning false makes the context remove the source.
    // Clearing timer_ lets the next opening start a new one.
    g_source_unref(timer_);
    timer_ = nullptr;
    return false;
  }

  void emit_open(StatusItemPath path, bool open) {
    to_owner([path = std::move(path), open](const Events& e) {
      if (open && e.opened) e.opened(path);
      if (!open && e.closed) e.closed(path);
    });
  }

  // Runs `fn` with the events on the owner's main context, unless the export has gone by then.
  void to_owner(std::function<void(const Events&)> fn) {
    struct Job {
      std::weak_ptr<Events> events;
      std::function<void(const Events&)> fn;
    };
    // This thread's default context is not the owner's, so the job is queued there and not run
    // here. The destroy function frees the job even if the owner's context goes away without
    // running it.
    g_main_context_invoke_full(
        owner_, G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          auto* job = static_cast<Job*>(p);
          // MenuExport holds the owning pointer to the events. Once its destructor has dropped it,
          // the lock fails and a job still queued does nothing.
          if (auto events = job->events.lock()) job->fn(*events);
          return G_SOURCE_REMOVE;
        },
        new Job{events_, std::move(fn)}, +[](gpointer p) { delete static_cast<Job*>(p); });
  }

  // ------------------------------------------------------------------ the protocol

  // Handles one event; false when the item is unknown.
  bool event(const std::string& sender, std::int32_t id, std::string_view name) {
    Node* node = find(id);
    if (!node) return false;
    if (name == "clicked") {
      // A click on a submenu, separator or disabled action is dropped but still counts as handled,
      // as the item exists. Path and action id are copied now, since the tree may change before
      // the owner's thread gets to the job.
      if (node->props.kind == Kind::Action && node->props.enabled)
        to_owner([path = path_of(node), action = node->action](const Events& e) {
          if (e.activated) e.activated(path, action);
        });
    } else if (name == "opened") {
      begin(sender, id, true);
    } else if (name == "closed") {
      end_opening(sender, id);
    }
    // Event names not handled above are accepted without effect.
    return true;
  }

  // Each branch has to answer the invocation exactly once, with a value or an error, or the panel
  // would wait for its reply.
  void method(const gchar* sender, const std::string& name, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const std::string from = sender ? sender : "";
    auto unknown = [&](std::int32_t id) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unknown menu item %d",
                                            id);
    };
    auto names_of = [](GVariant* strv) {
      std::vector<std::string> names;
      GVariantIter iter;
      g_variant_iter_init(&iter, strv);
      const gchar* n = nullptr;
      while (g_variant_iter_next(&iter, "&s", &n)) names.emplace_back(n);
      return names;
    };
    if (name == "GetLayout") {
      std::int32_t parent = 0, depth = 0;
      GVariant* props = nullptr;
      g_variant_get(parameters, "(ii@as)", &parent, &depth, &props);
      const auto names = names_of(props);
      g_variant_unref(props);
      Node* node = find(parent);
      if (!node) return unknown(parent);
      // Number and layout belong together: operations and their flush run in one go on this
      // thread, so no call comes between them.
      GVariant* reply[2] = {g_variant_new_uint32(revision_), layout_of(*node, depth, names)};
      g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(reply, 2));
    } else if (name == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* props = nullptr;
      g_variant_get(parameters, "(@ai@as)", &ids, &props);
      const auto names = names_of(props);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      auto add = [&](const Node& node) {
        g_variant_builder_add(&out, "(i@a{sv})", node.id, dbusmenu::props_variant(node.props, &node == &root_, names));
      };
      // A stack walk in menu order: children are pushed in reverse so that the first comes off
      // first.
      if (g_variant_n_children(ids) == 0) {
        // No ids: every item.
        std::vector<const Node*> todo{&root_};
        while (!todo.empty()) {
          const Node* n = todo.back();
          todo.pop_back();
          add(*n);
          for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) todo.push_back(it->get());
        }
      } else {
        GVariantIter iter;
        g_variant_iter_init(&iter, ids);
        std::int32_t id = 0;
        // Unknown ids are left out of the reply without an error, unlike in GetProperty.
        while (g_variant_iter_next(&iter, "i", &id))
          if (const Node* n = find(id)) add(*n);
      }
      g_variant_unref(ids);
      g_variant_unref(props);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    } else if (name == "GetProperty") {
      std::int32_t id = 0;
      const gchar* prop = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &prop);
      const Node* node = find(id);
      if (!node) return unknown(id);
      // Searches the same list that layouts use, so a property at its default, such as "enabled"
      // on an enabled action, is answered as missing.
      for (const auto& [n, value] : dbusmenu::props_list(node->props, node == &root_))
        if (std::string_view(n) == prop)
          return g_dbus_method_invocation_return_value(invocation,
                                                       g_variant_new("(v)", dbusmenu::value_variant(value)));
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "menu item %d has no property %s", id, prop);
    } else if (name == "Event") {
      std::int32_t id = 0;
      const gchar* event_id = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &event_id, nullptr, nullptr);
      if (!event(from, id, event_id)) return unknown(id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "EventGroup") {
      GVariant* events = nullptr;
      g_variant_get(parameters, "(@a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      GVariantIter iter;
      g_variant_iter_init(&iter, events);
      std::int32_t id = 0;
      const gchar* event_id = nullptr;
      // An unknown id is reported in the reply and does not stop the events after it.
      while (g_variant_iter_next(&iter, "(i&svu)", &id, &event_id, nullptr, nullptr))
        if (!event(from, id, event_id)) g_variant_builder_add(&errors, "i", id);
      g_variant_unref(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    } else if (name == "AboutToShow") {
      std::int32_t id = 0;
      g_variant_get(parameters, "(i)", &id);
      // Checked here because begin() ignores an unknown id silently, while the panel is to get an
      // error.
      if (!find(id)) return unknown(id);
      begin(from, id, false);
      // The layout is always whole: nothing needs reading again.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      GVariant* ids = nullptr;
      g_variant_get(parameters, "(@ai)", &ids);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      GVariantIter iter;
      g_variant_iter_init(&iter, ids);
      std::int32_t id = 0;
      while (g_variant_iter_next(&iter, "i", &id)) {
        if (find(id))
          begin(from, id, false);
        else
          g_variant_builder_add(&errors, "i", id);
      }
      g_variant_unref(ids);
      // The empty list of needed updates has the same reason as the FALSE of AboutToShow. It is
      // built with its type, as it has no element to take one from.
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                            name.c_str());
    }
  }

  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<Server*>(self)->method(sender, method, parameters, invocation);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError** error, gpointer) {
    const std::string_view name = property;
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    // GDBus expects the error to be set whenever null is returned.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  GDBusConnection* const bus_;
  const std::string path_;
  // Held by reference, so the caller's clock must outlive the export.
  Clock& clock_;
  // Weak, so that the server does not keep the receivers alive past MenuExport.
  const std::weak_ptr<Events> events_;
  GMainContext* const owner_;
  GMainContext* const context_;
  std::thread thread_;

  // Guards started_, ops_ and wake_posted_, the members shared between threads.
  std::mutex mu_;
  std::condition_variable started_cv_;
  bool started_ = false;
  std::vector<std::function<void()>> ops_;
  bool wake_posted_ = false;

  GMainLoop* loop_ = nullptr;
  guint registration_ = 0;
  guint watcher_ = 0;
  // Owns the whole tree through its children; the pointers in by_id_ are borrowed and must be
  // erased with their nodes.
  Node root_;
  std::unordered_map<std::int32_t, Node*> by_id_;
  std::int32_t next_id_ = 1;
  std::uint32_t revision_ = 1;
  // The parents' ids of levels whose children changed; it can hold duplicates and removed ids
  // until flush sorts them out.
  std::vector<std::int32_t> changed_levels_;
  std::vector<std::int32_t> changed_;  // the items changed since the last flush
  std::map<OpeningKey, Opening> openings_;
  // For each menu id, how many panels have it open; an entry is erased when it falls to zero.
  std::map<std::int32_t, int> open_count_;
  std::map<std::string, guint> sender_watches_;
  // Set from the first opening until a tick finds none left, so it can outlast the last opening by
  // one interval.
  GSource* timer_ = nullptr;
};

// Blocks until the export's thread has started. The events will run on the main context that is
// the caller's thread default at this moment.
MenuExport::MenuExport(GDBusConnection* bus, std::string path, Clock& clock, Events events)
    : events_(std::make_shared<Events>(std::move(events))),
      server_(std::make_unique<Server>(bus, std::move(path), clock, events_)) {}

MenuExport::~MenuExport() {
  events_.reset();  // nothing queued for this thread runs any more
  // Joins the thread, after the operations still queued have run.
  server_.reset();
}

const std::string& MenuExport::path() const { return server_->path(); }

void MenuExport::set_menu(std::vector<StatusMenuItem> items) {
  // Returns before the tree has changed. The raw pointer holds because ~Server drains the queue
  // and joins the thread before the object goes. The closure is mutable so that set_menu can take
  // the items apart.
  server_->post([server = server_.get(), items = std::move(items)]() mutable { server->set_menu(items); });
}

void MenuExport::update_item(StatusItemPath path, StatusMenuItem item) {
  server_->post(
      [server = server_.get(), path = std::move(path), item = std::move(item)] { server->update_item(path, item); });
}

}  // namespace velmoran::platform
