/*
 * Reads the controller's replies about proxies, groups and rules, and sends it the changes of a
 * group's choice. For the group table, load_proxy_groups fetches the text, ProxiesReader goes
 * through it once, and ProxyGroupsBuilder collects groups and nodes for the JSON writers. For the
 * current outbound, resolve_current_outbound decodes whole replies and follows the choices from
 * the mode or the rules down to a node, which test_outbound_delay then probes. A choice is checked
 * against the group's own reply before it is sent. Nothing is remembered between calls.
 */
#include "app/engine/bridge/proxies.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "app/engine/bridge/json_access.h"
#include "app/engine/bridge/texts.h"
#include "app/language/message_language.h"
#include "core/json/writer.h"
#include "core/json/reader.h"
#include "core/text/ascii.h"
#include "core/text/utf8.h"
#include "core/yaml/yaml.h"

namespace velmoran::app::bridge {

using Json = nlohmann::json;

namespace {

using json_access::member;

// Copies the text out, so the result may outlive the decoded reply.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const std::string* t = json_access::text(object, key);
  return t == nullptr ? std::nullopt : std::optional<std::string>(*t);
}

// Only the newest record counts: delays 120 and then 0 give none, not 120.
// ProxiesReader::read_history follows the same rule on undecoded text, so the two have to change
// together.
std::optional<std::uint64_t> history_delay(const Json& holder) {
  const Json* history = member(holder, "history");
  if (history == nullptr || !history->is_array() || history->empty()) return std::nullopt;
  const Json* delay = member(history->back(), "delay");
  if (delay == nullptr) return std::nullopt;
  const auto d = json_access::whole(*delay);
  if (!d || *d == 0) return std::nullopt;
  return d;
}

// Compared with exact case. read_proxy_groups leaves these kinds out even when they carry an "all"
// array.
bool skipped_group_kind(std::string_view kind) {
  return kind == "Direct" || kind == "Reject" || kind == "Pass" || kind == "Compatible";
}

}  // namespace

std::optional<std::uint64_t> proxy_latest_delay(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const Json* extra = member(entry, "extra");
  if (extra != nullptr && extra->is_object() && !extra->empty()) {
    // The primary probe's record decides alone once it is there, even when it has no usable delay.
    // If only another probe URL is there, the answer is none rather than the entry's own history,
    // whose figure would belong to a different probe. Entry::latest_delay keeps the same order.
    if (const Json* primary = member(*extra, kPrimaryProbeUrl)) return history_delay(*primary);
    if (member(*extra, kSecondProbeUrl) != nullptr || member(*extra, kSecureProbeUrl) != nullptr) return std::nullopt;
  }
  return history_delay(entry);
}

// A linear search for the first match. The pointer leads into `groups` and is lost when that
// vector grows or is reordered.
const ProxyGroup* ProxyGroups::find(std::string_view name) const {
  const auto it = std::find_if(groups.begin(), groups.end(), [&](const ProxyGroup& g) { return g.name == name; });
  return it == groups.end() ? nullptr : &*it;
}

ProxyGroup& ProxyGroupsBuilder::add_group(std::string name, std::string kind, std::optional<std::string> now,
                                          std::optional<std::string> fixed) {
  // The reference is good only until the next add_group, which may move the vector's elements.
  return out_.groups.emplace_back(ProxyGroup{std::move(name), std::move(kind), std::move(now), std::move(fixed), {}});
}

ProxyGroups ProxyGroupsBuilder::finish() {
  // Moves GLOBAL behind the others and leaves their order alone: "A", "GLOBAL", "Z" becomes "A",
  // "Z", "GLOBAL".
  std::stable_partition(out_.groups.begin(), out_.groups.end(), [](const ProxyGroup& g) { return g.name != "GLOBAL"; });
  index_.clear();
  // The table is moved out, so the builder is spent after this call.
  return std::move(out_);
}

namespace {

namespace cj = core::json;

// Reads the reply's text once and keeps what the groups are built of. Texts are views of the reply
// itself; the few that held escapes are decoded into storage of the reader's own.
class ProxiesReader {
 public:
  // `text` has to stay in place while the reader and its entries are used, since map keys and
  // entry texts may point straight into it.
  ProxiesReader(std::string_view text, const ProxyReplyLimits& limits) : r_(text), limits_(limits) {}

  // What one entry of the proxies object says. A member given twice counts with its last value, as
  // in a decoded object.
  struct Entry {
    // Stays false for an entry whose value is no object. Such an entry is still stored, so it
    // replaces an earlier one of the same name.
    bool object = false;
    std::optional<std::string_view> type;
    std::optional<std::string_view> now;
    std::optional<std::string_view> fixed;
    bool has_all = false;               // "all" is an array
    std::vector<std::string_view> all;  // its texts, in order
    std::optional<bool> alive;          // when "alive" is a boolean
    std::optional<std::uint64_t> own_delay;
    // "extra", when it is an object: the primary probe URL's delay when that URL is there, and
    // whether one of the other two probe URLs is.
    bool extra = false;
    // Kept apart from primary_delay, because a primary record without a usable delay means "no
    // delay", whereas no primary record at all lets the other rules decide.
    bool primary = false;
    std::optional<std::uint64_t> primary_delay;
    bool other_probe = false;

    // proxy_latest_delay of the entry.
    std::optional<std::uint64_t> latest_delay() const {
      // With a primary record whose history is empty and an own_delay of 80 the answer is none,
      // not 80. An empty "extra" sets neither flag and so falls through to own_delay.
      if (extra && primary) return primary_delay;
      if (extra && other_probe) return std::nullopt;
      return own_delay;
    }
  };

  // The whole text: whether it is an object with a proxies object (the last one given), whose
  // entries are then in `entries`.
  cj::Status read() {
    // A text that is valid JSON but no object is no reading error: `proxies` stays false and the
    // caller reports a malformed reply.
    if (r_.peek() != '{') return r_.skip_value();
    return each_member([&](std::string_view key) -> cj::Status {
      if (key != "proxies") return r_.skip_value();
      // A second "proxies" member replaces the first, even when it is no object: then the flag is
      // false again and no entry is left.
      proxies = false;
      entries.clear();
      if (r_.peek() != '{') return r_.skip_value();
      proxies = true;
      return each_member([&](std::string_view name) -> cj::Status {
        // Counted before the entry is read and with repeated names included, so with a limit of 3
        // the fourth entry stops the reading whatever its name.
        if (++entries_read_ > limits_.entries) return stop(Limit::entries);
        // Has to come before read_entry: `name` may be a view of buffer_, which the entry's own
        // keys and texts overwrite.
        const std::string_view kept = keep(name);
        Entry entry;
        if (auto s = read_entry(entry); !s) return s;
        entries.insert_or_assign(kept, std::move(entry));
        return {};
      });
    });
  }
  cj::Status finish() { return r_.finish(); }

  bool proxies = false;
  std::unordered_map<std::string_view, Entry> entries;
  // The limit that stopped the reading, if one did.
  enum class Limit { none, entries, members };
  // A passed limit and broken JSON both come back as an error status; this field lets the caller
  // tell them apart.
  Limit passed = Limit::none;

 private:
  cj::Status stop(Limit limit) {
    passed = limit;
    return std::unexpected(core::JsonError{"over the reply's limit"});
  }

  // A view that outlives the reader's buffer: the text's own, or a decoded copy kept here.
  std::string_view keep(std::string_view view) {
    // A decoded text starts at buffer_'s own address and would change with the next decoded one,
    // so it is copied. A view with another address points into the reply and is returned as it is.
    if (view.data() != buffer_.data()) return view;
    return decoded_.emplace_back(view);
  }

  // Containers of any kind; their keys are decoded into `buffer_`, which `keep` knows.
  template <class OnMember>
  cj::Status each_member(OnMember&& on_member) {
    // Nested objects share buffer_ for their keys, so a callback must finish with its key, or
    // keep() it, before it reads the value.
    return r_.read_object("any valid JSON value", buffer_, on_member);
  }
  template <class OnElement>
  cj::Status each_element(OnElement&& on_element) {
    return r_.read_array("any valid JSON value", on_element);
  }

  // A text value, or none (the value checked and skipped) when it is of another kind.
  cj::Status read_text(std::optional<std::string_view>& out) {
    // Cleared first, so a repeated member of another kind wipes the earlier text: "now":"A"
    // followed by "now":null leaves none.
    out.reset();
    if (r_.peek() != '"') return r_.skip_value();
    std::string_view text;
    if (auto s = r_.read_string(text, buffer_); !s) return s;
    out = keep(text);
    return {};
  }

  // A delay record's "delay" as the groups count it: a whole number above 0, else none.
  cj::Status read_delay_record(std::optional<std::uint64_t>& out) {
    out.reset();
    if (r_.peek() != '{') return r_.skip_value();
    return each_member([&](std::string_view key) -> cj::Status {
      if (key != "delay") return r_.skip_value();
      // Cleared again for a repeated "delay" within one record, where the last one counts.
      out.reset();
      const int c = r_.peek();
      // Only what starts like a number goes to read_number; a text, null or container is checked
      // and skipped without failing the reply.
      if (c != '-' && (c < '0' || c > '9')) return r_.skip_value();
      auto n = r_.read_number("any valid JSON value");
      if (!n) return std::unexpected(std::move(n.error()));
      if (n->kind == cj::Reader::Number::Kind::Unsigned && n->u != 0) out = n->u;
      return {};
    });
  }

  // The delay of a history's last record; none for an empty history or a value that is none.
  cj::Status read_history(std::optional<std::uint64_t>& out) {
    out.reset();
    if (r_.peek() != '[') return r_.skip_value();
    // Each record clears `out` before it is read, so the last one remains without a list being
    // kept: delays 90 and 0 give none, 0 and 90 give 90.
    return each_element([&] { return read_delay_record(out); });
  }

  // The delay of the "history" of an object that holds one (a probe URL's record).
  cj::Status read_history_holder(std::optional<std::uint64_t>& out) {
    out.reset();
    if (r_.peek() != '{') return r_.skip_value();
    return each_member([&](std::string_view key) { return key == "history" ? read_history(out) : r_.skip_value(); });
  }

  cj::Status read_extra(Entry& e) {
    // A repeated "extra" starts afresh; a flag left over from the earlier one would otherwise
    // decide in latest_delay.
    e.extra = false;
    e.primary = false;
    e.primary_delay.reset();
    e.other_probe = false;
    if (r_.peek() != '{') return r_.skip_value();
    e.extra = true;
    return each_member([&](std::string_view key) -> cj::Status {
      if (key == kPrimaryProbeUrl) {
        // Set before the value is looked at, as the presence of the key is enough to rule out the
        // entry's own history.
        e.primary = true;
        return read_history_holder(e.primary_delay);
      }
      // Only the presence of these URLs matters, so their records are checked as JSON but not
      // kept.
      if (key == kSecondProbeUrl || key == kSecureProbeUrl) e.other_probe = true;
      return r_.skip_value();
    });
  }

  cj::Status read_all(Entry& e) {
    // A repeated "all" replaces the earlier list, and one that is no array also takes away the
    // entry's standing as a group.
    e.has_all = false;
    e.all.clear();
    if (r_.peek() != '[') return r_.skip_value();
    e.has_all = true;
    return each_element([&]() -> cj::Status {
      // Elements that are no texts are passed over and do not count towards the limit.
      if (r_.peek() != '"') return r_.skip_value();
      // Counted over the whole reply, the entries given twice included: what is read is bounded,
      // not only what is kept.
      if (++members_read_ > limits_.members) return stop(Limit::members);
      std::string_view member;
      if (auto s = r_.read_string(member, buffer_); !s) return s;
      e.all.push_back(keep(member));
      return {};
    });
  }

  cj::Status read_alive(Entry& e) {
    e.alive.reset();
    const int c = r_.peek();
    // A value other than true or false leaves `alive` unset, which read_proxy_groups later takes
    // as alive.
    if (c != 't' && c != 'f') return r_.skip_value();
    bool b = false;
    if (auto s = r_.read_bool(b); !s) return s;
    e.alive = b;
    return {};
  }

  cj::Status read_entry(Entry& e) {
    // The value is skipped with `object` left false, so one odd entry does not fail the whole
    // reply.
    if (r_.peek() != '{') return r_.skip_value();
    e.object = true;
    return each_member([&](std::string_view key) -> cj::Status {
      if (key == "type") return read_text(e.type);
      if (key == "now") return read_text(e.now);
      if (key == "fixed") return read_text(e.fixed);
      if (key == "all") return read_all(e);
      if (key == "alive") return read_alive(e);
      if (key == "history") return read_history(e.own_delay);
      if (key == "extra") return read_extra(e);
      return r_.skip_value();
    });
  }

  cj::Reader r_;
  ProxyReplyLimits limits_;
  // Both counters run on over the whole reply and are not set back when a second "proxies" member
  // discards the first one's entries.
  std::size_t entries_read_ = 0;
  std::size_t members_read_ = 0;
  // Scratch space for decoded keys and texts; its content lasts only until the next one is
  // decoded.
  std::string buffer_;
  // A deque, because adding at its end leaves the existing strings where they are. A vector would
  // move them when it grows, and the views of short strings, whose bytes lie inside the string
  // object, would dangle.
  std::deque<std::string> decoded_;
};

}  // namespace

[[nodiscard]] Result<ProxyGroups> read_proxy_groups(std::string_view body, const ProxyReplyLimits& limits) {
  // Bytes that are not UTF-8 are read as U+FFFD, as in every controller reply.
  const bool well_formed = core::text::is_valid_utf8(body);
  // Declared before the reader and alive until the function returns, since the reader's views
  // point into it when the body had to be repaired.
  const std::string repaired = well_formed ? std::string() : controller_json_text(body);
  ProxiesReader reader(well_formed ? body : std::string_view(repaired), limits);
  const auto decode_error = [](const core::JsonError& e) { return texts::decode_failed("/proxies", e.to_string()); };
  if (auto s = reader.read(); !s) {
    // The limits are asked about first, because stop() also yields an error that would otherwise
    // be reported as a decoding failure.
    if (reader.passed == ProxiesReader::Limit::entries) return fail(texts::too_many_proxies(limits.entries));
    if (reader.passed == ProxiesReader::Limit::members) return fail(texts::too_many_group_members(limits.members));
    return fail(decode_error(s.error()));
  }
  if (auto s = reader.finish(); !s) return fail(decode_error(s.error()));
  if (!reader.proxies) return fail(texts::malformed_proxies());

  // The groups in byte order of their names.
  using GroupEntry = std::pair<std::string_view, const ProxiesReader::Entry*>;
  // Holds pointers into the reader's map, which is no longer changed from here on.
  std::vector<GroupEntry> group_entries;
  for (const auto& [name, entry] : reader.entries)
    if (entry.has_all && !skipped_group_kind(entry.type.value_or(""))) group_entries.emplace_back(name, &entry);
  // The map has no fixed order of its own; sorting makes the same reply give the same table. Bytes
  // are compared, so "Z" comes before "a".
  std::sort(group_entries.begin(), group_entries.end(),
            [](const GroupEntry& a, const GroupEntry& b) { return a.first < b.first; });

  ProxyGroupsBuilder table;
  for (const auto& [name, entry] : group_entries) {
    std::optional<std::string> now, fixed;
    if (entry->now) now = std::string(*entry->now);
    // An empty "fixed" means that nothing is pinned, so it is treated like a missing one.
    if (entry->fixed && !entry->fixed->empty()) fixed = std::string(*entry->fixed);
    // The returned reference is used at once to reserve room and is not held across the next
    // add_group.
    table.add_group(std::string(name), std::string(entry->type.value_or("")), std::move(now), std::move(fixed))
        .members.reserve(entry->all.size());
    for (const std::string_view member : entry->all) {
      table.add_member(member, [&] {
        ProxyNode node;
        node.name = member;
        const auto it = reader.entries.find(member);
        // A member that has no entry of its own, or one that is no object, still becomes a node,
        // with just its name and ProxyNode's defaults.
        if (it == reader.entries.end() || !it->second.object) return node;
        node.kind = it->second.type.value_or("");
        node.alive = it->second.alive.value_or(true);
        node.delay_ms = it->second.latest_delay();
        return node;
      });
    }
  }
  return table.finish();
}

[[nodiscard]] Result<ProxyGroups> load_proxy_groups(const ControllerEndpoint& endpoint) {
  ControllerClient client;
  client.body_limit = kProxiesBodyLimit;
  // A large subscription's reply (many thousand entries, each with its addresses and delay records)
  // is read once, straight into the groups: what they are not built of is checked and skipped.
  auto body = controller_get_text(endpoint, "/proxies", client);
  if (!body) return fail(body.error());
  return read_proxy_groups(*body);
}

namespace {

// The members "name", "kind", "now" and "fixed" of a group's object, null for what is absent.
void write_group_choice(core::json::Writer& w, const std::string& name, const std::string& kind,
                        const std::optional<std::string>& now, const std::optional<std::string>& fixed) {
  const auto optional_text = [&w](const std::optional<std::string>& v) {
    if (v)
      w.string(*v);
    else
      w.null();
  };
  // Writes into an object the caller has opened and closes itself, so the table can add "members"
  // after these four while a single selection ends with them.
  w.key("name");
  w.string(name);
  w.key("kind");
  w.string(kind);
  w.key("now");
  optional_text(now);
  w.key("fixed");
  optional_text(fixed);
}

}  // namespace

void write_proxy_group_members(core::json::Writer& w, const ProxyGroups& table) {
  // Adds its two members to an object that is already open, which lets a caller put members of its
  // own beside them.
  w.key("nodes");
  w.begin_array();
  for (const ProxyNode& n : table.nodes) {
    w.begin_object();
    w.key("name");
    w.string(n.name);
    w.key("kind");
    w.string(n.kind);
    w.key("alive");
    w.boolean(n.alive);
    w.key("delay_ms");
    if (n.delay_ms)
      w.unsigned_integer(*n.delay_ms);
    else
      w.null();
    w.end_object();
  }
  w.end_array();
  w.key("groups");
  w.begin_array();
  for (const ProxyGroup& g : table.groups) {
    w.begin_object();
    write_group_choice(w, g.name, g.kind, g.now, g.fixed);
    w.key("members");
    w.begin_array();
    // The members go out as the numbers held in the group, not as names.
    for (const std::uint32_t i : g.members) w.unsigned_integer(i);
    w.end_array();
    w.end_object();
  }
  w.end_array();
}

std::string write_proxy_groups(const ProxyGroups& table) {
  core::json::Writer w(core::json::Layout::Compact);
  w.begin_object();
  write_proxy_group_members(w, table);
  w.end_object();
  return w.take();
}

// Sorts by the place in `declared`, then undeclared groups in the order they came, then GLOBAL.
// With "B", "A" declared, the groups "A", "B", "X", "GLOBAL" get the places 1, 0, 2 and last, and
// become "B", "A", "X", "GLOBAL".
void order_proxy_groups(std::vector<ProxyGroup>& groups, const std::vector<std::string>& declared) {
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(declared.size());
  // try_emplace keeps the first place of a name declared twice. The keys are views of `declared`,
  // so moving the groups during the sort does not disturb them.
  for (std::size_t i = 0; i < declared.size(); ++i) position.try_emplace(declared[i], i);
  const auto key = [&](const ProxyGroup& g) {
    const auto it = position.find(g.name);
    return std::pair<bool, std::size_t>(g.name == "GLOBAL", it == position.end() ? declared.size() : it->second);
  };
  std::stable_sort(groups.begin(), groups.end(),
                   [&](const ProxyGroup& a, const ProxyGroup& b) { return key(a) < key(b); });
}

// Text that cannot be read, or that has no "proxy-groups" sequence, gives an empty list instead of
// an error. With an empty list order_proxy_groups merely puts GLOBAL last.
std::vector<std::string> profile_group_names(std::string_view profile_text) {
  std::vector<std::string> names;
  auto doc = core::yaml::read(profile_text);
  if (!doc || !doc->is_mapping()) return names;
  const core::yaml::Value* groups = doc->find("proxy-groups");
  if (groups == nullptr || !groups->is_sequence()) return names;
  for (const auto& g : groups->items()) {
    if (!g.untagged().is_mapping()) continue;
    const core::yaml::Value* name = g.untagged().find("name");
    // An item without a text name is passed over and the others keep their order.
    if (name != nullptr && name->as_string() != nullptr) names.push_back(*name->as_string());
  }
  return names;
}

std::string_view delay_class_name(DelayClass c) {
  switch (c) {
    case DelayClass::ok: return "ok";
    case DelayClass::timeout: return "timeout";
    case DelayClass::failed: return "failed";
    case DelayClass::controller: return "controller";
    case DelayClass::cancelled: return "cancelled";
    case DelayClass::skipped: return "skipped";
  }
  // Reached only by a value that matches none of the cases above.
  return "controller";
}

NodeDelayOutcome node_delay_request(const ControllerEndpoint& endpoint, std::string_view node,
                                    std::string_view probe_url, std::chrono::milliseconds limit) {
  const std::string path =
      fmt::format("{}?url={}&timeout=5000", controller_path({"/proxies", node, "delay"}), probe_url);
  ControllerClient client;
  // Bounds the request on this side. It is independent of the timeout in the query, which stays
  // 5000 whatever the caller passes.
  client.overall_limit = limit;
  auto reply = send_controller_request(controller_url_request(client, endpoint, "GET", path));
  if (!reply) {
    const ControllerFailure& f = reply.error();
    if (f.kind == ControllerFailureKind::body) return {DelayClass::controller, 0, f.description};
    // Sorts the blame: 504 and 503 speak about the node, 404 skips it, and a failure with another
    // status or none stays with the controller.
    DelayClass cls = DelayClass::controller;
    if (f.status == 504)
      cls = DelayClass::timeout;
    else if (f.status == 503)
      cls = DelayClass::failed;
    else if (f.status == 404)
      cls = DelayClass::skipped;
    return {cls, 0, fmt::format("node delay {}: {}", node, f.description)};
  }
  // Only 200 goes on to the body; another success status such as 204 is put down to the
  // controller.
  if (reply->status != 200)
    return {DelayClass::controller, 0, fmt::format("node delay {}: HTTP {}", node, reply->status)};
  auto body = parse_controller_json(reply->body);
  if (!body) return {DelayClass::controller, 0, localized(body.error())};
  const Json* delay = member(*body, "delay");
  const auto d = delay == nullptr ? std::nullopt : json_access::whole(*delay);
  if (!d) return {DelayClass::controller, 0, fmt::format("node delay {}: no delay field", node)};
  // A zero is a failed probe and not a very fast one, so an `ok` outcome carries a delay above 0.
  if (*d == 0) return {DelayClass::failed, 0, fmt::format("node delay {}: zero delay", node)};
  return {DelayClass::ok, *d, {}};
}

[[nodiscard]] Result<std::map<std::string, std::uint64_t>> group_delay_request(const ControllerEndpoint& endpoint,
                                                                               std::string_view group) {
  const std::string path =
      fmt::format("{}?url={}&timeout=5000", controller_path({"/group", group, "delay"}), kPrimaryProbeUrl);
  ControllerClient client;
  client.overall_limit = std::chrono::seconds(30);
  auto reply = send_controller_request(controller_url_request(client, endpoint, "GET", path));
  if (!reply) {
    // A body failure passes its description on unchanged; other failures are worded with the
    // group's name.
    if (reply.error().kind == ControllerFailureKind::body)
      return fail(core::Message::verbatim(reply.error().description));
    return fail(texts::group_delay_failed(group, reply.error().description));
  }
  auto body = parse_controller_json(reply->body);
  if (!body) return fail(body.error());
  std::map<std::string, std::uint64_t> out;
  // Valid JSON that is no object gives an empty map and not an error.
  if (!body->is_object()) return out;
  for (const auto& [name, value] : body->items()) {
    const auto d = json_access::whole(value);
    // Members without a delay above 0 are left out: {"A":120,"B":0} yields only A. A caller has to
    // read a missing name as "no usable delay".
    if (d && *d > 0) out.emplace(name, *d);
  }
  return out;
}

// Finds where traffic goes that no other rule takes. A config whose first non-blank character is
// '{' is read as JSON, and its route.final is the answer; if that fails, the line scan is not
// tried. Other text is searched line by line for a MATCH rule, without a YAML reader.
std::optional<std::string> config_final_target(std::string_view config) {
  const auto first = config.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && config[first] == '{') {
    const auto doc = nlohmann::json::parse(config, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto route = doc.find("route");
    if (route == doc.end() || !route->is_object()) return std::nullopt;
    const auto final_target = route->find("final");
    if (final_target == route->end() || !final_target->is_string()) return std::nullopt;
    return final_target->get<std::string>();
  }
  const auto trim = [](std::string_view t) {
    const auto b = t.find_first_not_of(" \t");
    if (b == std::string_view::npos) return std::string_view();
    // The last search cannot come back empty-handed, as the first has already found a character to
    // keep: "  a " has both at index 2, which gives length 1.
    return t.substr(b, t.find_last_not_of(" \t") - b + 1);
  };
  while (!config.empty()) {
    const auto end = config.find('\n');
    std::string_view line = config.substr(0, end);
    // Each pass takes a line and its '\n' off the front; a last line without '\n' leaves an empty
    // view, which ends the loop.
    config = end == std::string_view::npos ? std::string_view() : config.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A list item of the rules: "- MATCH,Proxy", quoted or not.
    line = trim(line);
    if (line.starts_with('-')) line = trim(line.substr(1));
    if (!line.empty() && (line.front() == '\'' || line.front() == '"')) {
      const char quote = line.front();
      line.remove_prefix(1);
      // Cuts at the closing quote, which also drops whatever follows it: "- 'MATCH,Proxy' # x" has
      // become MATCH,Proxy here.
      if (const auto close = line.find(quote); close != std::string_view::npos) line = line.substr(0, close);
    }
    // "match," has six characters, so a shorter line cannot be the rule, and the substr(6) below
    // stays within the line.
    if (line.size() < 6) continue;
    std::string head(line.substr(0, 6));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (head != "match,") continue;
    std::string_view target = line.substr(6);
    // Only the part up to the next comma counts: "MATCH,Proxy,extra" gives "Proxy". With no
    // further comma, find returns npos and substr takes the rest.
    target = trim(target.substr(0, target.find(',')));
    // The first MATCH line settles the search, even when its target is empty.
    if (target.empty()) return std::nullopt;
    return std::string(target);
  }
  return std::nullopt;
}

[[nodiscard]] Result<CurrentOutbound> resolve_current_outbound(const ControllerEndpoint& endpoint,
                                                               const std::optional<std::string>& fallback) {
  auto configs = controller_get_json(endpoint, "/configs");
  if (!configs) return fail(configs.error());
  CurrentOutbound out;
  // A reply without a text "mode" counts as rule mode. This spelling is what the result keeps; the
  // comparisons below use a lower-case copy.
  out.mode = text_member(*configs, "mode").value_or("rule");

  ControllerClient client;
  client.body_limit = kProxiesBodyLimit;
  auto reply = controller_get_json(endpoint, "/proxies", client);
  if (!reply) return fail(reply.error());
  const Json* proxies = member(*reply, "proxies");
  if (proxies == nullptr || !proxies->is_object()) return fail(texts::malformed_proxies());

  std::optional<std::string> entry;
  std::string mode = out.mode;
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
  if (mode == "global" || mode == "direct") {
    // mihomo sends everything through GLOBAL or DIRECT itself (its mode is "global" or "direct").
    // sing-box (which reports "Global" and "Direct") routes a mode only through the rules that name
    // it, ahead of the others: the first rule of the engine's list whose description is
    // "clash_mode=<mode>" names where the traffic goes, with the action "route(<outbound>)". Its
    // synthetic GLOBAL entry names the route's default outbound instead, which is not where global
    // mode sends anything.
    if (auto rules = controller_get_json(endpoint, "/rules")) {
      // A failed /rules request is tolerated in this branch, since GLOBAL or DIRECT can still
      // stand in below.
      const Json* list = member(*rules, "rules");
      if (list != nullptr && list->is_array()) {
        for (const auto& rule : *list) {
          auto payload = text_member(rule, "payload");
          auto action = text_member(rule, "proxy");
          if (!payload || !action || !payload->starts_with("clash_mode=")) continue;
          // 11 is the length of "clash_mode=", so "clash_mode=Global" leaves "Global", compared in
          // lower case.
          std::string named = payload->substr(11);
          std::transform(named.begin(), named.end(), named.begin(), [](unsigned char c) { return std::tolower(c); });
          // "route()" has 7 characters and names nothing, hence the size test. It also keeps the
          // length below from being zero.
          if (named != mode || !action->starts_with("route(") || !action->ends_with(")") || action->size() <= 7)
            continue;
          // Strips the six characters of "route(" and the closing bracket: "route(Proxy)" has 12
          // characters, so 5 are taken from index 6, giving "Proxy".
          entry = action->substr(6, action->size() - 7);
          break;
        }
      }
    }
    if (!entry) entry = mode == "global" ? "GLOBAL" : "DIRECT";
  } else {
    auto rules = controller_get_json(endpoint, "/rules");
    // Without the rules there is nothing to tell the target from in this mode, so here the failure
    // is passed on.
    if (!rules) return fail(rules.error());
    const Json* list = member(*rules, "rules");
    if (list != nullptr && list->is_array()) {
      // Searched from the end, so the last "match" rule counts, in whatever case its type is
      // written.
      for (auto it = list->rbegin(); it != list->rend(); ++it) {
        const auto type = text_member(*it, "type");
        if (!type) continue;
        std::string lower = *type;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower != "match") continue;
        // If that rule has no text "proxy", `entry` stays empty and the fallback applies; earlier
        // rules are not tried.
        entry = text_member(*it, "proxy");
        break;
      }
    }
    if (!entry) entry = fallback.value_or("DIRECT");
  }

  if (*entry == "DIRECT" || *entry == "REJECT") {
    // These two are final names and are not looked up for a further choice, so delay_ms stays
    // empty.
    out.node = *entry;
  } else {
    std::string name = *entry;
    // Follows each group's "now" to the next name. With Proxy choosing Auto and Auto choosing
    // NodeA, the third lookup finds no "now" and takes NodeA's delay. At most six lookups are
    // made, so groups that choose each other cannot loop forever; the name reached by then is
    // reported without a delay.
    for (int lookup = 1;; ++lookup) {
      const auto it = proxies->find(name);
      // A name that the reply does not list is still reported as the node, without a delay.
      if (it == proxies->end()) break;
      const Json* now = member(*it, "now");
      if (now != nullptr && now->is_string()) {
        const std::string next = now->get<std::string>();
        // A group with no current choice is itself reported as the node.
        if (next.empty()) break;
        name = next;
        if (lookup == 6) break;
        continue;
      }
      out.delay_ms = proxy_latest_delay(*it);
      break;
    }
    out.node = name;
  }
  // Holds the starting name alone; the groups passed on the way are not recorded.
  out.chain = {*entry};
  if (const auto it = proxies->find(out.node); it != proxies->end()) {
    const Json* all = member(*it, "all");
    // A group gets no node_type, which test_outbound_delay takes as a reason not to probe.
    if (all == nullptr || !all->is_array()) out.node_type = text_member(*it, "type");
  }
  return out;
}

// node_type is not written; within these functions it only guides test_outbound_delay.
std::string current_outbound_json(const CurrentOutbound& o) {
  core::json::Writer w(core::json::Layout::Compact);
  w.begin_object();
  w.key("mode");
  w.string(o.mode);
  w.key("node");
  w.string(o.node);
  w.key("delay_ms");
  if (o.delay_ms)
    w.unsigned_integer(*o.delay_ms);
  else
    w.null();
  w.key("chain");
  w.begin_array();
  for (const auto& c : o.chain) w.string(c);
  w.end_array();
  w.end_object();
  return w.take();
}

// Encodes byte by byte, so a character of several bytes becomes several escapes: "a b/é" gives
// "a+b%2F%C3%A9".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Needed for the table lookups below: a plain char may be negative, and its shifted value
    // would index outside kHex.
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
        b == '.' || b == '_') {
      out.push_back(ch);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

// Passed needs a delay above 0 and Failed needs a 503 or 504 from the controller. Whatever else
// happens, such as an unreachable controller or an outbound that cannot be probed, is Inconclusive
// and says nothing against the outbound.
OutboundCheck test_outbound_delay(const ControllerEndpoint& endpoint, std::string_view probe_url) {
  auto outbound = resolve_current_outbound(endpoint, std::nullopt);
  if (!outbound) return OutboundCheck::Inconclusive;
  // sing-box reports its mode capitalised ("Rule", "Global").
  const std::string mode = core::text::ascii_lower(outbound->mode);
  if (mode != "rule" && mode != "global") return OutboundCheck::Inconclusive;
  // Compared with exact case, which is why "DNS" and "Dns" both stand here. A missing type, as for
  // a group, ends the check in the same way.
  static constexpr std::string_view kNoDelay[] = {"DNS", "Dns", "Pass", "Direct", "Reject", "RejectDrop", "Compatible"};
  if (!outbound->node_type ||
      std::find(std::begin(kNoDelay), std::end(kNoDelay), *outbound->node_type) != std::end(kNoDelay))
    return OutboundCheck::Inconclusive;
  const std::string path = fmt::format("{}?url={}&timeout=3000", controller_path({"/proxies", outbound->node, "delay"}),
                                       form_encode(probe_url));
  auto reply = send_controller_request(controller_request(endpoint, "GET", path));
  if (!reply) {
    if (reply.error().status == 503 || reply.error().status == 504) return OutboundCheck::Failed;
    return OutboundCheck::Inconclusive;
  }
  auto body = parse_controller_json(reply->body);
  if (!body) return OutboundCheck::Inconclusive;
  const Json* delay = member(*body, "delay");
  const auto d = delay == nullptr ? std::nullopt : json_access::whole(*delay);
  // A zero or missing delay is Inconclusive here, unlike node_delay_request, which calls a zero
  // failed.
  return d && *d > 0 ? OutboundCheck::Passed : OutboundCheck::Inconclusive;
}

namespace {

// A group's reply as a choice reads it: the name, kind, choice and pinned member (each when it is
// a text), and whether `member` is a text of its "all". Read from the reply's text with the strict
// reader; nothing of "all" is kept.
struct GroupReply {
  // Tells a reply that is no object from an object without the wanted members;
  // load_group_selection refuses only the former.
  bool object = false;
  std::optional<std::string> name, type, now, fixed;
  bool listed = false;
};

[[nodiscard]] Result<GroupReply> read_group_reply(std::string_view body, std::string_view path,
                                                  std::optional<std::string_view> member) {
  namespace cj = core::json;
  // Bytes that are not UTF-8 are read as U+FFFD, as in every controller reply.
  const bool well_formed = core::text::is_valid_utf8(body);
  // Must outlive `r`, which reads from it when the body was not UTF-8.
  const std::string repaired = well_formed ? std::string() : controller_json_text(body);
  cj::Reader r(well_formed ? body : std::string_view(repaired));
  std::string buffer;
  GroupReply out;
  auto text = [&](std::optional<std::string>& into) -> cj::Status {
    into.reset();
    if (r.peek() != '"') return r.skip_value();
    std::string_view view;
    if (auto s = r.read_string(view, buffer); !s) return s;
    // Copied, since the view may lie in `buffer`, which the next text overwrites, and the result
    // outlives the body.
    into = std::string(view);
    return {};
  };
  auto all = [&]() -> cj::Status {
    out.listed = false;
    // With no member to look for, the array is passed over unread by the callback.
    if (!member || r.peek() != '[') return r.skip_value();
    return r.read_array("any valid JSON value", [&]() -> cj::Status {
      if (r.peek() != '"') return r.skip_value();
      std::string_view name;
      if (auto s = r.read_string(name, buffer); !s) return s;
      // No early exit on a match: the reader still has to get past the rest of the array to reach
      // the members after it.
      if (name == *member) out.listed = true;
      return {};
    });
  };
  auto read = [&]() -> cj::Status {
    if (r.peek() != '{') return r.skip_value();
    out.object = true;
    // The keys are read into a buffer of their own: the values use `buffer`.
    return r.read_object("any valid JSON value", [&](std::string_view key) -> cj::Status {
      return key == "name"    ? text(out.name)
             : key == "type"  ? text(out.type)
             : key == "now"   ? text(out.now)
             : key == "fixed" ? text(out.fixed)
             : key == "all"   ? all()
                              : r.skip_value();
    });
  };
  if (auto s = read(); !s) return fail(texts::decode_failed(path, s.error().to_string()));
  if (auto s = r.finish(); !s) return fail(texts::decode_failed(path, s.error().to_string()));
  return out;
}

GroupSelection selection_of(const GroupReply& reply, std::string_view group) {
  GroupSelection s;
  // The name that was asked for stands in when the reply gives none.
  s.name = reply.name.value_or(std::string(group));
  s.kind = reply.type.value_or("");
  s.now = reply.now;
  if (reply.fixed && !reply.fixed->empty()) s.fixed = reply.fixed;
  return s;
}

}  // namespace

[[nodiscard]] Result<std::optional<GroupSelection>> select_group_member(const ControllerEndpoint& endpoint,
                                                                        std::string_view group,
                                                                        std::string_view member_name) {
  const std::string path = controller_path({"/proxies", group});
  auto body = controller_get_text(endpoint, path);
  if (!body) return fail(body.error());
  auto info = read_group_reply(*body, path, member_name);
  if (!info) return fail(info.error());
  // Tested before anything is sent, so a name outside the group changes nothing. A reply that is
  // no object ends here too, as nothing was listed.
  if (!info->listed) return fail(texts::not_a_group_member());
  const bool selector = info->type == "Selector";
  if (selector) {
    auto target = controller_get_json(endpoint, controller_path({"/proxies", member_name}));
    if (!target) return fail(target.error());
    const auto fixed = text_member(*target, "fixed");
    // When the chosen member is itself a URLTest group with a pinned member, the pin is removed
    // first, so that the group picks automatically once chosen. A failure here stops the call
    // before the choice is sent; if the PUT fails later, the pin is already gone.
    if (text_member(*target, "type") == "URLTest" && fixed && !fixed->empty()) {
      if (auto r = restore_group_auto_selection(endpoint, member_name); !r) return fail(r.error());
    }
  }
  Json put = Json::object();
  put["name"] = std::string(member_name);
  auto reply = send_controller_request(controller_request(endpoint, "PUT", path), put.dump());
  if (!reply) return fail(texts::select_failed(group, reply.error().description));
  if (reply->status >= 300) return fail(texts::select_status(group, reply->status));
  // For other kinds the choice was sent, but the resulting state is not worked out here; the empty
  // value means success, and load_group_selection can fetch the state.
  if (!selector) return std::optional<GroupSelection>();
  GroupSelection chosen = selection_of(*info, group);
  // `info` was read before the PUT and still has the old choice, so the new name is put in its
  // place without a second request.
  chosen.now = std::string(member_name);
  return std::optional<GroupSelection>(std::move(chosen));
}

[[nodiscard]] Result<GroupSelection> load_group_selection(const ControllerEndpoint& endpoint, std::string_view group) {
  const std::string path = controller_path({"/proxies", group});
  auto body = controller_get_text(endpoint, path);
  if (!body) return fail(body.error());
  auto info = read_group_reply(*body, path, std::nullopt);
  if (!info) return fail(info.error());
  // Valid JSON of another kind would otherwise pass as a selection with empty fields.
  if (!info->object) return fail(texts::malformed_group(group));
  return selection_of(*info, group);
}

std::string write_group_selection(const GroupSelection& selection) {
  core::json::Writer w(core::json::Layout::Compact);
  w.begin_object();
  write_group_choice(w, selection.name, selection.kind, selection.now, selection.fixed);
  w.end_object();
  return w.take();
}

[[nodiscard]] Result<> restore_group_auto_selection(const ControllerEndpoint& endpoint, std::string_view group) {
  auto info = controller_get_json(endpoint, controller_path({"/proxies", group}));
  if (!info) return fail(info.error());
  const auto fixed = text_member(*info, "fixed");
  // A missing "fixed" is refused, while an empty one passes this test: the group can choose
  // automatically and already does.
  if (text_member(*info, "type") != "URLTest" || !fixed) return fail(texts::no_automatic_selection());
  // Nothing is pinned, so the call succeeds without sending a DELETE.
  if (fixed->empty()) return {};
  auto reply = send_controller_request(controller_request(endpoint, "DELETE", controller_path({"/proxies", group})));
  if (!reply) return fail(texts::restore_selection_failed(reply.error().description));
  return {};
}

}  // namespace velmoran::app::bridge
