#include "app/engine/bridge/proxies.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "app/engine/bridge/json_access.h"
#include "core/json/writer.h"
#include "core/yaml/yaml.h"

namespace velmoran::app::bridge {

using Json = nlohmann::json;

namespace {

using json_access::member;

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const std::string* t = json_access::text(object, key);
  return t == nullptr ? std::nullopt : std::optional<std::string>(*t);
}

std::optional<std::uint64_t> history_delay(const Json& holder) {
  const Json* history = member(holder, "history");
  if (history == nullptr || !history->is_array() || history->empty()) return std::nullopt;
  const Json* delay = member(history->back(), "delay");
  if (delay == nullptr) return std::nullopt;
  const auto d = json_access::whole(*delay);
  if (!d || *d == 0) return std::nullopt;
  return d;
}

bool skipped_group_kind(std::string_view kind) {
  return kind == "Direct" || kind == "Reject" || kind == "Pass" || kind == "Compatible";
}

}  // namespace

std::optional<std::uint64_t> proxy_latest_delay(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const Json* extra = member(entry, "extra");
  if (extra != nullptr && extra->is_object() && !extra->empty()) {
    if (const Json* primary = member(*extra, kPrimaryProbeUrl)) return history_delay(*primary);
    if (member(*extra, kSecondProbeUrl) != nullptr || member(*extra, kSecureProbeUrl) != nullptr) return std::nullopt;
  }
  return history_delay(entry);
}

[[nodiscard]] std::expected<std::vector<ProxyGroup>, std::string> proxy_groups_of(const Json& reply) {
  const Json* proxies = member(reply, "proxies");
  if (proxies == nullptr || !proxies->is_object()) return std::unexpected(std::string("malformed /proxies"));
  std::vector<ProxyGroup> groups;
  // nlohmann's object is a std::map: its entries come in byte order of their names.
  for (const auto& [name, entry] : proxies->items()) {
    const Json* all = member(entry, "all");
    if (all == nullptr || !all->is_array()) continue;
    ProxyGroup g;
    g.kind = text_member(entry, "type").value_or("");
    if (skipped_group_kind(g.kind)) continue;
    g.name = name;
    g.now = text_member(entry, "now");
    if (auto fixed = text_member(entry, "fixed"); fixed && !fixed->empty()) g.fixed = std::move(fixed);
    g.nodes.reserve(all->size());
    for (const Json& m : *all) {
      if (!m.is_string()) continue;
      ProxyNode node;
      node.name = m.get<std::string>();
      const auto it = proxies->find(node.name);
      if (it != proxies->end() && it->is_object()) {
        node.kind = text_member(*it, "type").value_or("");
        const Json* alive = member(*it, "alive");
        node.alive = alive == nullptr || !alive->is_boolean() || alive->get<bool>();
        node.delay_ms = proxy_latest_delay(*it);
      }
      g.nodes.push_back(std::move(node));
    }
    groups.push_back(std::move(g));
  }
  std::stable_partition(groups.begin(), groups.end(), [](const ProxyGroup& g) { return g.name != "GLOBAL"; });
  return groups;
}

bool proxy_groups_read(std::span<const std::string> path) {
  const auto at = [&](std::size_t i, std::string_view key) { return path[i] == key; };
  switch (path.size()) {
    case 1: return at(0, "proxies");
    case 2: return true;  // every entry by its name
    case 3:
      for (std::string_view key : {"type", "all", "now", "fixed", "alive", "history", "extra"})
        if (at(2, key)) return true;
      return false;
    case 4:  // a history record's delay; the probe URLs' histories
      if (at(2, "history")) return at(3, "delay");
      return at(2, "extra") && (at(3, kPrimaryProbeUrl) || at(3, kSecureProbeUrl) || at(3, kSecondProbeUrl));
    case 5: return at(2, "extra") && at(4, "history");
    case 6: return at(2, "extra") && at(4, "history") && at(5, "delay");
    default: return false;
  }
}

[[nodiscard]] std::expected<std::vector<ProxyGroup>, std::string> load_proxy_groups(
    const ControllerEndpoint& endpoint) {
  ControllerClient client;
  client.body_limit = kProxiesBodyLimit;
  // A large subscription's reply is mostly what the groups are not built of (addresses, every
  // history record's time, the other probe URLs' records): it is skipped, not built.
  static const core::json::MemberFilter kRead = proxy_groups_read;
  auto reply = controller_get_json(endpoint, "/proxies", client, &kRead);
  if (!reply) return std::unexpected(reply.error());
  return proxy_groups_of(*reply);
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

std::string write_proxy_group_list(const std::vector<ProxyGroup>& groups) {
  core::json::Writer w(core::json::Layout::Compact);
  w.begin_array();
  for (const auto& g : groups) {
    w.begin_object();
    write_group_choice(w, g.name, g.kind, g.now, g.fixed);
    w.key("nodes");
    w.begin_array();
    for (const auto& n : g.nodes) {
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
    w.end_object();
  }
  w.end_array();
  return w.take();
}

void order_proxy_groups(std::vector<ProxyGroup>& groups, const std::vector<std::string>& declared) {
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(declared.size());
  for (std::size_t i = 0; i < declared.size(); ++i) position.try_emplace(declared[i], i);
  const auto key = [&](const ProxyGroup& g) {
    const auto it = position.find(g.name);
    return std::pair<bool, std::size_t>(g.name == "GLOBAL", it == position.end() ? declared.size() : it->second);
  };
  std::stable_sort(groups.begin(), groups.end(),
                   [&](const ProxyGroup& a, const ProxyGroup& b) { return key(a) < key(b); });
}

std::vector<std::string> profile_group_names(std::string_view profile_text) {
  std::vector<std::string> names;
  auto doc = core::yaml::read(profile_text);
  if (!doc || !doc->is_mapping()) return names;
  const core::yaml::Value* groups = doc->find("proxy-groups");
  if (groups == nullptr || !groups->is_sequence()) return names;
  for (const auto& g : groups->items()) {
    if (!g.untagged().is_mapping()) continue;
    const core::yaml::Value* name = g.untagged().find("name");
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
  return "controller";
}

NodeDelayOutcome node_delay_request(const ControllerEndpoint& endpoint, std::string_view node,
                                    std::string_view probe_url, std::chrono::milliseconds limit) {
  const std::string path =
      fmt::format("{}?url={}&timeout=5000", controller_path({"/proxies", node, "delay"}), probe_url);
  ControllerClient client;
  client.overall_limit = limit;
  auto reply = send_controller_request(controller_url_request(client, endpoint, "GET", path));
  if (!reply) {
    const ControllerFailure& f = reply.error();
    if (f.kind == ControllerFailureKind::body) return {DelayClass::controller, 0, f.description};
    DelayClass cls = DelayClass::controller;
    if (f.status == 504)
      cls = DelayClass::timeout;
    else if (f.status == 503)
      cls = DelayClass::failed;
    else if (f.status == 404)
      cls = DelayClass::skipped;
    return {cls, 0, fmt::format("node delay {}: {}", node, f.description)};
  }
  if (reply->status != 200)
    return {DelayClass::controller, 0, fmt::format("node delay {}: HTTP {}", node, reply->status)};
  auto body = parse_controller_json(reply->body);
  if (!body) return {DelayClass::controller, 0, body.error()};
  const Json* delay = member(*body, "delay");
  const auto d = delay == nullptr ? std::nullopt : json_access::whole(*delay);
  if (!d) return {DelayClass::controller, 0, fmt::format("node delay {}: no delay field", node)};
  if (*d == 0) return {DelayClass::failed, 0, fmt::format("node delay {}: zero delay", node)};
  return {DelayClass::ok, *d, {}};
}

[[nodiscard]] std::expected<std::map<std::string, std::uint64_t>, std::string> group_delay_request(
    const ControllerEndpoint& endpoint, std::string_view group) {
  const std::string path =
      fmt::format("{}?url={}&timeout=5000", controller_path({"/group", group, "delay"}), kPrimaryProbeUrl);
  ControllerClient client;
  client.overall_limit = std::chrono::seconds(30);
  auto reply = send_controller_request(controller_url_request(client, endpoint, "GET", path));
  if (!reply) {
    if (reply.error().kind == ControllerFailureKind::body) return std::unexpected(reply.error().description);
    return std::unexpected(fmt::format("group delay {}: {}", group, reply.error().description));
  }
  auto body = parse_controller_json(reply->body);
  if (!body) return std::unexpected(body.error());
  std::map<std::string, std::uint64_t> out;
  if (!body->is_object()) return out;
  for (const auto& [name, value] : body->items()) {
    const auto d = json_access::whole(value);
    if (d && *d > 0) out.emplace(name, *d);
  }
  return out;
}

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
    return t.substr(b, t.find_last_not_of(" \t") - b + 1);
  };
  while (!config.empty()) {
    const auto end = config.find('\n');
    std::string_view line = config.substr(0, end);
    config = end == std::string_view::npos ? std::string_view() : config.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A list item of the rules: "- MATCH,Proxy", quoted or not.
    line = trim(line);
    if (line.starts_with('-')) line = trim(line.substr(1));
    if (!line.empty() && (line.front() == '\'' || line.front() == '"')) {
      const char quote = line.front();
      line.remove_prefix(1);
      if (const auto close = line.find(quote); close != std::string_view::npos) line = line.substr(0, close);
    }
    if (line.size() < 6) continue;
    std::string head(line.substr(0, 6));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (head != "match,") continue;
    std::string_view target = line.substr(6);
    target = trim(target.substr(0, target.find(',')));
    if (target.empty()) return std::nullopt;
    return std::string(target);
  }
  return std::nullopt;
}

[[nodiscard]] std::expected<CurrentOutbound, std::string> resolve_current_outbound(
    const ControllerEndpoint& endpoint, const std::optional<std::string>& fallback) {
  auto configs = controller_get_json(endpoint, "/configs");
  if (!configs) return std::unexpected(configs.error());
  CurrentOutbound out;
  out.mode = text_member(*configs, "mode").value_or("rule");

  ControllerClient client;
  client.body_limit = kProxiesBodyLimit;
  auto reply = controller_get_json(endpoint, "/proxies", client);
  if (!reply) return std::unexpected(reply.error());
  const Json* proxies = member(*reply, "proxies");
  if (proxies == nullptr || !proxies->is_object()) return std::unexpected(std::string("malformed /proxies"));

  std::optional<std::string> entry;
  if (out.mode == "global") {
    entry = "GLOBAL";
  } else {
    auto rules = controller_get_json(endpoint, "/rules");
    if (!rules) return std::unexpected(rules.error());
    const Json* list = member(*rules, "rules");
    if (list != nullptr && list->is_array()) {
      for (auto it = list->rbegin(); it != list->rend(); ++it) {
        const auto type = text_member(*it, "type");
        if (!type) continue;
        std::string lower = *type;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower != "match") continue;
        entry = text_member(*it, "proxy");
        break;
      }
    }
    if (!entry) entry = fallback.value_or("DIRECT");
  }

  if (*entry == "DIRECT" || *entry == "REJECT") {
    out.node = *entry;
  } else {
    std::string name = *entry;
    for (int lookup = 1;; ++lookup) {
      const auto it = proxies->find(name);
      if (it == proxies->end()) break;
      const Json* now = member(*it, "now");
      if (now != nullptr && now->is_string()) {
        const std::string next = now->get<std::string>();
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
  out.chain = {*entry};
  if (const auto it = proxies->find(out.node); it != proxies->end()) {
    const Json* all = member(*it, "all");
    if (all == nullptr || !all->is_array()) out.node_type = text_member(*it, "type");
  }
  return out;
}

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

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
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

OutboundCheck test_outbound_delay(const ControllerEndpoint& endpoint, std::string_view probe_url) {
  auto outbound = resolve_current_outbound(endpoint, std::nullopt);
  if (!outbound) return OutboundCheck::Inconclusive;
  if (outbound->mode != "rule" && outbound->mode != "global") return OutboundCheck::Inconclusive;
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
  return d && *d > 0 ? OutboundCheck::Passed : OutboundCheck::Inconclusive;
}

[[nodiscard]] std::expected<void, std::string> select_group_member(const ControllerEndpoint& endpoint,
                                                                   std::string_view group,
                                                                   std::string_view member_name) {
  auto info = controller_get_json(endpoint, controller_path({"/proxies", group}));
  if (!info) return std::unexpected(info.error());
  const Json* all = member(*info, "all");
  const bool listed = all != nullptr && all->is_array() && std::any_of(all->begin(), all->end(), [&](const Json& m) {
                        return m.is_string() && m.get_ref<const std::string&>() == member_name;
                      });
  if (!listed) return std::unexpected(std::string("node is not a member of this group"));
  if (text_member(*info, "type") == "Selector") {
    auto target = controller_get_json(endpoint, controller_path({"/proxies", member_name}));
    if (!target) return std::unexpected(target.error());
    const auto fixed = text_member(*target, "fixed");
    if (text_member(*target, "type") == "URLTest" && fixed && !fixed->empty()) {
      if (auto r = restore_group_auto_selection(endpoint, member_name); !r) return r;
    }
  }
  Json body = Json::object();
  body["name"] = std::string(member_name);
  auto reply =
      send_controller_request(controller_request(endpoint, "PUT", controller_path({"/proxies", group})), body.dump());
  if (!reply) return std::unexpected(fmt::format("select {}: {}", group, reply.error().description));
  if (reply->status >= 300) return std::unexpected(fmt::format("select {}: HTTP {}", group, reply->status));
  return {};
}

[[nodiscard]] std::expected<GroupSelection, std::string> load_group_selection(const ControllerEndpoint& endpoint,
                                                                              std::string_view group) {
  auto info = controller_get_json(endpoint, controller_path({"/proxies", group}));
  if (!info) return std::unexpected(info.error());
  if (!info->is_object()) return std::unexpected(fmt::format("malformed /proxies/{}", group));
  GroupSelection s;
  s.name = text_member(*info, "name").value_or(std::string(group));
  s.kind = text_member(*info, "type").value_or("");
  s.now = text_member(*info, "now");
  if (auto fixed = text_member(*info, "fixed"); fixed && !fixed->empty()) s.fixed = std::move(fixed);
  return s;
}

std::string write_group_selection(const GroupSelection& selection) {
  core::json::Writer w(core::json::Layout::Compact);
  w.begin_object();
  write_group_choice(w, selection.name, selection.kind, selection.now, selection.fixed);
  w.end_object();
  return w.take();
}

[[nodiscard]] std::expected<void, std::string> restore_group_auto_selection(const ControllerEndpoint& endpoint,
                                                                            std::string_view group) {
  auto info = controller_get_json(endpoint, controller_path({"/proxies", group}));
  if (!info) return std::unexpected(info.error());
  const auto fixed = text_member(*info, "fixed");
  if (text_member(*info, "type") != "URLTest" || !fixed)
    return std::unexpected(std::string("this group does not support restoring automatic selection"));
  if (fixed->empty()) return {};
  auto reply = send_controller_request(controller_request(endpoint, "DELETE", controller_path({"/proxies", group})));
  if (!reply) return std::unexpected(fmt::format("restore automatic selection: {}", reply.error().description));
  return {};
}

}  // namespace velmoran::app::bridge
