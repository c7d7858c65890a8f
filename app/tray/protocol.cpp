#include "app/tray/protocol.h"

#include <set>
#include <utility>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace velmoran::app::tray {

namespace {

using core::json::Reader;
using core::json::Writer;

// ---------------------------------------------------------------- writing

void write_sample(Writer& w, const DelaySample& s) {
  w.begin_object();
  w.key("delay_ms");
  w.unsigned_integer(s.delay_ms);
  w.key("reviewed");
  w.boolean(s.reviewed);
  w.key("target");
  w.string(s.target);
  w.key("tested_at_ms");
  w.unsigned_integer(s.tested_at_ms);
  w.key("sample_count");
  w.unsigned_integer(s.sample_count);
  w.end_object();
}

void write_opt_string(Writer& w, const std::optional<std::string>& s) {
  if (s)
    w.string(*s);
  else
    w.null();
}

void write_row(Writer& w, const TrayNodeRow& r) {
  w.begin_object();
  w.key("name");
  w.string(r.name);
  w.key("label");
  w.string(r.label);
  w.key("current_node");
  write_opt_string(w, r.current_node);
  w.key("current_label");
  w.string(r.current_label);
  w.key("badge");
  w.string(r.badge);
  w.key("ms");
  if (r.ms)
    w.unsigned_integer(*r.ms);
  else
    w.null();
  w.key("selected");
  w.boolean(r.selected);
  w.key("pending");
  w.boolean(r.pending);
  w.key("sample");
  if (r.sample)
    write_sample(w, *r.sample);
  else
    w.null();
  w.key("failure");
  write_opt_string(w, r.failure);
  w.end_object();
}

void write_data(Writer& w, const TrayMenuData& d) {
  w.begin_object();
  w.key("title");
  w.string(d.title);
  w.key("rows");
  w.begin_array();
  for (const auto& r : d.rows) write_row(w, r);
  w.end_array();
  w.key("testing");
  w.boolean(d.testing);
  w.end_object();
}

void write_entries(Writer& w, const std::vector<Entry>& entries);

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
    const auto& a = std::get<Action>(e.value);
    w.begin_object();
    w.key("Action");
    w.begin_object();
    w.key("id");
    w.string(a.id);
    w.key("title");
    w.string(a.title);
    w.key("enabled");
    w.boolean(a.enabled);
    w.key("checked");
    if (a.checked)
      w.boolean(*a.checked);
    else
      w.null();
    w.end_object();
    w.end_object();
  }
}

void write_entries(Writer& w, const std::vector<Entry>& entries) {
  w.begin_array();
  for (const auto& e : entries) write_entry(w, e);
  w.end_array();
}

// ---------------------------------------------------------------- reading
// Every reader answers false on the first thing it refuses.

bool ok(const core::json::Status& s) { return s.has_value(); }

bool read_string(Reader& r, std::string& out) { return ok(r.read_string(out)); }

bool read_opt_string(Reader& r, std::optional<std::string>& out) {
  auto null = r.read_null();
  if (!null) return false;
  if (*null) {
    out.reset();
    return true;
  }
  std::string s;
  if (!read_string(r, s)) return false;
  out = std::move(s);
  return true;
}

bool read_u64(Reader& r, std::uint64_t& out, std::uint64_t max = UINT64_MAX) {
  return ok(r.read_unsigned(out, max, "u64"));
}

bool read_opt_u64(Reader& r, std::optional<std::uint64_t>& out) {
  auto null = r.read_null();
  if (!null) return false;
  if (*null) {
    out.reset();
    return true;
  }
  std::uint64_t v = 0;
  if (!read_u64(r, v)) return false;
  out = v;
  return true;
}

bool read_opt_bool(Reader& r, std::optional<bool>& out) {
  auto null = r.read_null();
  if (!null) return false;
  if (*null) {
    out.reset();
    return true;
  }
  bool b = false;
  if (!ok(r.read_bool(b))) return false;
  out = b;
  return true;
}

// Walks an object's members: `field` reads a known key's value (answering false to refuse) or
// answers nullopt for an unknown key, which is skipped. A key given twice refuses the object;
// `required` keys must all be present.
template <class F>
bool read_object(Reader& r, std::initializer_list<std::string_view> required, F&& field) {
  if (!ok(r.begin_object("a record"))) return false;
  std::set<std::string, std::less<>> seen;
  for (;;) {
    auto key = r.next_key();
    if (!key) return false;
    if (!*key) break;
    if (!ok(r.expect_colon())) return false;
    if (!seen.insert(**key).second) return false;
    std::optional<bool> known = field(**key);
    if (!known) {
      if (!ok(r.skip_value())) return false;
    } else if (!*known) {
      return false;
    }
  }
  if (!ok(r.end_object())) return false;
  for (auto k : required)
    if (!seen.contains(k)) return false;
  return true;
}

bool read_sample(Reader& r, DelaySample& s) {
  return read_object(r, {"delay_ms", "reviewed", "target", "tested_at_ms", "sample_count"},
                     [&](std::string_view k) -> std::optional<bool> {
                       if (k == "delay_ms") return read_u64(r, s.delay_ms);
                       if (k == "reviewed") return ok(r.read_bool(s.reviewed));
                       if (k == "target") return read_string(r, s.target);
                       if (k == "tested_at_ms") return read_u64(r, s.tested_at_ms);
                       if (k == "sample_count") {
                         std::uint64_t v = 0;
                         if (!ok(r.read_unsigned(v, 255, "u8"))) return false;
                         s.sample_count = static_cast<std::uint8_t>(v);
                         return true;
                       }
                       return std::nullopt;
                     });
}

bool read_row(Reader& r, TrayNodeRow& row) {
  return read_object(r, {"name", "label", "current_label", "badge", "selected", "pending"},
                     [&](std::string_view k) -> std::optional<bool> {
                       if (k == "name") return read_string(r, row.name);
                       if (k == "label") return read_string(r, row.label);
                       if (k == "current_node") return read_opt_string(r, row.current_node);
                       if (k == "current_label") return read_string(r, row.current_label);
                       if (k == "badge") return read_string(r, row.badge);
                       if (k == "ms") return read_opt_u64(r, row.ms);
                       if (k == "selected") return ok(r.read_bool(row.selected));
                       if (k == "pending") return ok(r.read_bool(row.pending));
                       if (k == "sample") {
                         auto null = r.read_null();
                         if (!null) return false;
                         if (*null) {
                           row.sample.reset();
                           return true;
                         }
                         DelaySample s;
                         if (!read_sample(r, s)) return false;
                         row.sample = std::move(s);
                         return true;
                       }
                       if (k == "failure") return read_opt_string(r, row.failure);
                       return std::nullopt;
                     });
}

// A sequence of values, each read by `element` into a new element of `out`.
template <class T, class Element>
bool read_sequence(Reader& r, std::vector<T>& out, Element&& element) {
  if (!ok(r.begin_array("a sequence"))) return false;
  out.clear();
  for (;;) {
    auto more = r.next_element();
    if (!more) return false;
    if (!*more) break;
    if (!element(out.emplace_back())) return false;
  }
  return ok(r.end_array());
}

bool read_rows(Reader& r, std::vector<TrayNodeRow>& rows) {
  return read_sequence(r, rows, [&](TrayNodeRow& row) { return read_row(r, row); });
}

bool read_data(Reader& r, TrayMenuData& d) {
  return read_object(r, {"title", "rows", "testing"}, [&](std::string_view k) -> std::optional<bool> {
    if (k == "title") return read_string(r, d.title);
    if (k == "testing") return ok(r.read_bool(d.testing));
    if (k == "rows") return read_rows(r, d.rows);
    return std::nullopt;
  });
}

// An externally tagged enumeration: a string naming a unit variant, or an object with exactly
// one member whose key names a variant (a unit variant's value null). `unit` answers whether a
// name is a unit variant; `payload` reads the value of a data variant (false: refused).
template <class Unit, class Payload>
bool read_enum(Reader& r, Unit&& unit, Payload&& payload) {
  int c = r.peek();
  if (c == '"') {
    std::string name;
    if (!read_string(r, name)) return false;
    return unit(name);
  }
  if (c != '{') return false;
  if (!ok(r.begin_object("an enumeration"))) return false;
  auto key = r.next_key();
  if (!key || !*key) return false;
  if (!ok(r.expect_colon())) return false;
  const std::string name = **key;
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

bool read_entries(Reader& r, std::vector<Entry>& out);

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
          if (!ok(r.begin_array("a tuple"))) return false;
          auto more = r.next_element();
          if (!more || !*more || !read_string(r, sub.title)) return false;
          more = r.next_element();
          if (!more || !*more || !read_entries(r, sub.entries)) return false;
          more = r.next_element();
          if (!more || *more || !ok(r.end_array())) return false;
          e.value = std::move(sub);
          return true;
        }
        if (name == "Action") {
          Action a;
          bool read = read_object(r, {"id", "title", "enabled"}, [&](std::string_view k) -> std::optional<bool> {
            if (k == "id") return read_string(r, a.id);
            if (k == "title") return read_string(r, a.title);
            if (k == "enabled") return ok(r.read_bool(a.enabled));
            if (k == "checked") return read_opt_bool(r, a.checked);
            return std::nullopt;
          });
          if (!read) return false;
          e.value = std::move(a);
          return true;
        }
        return false;
      });
}

bool read_entries(Reader& r, std::vector<Entry>& out) {
  if (!ok(r.begin_array("a sequence"))) return false;
  for (;;) {
    auto more = r.next_element();
    if (!more) return false;
    if (!*more) break;
    Entry e;
    if (!read_entry(r, e)) return false;
    out.push_back(std::move(e));
  }
  return ok(r.end_array());
}

std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string encode_command(const Command& command) {
  Writer w(core::json::Layout::Compact);
  w.begin_object();
  if (const auto* m = std::get_if<MenuCommand>(&command)) {
    w.key("Menu");
    w.begin_array();
    write_entries(w, m->entries);
    write_data(w, m->nodes);
    w.end_array();
  } else if (const auto* n = std::get_if<NodesCommand>(&command)) {
    w.key("Nodes");
    write_data(w, n->nodes);
  } else if (const auto* c = std::get_if<NodeChangesCommand>(&command)) {
    w.key("NodeChanges");
    w.begin_object();
    w.key("title");
    w.string(c->title);
    w.key("testing");
    w.boolean(c->testing);
    w.key("count");
    w.unsigned_integer(c->count);
    w.key("at");
    w.begin_array();
    for (const auto i : c->at) w.unsigned_integer(i);
    w.end_array();
    w.key("rows");
    w.begin_array();
    for (const auto& r : c->rows) write_row(w, r);
    w.end_array();
    w.end_object();
  } else {
    w.key("Speed");
    w.string(std::get<SpeedCommand>(command).text);
  }
  w.end_object();
  return w.take();
}

std::string encode_event(const TrayEvent& event) {
  Writer w(core::json::Layout::Compact);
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
  bool read = read_enum(
      r, [](const std::string&) { return false; },  // every command carries data
      [&](const std::string& name) {
        if (name == "Menu") {
          MenuCommand m;
          if (!ok(r.begin_array("a tuple"))) return false;
          auto more = r.next_element();
          if (!more || !*more || !read_entries(r, m.entries)) return false;
          more = r.next_element();
          if (!more || !*more || !read_data(r, m.nodes)) return false;
          more = r.next_element();
          if (!more || *more || !ok(r.end_array())) return false;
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
          const bool read = read_object(
              r, {"title", "testing", "count", "at", "rows"}, [&](std::string_view k) -> std::optional<bool> {
                if (k == "title") return read_string(r, c.title);
                if (k == "testing") return ok(r.read_bool(c.testing));
                if (k == "count") return read_u64(r, c.count);
                if (k == "at") return read_sequence(r, c.at, [&](std::uint64_t& i) { return read_u64(r, i); });
                if (k == "rows") return read_rows(r, c.rows);
                return std::nullopt;
              });
          // Each changed row has its index, inside the rows it changes.
          if (!read || c.at.size() != c.rows.size()) return false;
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
  if (!read || !ok(r.finish())) return std::nullopt;
  return out;
}

std::optional<TrayEvent> decode_event(std::string_view line) {
  Reader r(strip_line_end(line));
  std::optional<TrayEvent> out;
  bool read = read_enum(
      r,
      [&](const std::string& name) {
        if (name == "RefreshNodes") out = RefreshNodes{};
        if (name == "RefreshMenu") out = RefreshMenu{};
        return out.has_value();
      },
      [&](const std::string& name) {
        if (name != "Action") return false;
        ActionEvent a;
        if (!read_string(r, a.id)) return false;
        out = std::move(a);
        return true;
      });
  if (!read || !ok(r.finish())) return std::nullopt;
  return out;
}

}  // namespace velmoran::app::tray
