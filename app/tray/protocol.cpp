/*
 * Turns the tray's commands and events into compact JSON and back. The record functions list the
 * keys of each structure once, for reading and writing alike, while menu entries, commands and
 * events are tagged by hand: the writers put the variant's name as a string or as an object's
 * single key, and read_enum takes both forms apart. Decoding drops one line ending, reads the
 * value and demands that nothing follows. Any refusal on the way makes the whole line nullopt, so
 * a caller never receives a half-read message.
 */
#include "app/tray/protocol.h"

#include <utility>

#include "core/json/reader.h"
#include "core/json/record.h"
#include "core/json/writer.h"

namespace velmoran::app::tray {

namespace {

namespace json = core::json;
using json::Reader;
using json::Record;
using json::WhenNone;
using json::Writer;

// ---------------------------------------------------------------- records
// Read strictly: the object form alone, no key twice (an unknown one included), the required keys
// present, unknown keys skipped. Written with every key in declaration order, an empty optional as
// null.

template <class T>
Record<T> strict_record(std::string name) {
  Record<T> r(std::move(name));
  r.object_only().unique_keys();
  return r;
}

// A function-local static is built on the first call, so row_record can use this record without
// depending on the order in which globals are initialised. The other records follow the same
// pattern.
const Record<DelaySample>& sample_record() {
  static const auto r = strict_record<DelaySample>("DelaySample")
                            .required("delay_ms", &DelaySample::delay_ms)
                            .required("reviewed", &DelaySample::reviewed)
                            .required("target", &DelaySample::target)
                            .required("tested_at_ms", &DelaySample::tested_at_ms)
                            .required("sample_count", &DelaySample::sample_count);
  return r;
}

// This list fixes the form of a row in both directions, so a key added as required makes rows
// without it unreadable. The sample goes through its own record and is held to the same strict
// rules inside the row.
const Record<TrayNodeRow>& row_record() {
  static const auto r = strict_record<TrayNodeRow>("TrayNodeRow")
                            .required("name", &TrayNodeRow::name)
                            .required("label", &TrayNodeRow::label)
                            .optional("current_node", &TrayNodeRow::current_node, WhenNone::Null)
                            .required("current_label", &TrayNodeRow::current_label)
                            .required("badge", &TrayNodeRow::badge)
                            .optional("ms", &TrayNodeRow::ms, WhenNone::Null)
                            .required("selected", &TrayNodeRow::selected)
                            .required("pending", &TrayNodeRow::pending)
                            .optional("sample", &TrayNodeRow::sample, WhenNone::Null, sample_record().codec())
                            .optional("failure", &TrayNodeRow::failure, WhenNone::Null);
  return r;
}

// Shared by the full section and the changes, which keeps a row's form the same in both.
json::Codec<std::vector<TrayNodeRow>> rows_codec() { return json::list_codec(row_record().codec()); }

const Record<TrayMenuData>& data_record() {
  static const auto r = strict_record<TrayMenuData>("TrayMenuData")
                            .required("title", &TrayMenuData::title)
                            .required("rows", &TrayMenuData::rows, rows_codec())
                            .required("testing", &TrayMenuData::testing);
  return r;
}

const Record<Action>& action_record() {
  static const auto r = strict_record<Action>("Action")
                            .required("id", &Action::id)
                            .required("title", &Action::title)
                            .required("enabled", &Action::enabled)
                            .optional("checked", &Action::checked, WhenNone::Null);
  return r;
}

// The "at" and "rows" lists belong together by position. The record reads them separately and
// cannot compare them; decode_command does that afterwards.
const Record<NodeChangesCommand>& node_changes_record() {
  static const auto r = strict_record<NodeChangesCommand>("NodeChangesCommand")
                            .required("title", &NodeChangesCommand::title)
                            .required("testing", &NodeChangesCommand::testing)
                            .required("count", &NodeChangesCommand::count)
                            .required("at", &NodeChangesCommand::at)
                            .required("rows", &NodeChangesCommand::rows, rows_codec());
  return r;
}

// ---------------------------------------------------------------- writing

void write_entries(Writer& w, const std::vector<Entry>& entries);

// The three forms are "Separator", {"Submenu":[title,[entries]]} and {"Action":{…}}. A submenu
// calls back into write_entries, so nesting follows the menu's own depth. The last branch takes
// whatever is left for an Action, and std::get throws if a new kind of entry gets there.
void write_entry(Writer& w, const Entry& e) {
  if (std::holds_alternative<Separator>(e.value)) {
    w.string("Separator");
  } else if (const auto* sub = std::get_if<Submenu>(&e.value)) {
    w.begin_object();
    w.key("Submenu");
    w.begin_array();
    w.string(sub->title);
    write_entries(w, sub->entries);
    w.end_array();
    w.end_object();
  } else {
    w.begin_object();
    w.key("Action");
    action_record().write(w, std::get<Action>(e.value));
    w.end_object();
  }
}

// An empty list still writes its brackets, which a submenu needs because its reader expects two
// elements.
void write_entries(Writer& w, const std::vector<Entry>& entries) {
  w.begin_array();
  for (const auto& e : entries) write_entry(w, e);
  w.end_array();
}

// ---------------------------------------------------------------- reading
// Every reader answers false on the first thing it refuses.

bool ok(const json::Status& s) { return s.has_value(); }

bool read_string(Reader& r, std::string& out) { return ok(r.read_string(out)); }

bool read_data(Reader& r, TrayMenuData& d) { return ok(data_record().read(r, d)); }

// An externally tagged enumeration: a string naming a unit variant, or an object with exactly
// one member whose key names a variant (a unit variant's value null). `unit` answers whether a
// name is a unit variant; `payload` reads the value of a data variant (false: refused).
template <class Unit, class Payload>
bool read_enum(Reader& r, Unit&& unit, Payload&& payload) {
  // peek only looks at the next character, so the chosen branch still reads the value from its
  // start.
  int c = r.peek();
  if (c == '"') {
    std::string name;
    if (!read_string(r, name)) return false;
    // A bare string is offered to unit alone, so "Submenu" without its data is refused.
    return unit(name);
  }
  if (c != '{') return false;
  if (!ok(r.begin_object("an enumeration"))) return false;
  auto key = r.next_key();
  // Two checks in one: the read may fail, or it may succeed and report that the object has no key.
  // An empty object is refused by the second.
  if (!key || !*key) return false;
  if (!ok(r.expect_colon())) return false;
  const std::string name = **key;
  // A null value is tried before the payload. {"RefreshMenu":null} therefore reads like
  // "RefreshMenu", while a null after a data variant's name is refused by unit.
  auto null = r.read_null();
  if (!null) return false;
  if (*null) {
    if (!unit(name)) return false;
  } else if (!payload(name)) {
    return false;
  }
  auto second = r.next_key();
  if (!second || *second) return false;  // exactly one member
  return ok(r.end_object());
}

// A tuple of exactly two elements, each read by its reader.
template <class First, class Second>
bool read_pair(Reader& r, First&& first, Second&& second) {
  // Each element is announced by next_element before its reader runs, and a third call has to
  // report the end. An array of one element fails at the second call, one of three at the last.
  if (!ok(r.begin_array("a tuple"))) return false;
  auto more = r.next_element();
  if (!more || !*more || !first()) return false;
  more = r.next_element();
  if (!more || !*more || !second()) return false;
  more = r.next_element();
  return more && !*more && ok(r.end_array());
}

bool read_entries(Reader& r, std::vector<Entry>& out);

// The variant is filled in a local and moved into the entry only once it has been read completely,
// so a refused entry leaves e unchanged.
bool read_entry(Reader& r, Entry& e) {
  return read_enum(
      r,
      [&](const std::string& name) {
        if (name != "Separator") return false;
        e.value = Separator{};
        return true;
      },
      [&](const std::string& name) {
        if (name == "Submenu") {
          Submenu sub;
          if (!read_pair(r, [&] { return read_string(r, sub.title); }, [&] { return read_entries(r, sub.entries); }))
            return false;
          e.value = std::move(sub);
          return true;
        }
        if (name == "Action") {
          Action a;
          if (!ok(action_record().read(r, a))) return false;
          e.value = std::move(a);
          return true;
        }
        return false;
      });
}

bool read_entries(Reader& r, std::vector<Entry>& out) {
  return ok(r.read_array("a sequence", [&]() -> json::Status {
    Entry e;
    // read_array works with a status while the readers here answer with a bool, so a refusal is
    // turned into an error that stops the array. Entries read before it stay in out, and the
    // callers drop them.
    if (!read_entry(r, e)) return std::unexpected(r.error("not a menu entry"));
    out.push_back(std::move(e));
    return {};
  }));
}

// The order handles "\r\n": the "\n" goes first and uncovers the "\r". At most one of each is
// removed, and a line without an ending is returned whole.
std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// Each command becomes an object with one key. Menu carries a two-element array, the entries and
// then the node section, and decode_command reads them in that order. Speed is the remaining case,
// so a new kind of command needs a branch before it.
std::string encode_command(const Command& command) {
  Writer w(json::Layout::Compact);
  w.begin_object();
  if (const auto* m = std::get_if<MenuCommand>(&command)) {
    w.key("Menu");
    w.begin_array();
    write_entries(w, m->entries);
    data_record().write(w, m->nodes);
    w.end_array();
  } else if (const auto* n = std::get_if<NodesCommand>(&command)) {
    w.key("Nodes");
    data_record().write(w, n->nodes);
  } else if (const auto* c = std::get_if<NodeChangesCommand>(&command)) {
    w.key("NodeChanges");
    node_changes_record().write(w, *c);
  } else {
    w.key("Speed");
    w.string(std::get<SpeedCommand>(command).text);
  }
  w.end_object();
  return w.take();
}

// An action carries its id and so needs the object form; the two refresh requests have no data and
// are written as plain strings.
std::string encode_event(const TrayEvent& event) {
  Writer w(json::Layout::Compact);
  if (const auto* a = std::get_if<ActionEvent>(&event)) {
    w.begin_object();
    w.key("Action");
    w.string(a->id);
    w.end_object();
  } else if (std::holds_alternative<RefreshNodes>(event)) {
    w.string("RefreshNodes");
  } else {
    w.string("RefreshMenu");
  }
  return w.take();
}

std::optional<Command> decode_command(std::string_view line) {
  Reader r(strip_line_end(line));
  std::optional<Command> out;
  // The unit callback refuses every name, so neither a bare string nor a null value can pass as a
  // command.
  bool read = read_enum(
      r, [](const std::string&) { return false; },  // every command carries data
      [&](const std::string& name) {
        if (name == "Menu") {
          MenuCommand m;
          if (!read_pair(r, [&] { return read_entries(r, m.entries); }, [&] { return read_data(r, m.nodes); }))
            return false;
          out = std::move(m);
          return true;
        }
        if (name == "Nodes") {
          NodesCommand n;
          if (!read_data(r, n.nodes)) return false;
          out = std::move(n);
          return true;
        }
        if (name == "NodeChanges") {
          NodeChangesCommand c;
          if (!ok(node_changes_record().read(r, c))) return false;
          // Each changed row has its index, inside the rows it changes.
          if (c.at.size() != c.rows.size()) return false;
          // The indexes start at 0, so with a count of 3 the values 0 to 2 pass and 3 is refused.
          // A receiver can then use each index in a list of count rows.
          for (const auto i : c.at)
            if (i >= c.count) return false;
          out = std::move(c);
          return true;
        }
        if (name == "Speed") {
          SpeedCommand s;
          if (!read_string(r, s.text)) return false;
          out = std::move(s);
          return true;
        }
        return false;
      });
  // out alone does not prove success: {"Speed":"a","Speed":"b"} fills it before the second key is
  // refused. The read flag and finish, which rejects text after the value, decide together.
  if (!read || !ok(r.finish())) return std::nullopt;
  return out;
}

std::optional<TrayEvent> decode_event(std::string_view line) {
  Reader r(strip_line_end(line));
  std::optional<TrayEvent> out;
  bool read = read_enum(
      r,
      [&](const std::string& name) {
        // An unknown name matches neither line and leaves out empty, which has_value reports as a
        // refusal. This relies on out being empty beforehand, as it is because read_enum calls
        // unit at most once.
        if (name == "RefreshNodes") out = RefreshNodes{};
        if (name == "RefreshMenu") out = RefreshMenu{};
        return out.has_value();
      },
      [&](const std::string& name) {
        // Only an action has data, so a refresh name with a value other than null is refused here.
        if (name != "Action") return false;
        ActionEvent a;
        if (!read_string(r, a.id)) return false;
        out = std::move(a);
        return true;
      });
  // As with commands, an event that was filled in is still dropped when the rest of the line does
  // not hold.
  if (!read || !ok(r.finish())) return std::nullopt;
  return out;
}

}  // namespace velmoran::app::tray
