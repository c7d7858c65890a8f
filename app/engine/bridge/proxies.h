#pragma once
// The engine's proxies and groups as the application reads them: the groups with their members and
// latest delays, the delay request of one node and of a whole group, the outbound that traffic
// takes now, and the selection of a group's member. Every call blocks for at most its client's
// time limit and is made from a blocking worker or a thread of its own.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/engine/bridge/controller.h"
#include "core/json/writer.h"

namespace velmoran::app::bridge {

// Delay histories are recorded per test URL; these three are the application's own. The primary
// one (plain HTTP) is what the node and group tests of the application use; the secure one is its
// HTTPS form; the second one is another provider's, over HTTPS.
inline constexpr std::string_view kPrimaryProbeUrl = "http://www.gstatic.com/generate_204";
inline constexpr std::string_view kSecureProbeUrl = "https://www.gstatic.com/generate_204";
inline constexpr std::string_view kSecondProbeUrl = "https://cp.cloudflare.com/generate_204";

struct ProxyNode {
  std::string name;
  std::string kind;  // the member's "type"; empty when the engine gives none
  bool alive = true;
  std::optional<std::uint64_t> delay_ms;
  bool operator==(const ProxyNode&) const = default;
};

// One group of the engine. Its members are the indices of their nodes in the table's `nodes`.
struct ProxyGroup {
  std::string name;
  std::string kind;
  std::optional<std::string> now;      // present whenever the engine gives a text, even an empty one
  std::optional<std::string> fixed;    // an empty pinned member counts as none
  std::vector<std::uint32_t> members;  // in the order of the engine's "all"
  bool operator==(const ProxyGroup&) const = default;
};

// The engine's groups with each member node once. A large subscription names every node in its
// own groups and again in GLOBAL and in region and test groups, hundreds of thousands of times in
// all: the nodes are built, kept and written once, and the groups refer to them.
struct ProxyGroups {
  std::vector<ProxyNode> nodes;    // one per member name, in the order the groups first name them
  std::vector<ProxyGroup> groups;  // in byte order of their names, "GLOBAL" last
  const ProxyNode& node(std::uint32_t index) const { return nodes[index]; }
  // The group of that name, or null.
  const ProxyGroup* find(std::string_view name) const;
  bool operator==(const ProxyGroups&) const = default;
};

// Puts a table together: each node once, by name. The names handed in must outlive the builder.
class ProxyGroupsBuilder {
 public:
  ProxyGroup& add_group(std::string name, std::string kind, std::optional<std::string> now,
                        std::optional<std::string> fixed);
  // Appends a member to the group added last; `make_node` gives its node the first time the name is
  // met (a later member of that name refers to the same node).
  template <class MakeNode>
  void add_member(std::string_view name, MakeNode&& make_node) {
    const auto [at, fresh] = index_.try_emplace(name, static_cast<std::uint32_t>(out_.nodes.size()));
    if (fresh) out_.nodes.push_back(make_node());
    out_.groups.back().members.push_back(at->second);
  }
  // The table, with a group named "GLOBAL" moved after all others.
  ProxyGroups finish();

 private:
  ProxyGroups out_;
  std::unordered_map<std::string_view, std::uint32_t> index_;
};

// A reply of GET /proxies holds every node of the subscription with its delay histories; a large
// subscription (many thousand nodes, each with its histories per test URL) exceeds the general
// 10 MiB reply limit, so the proxies are read up to this limit.
inline constexpr std::size_t kProxiesBodyLimit = 64 * 1024 * 1024;

// What one reply may expand to once read: the entries of its proxies object and the member names of
// all its entries together. A large subscription has some ten thousand entries and half a million
// member names (350 groups of 1,500 members); a reply past either limit is refused as a whole,
// before its groups are built, so that a reply of small entries or of long member lists cannot
// make the application hold many times its own size.
struct ProxyReplyLimits {
  std::size_t entries = 200'000;
  std::size_t members = std::size_t{1} << 20;
};

// GET /proxies: the groups (entries holding an "all" array, except the types Direct, Reject,
// Compatible and Pass) in byte order of their names, "GLOBAL" last. Errors: the texts of
// controller_get_text, "decode /proxies: {parser message}", "malformed /proxies", or the limits'
// refusals (texts::too_many_proxies, texts::too_many_group_members).
[[nodiscard]] Result<ProxyGroups> load_proxy_groups(const ControllerEndpoint& endpoint);
// The same from the reply's text, read once and never decoded whole: what the groups are not made
// of (addresses, record times, other URLs' histories), which a large subscription's reply mostly
// consists of, is checked and skipped. A member or entry given twice counts with its last value.
[[nodiscard]] Result<ProxyGroups> read_proxy_groups(std::string_view body, const ProxyReplyLimits& limits = {});

// The latest delay of one entry of the engine's proxies object: from the primary probe URL's
// history in "extra" when there is one (none when only the other two probe URLs are there),
// else from the entry's own history; a last delay of 0 is none.
std::optional<std::uint64_t> proxy_latest_delay(const nlohmann::json& entry);

// The compact JSON object {"nodes":[{"name","kind","alive","delay_ms"}...],"groups":[{"name",
// "kind","now","fixed","members":[index into nodes...]}...]} with null for what is absent.
std::string write_proxy_groups(const ProxyGroups& groups);
// Its two members "nodes" and "groups", into an object the caller has begun.
void write_proxy_group_members(core::json::Writer& w, const ProxyGroups& groups);

// Orders the groups as the profile declares them (`declared`, first occurrence counts), then the
// undeclared ones in their given order, "GLOBAL" always last. Stable.
void order_proxy_groups(std::vector<ProxyGroup>& groups, const std::vector<std::string>& declared);

// The "name" texts of the "proxy-groups" sequence of a Clash profile, in order; empty for any
// other text (a sing-box profile among them).
std::vector<std::string> profile_group_names(std::string_view profile_text);

// The classes of a delay outcome, as the delay tests name them.
enum class DelayClass { ok, timeout, failed, controller, cancelled, skipped };
std::string_view delay_class_name(DelayClass c);

struct NodeDelayOutcome {
  DelayClass cls = DelayClass::controller;
  std::uint64_t delay_ms = 0;  // for ok: greater than 0
  std::string message;         // for a failure
};

// GET /proxies/{name}/delay?url={probe}&timeout=5000 (the probe URL inserted unchanged), limited
// to `limit` as a whole, no redirect, no proxy.
NodeDelayOutcome node_delay_request(const ControllerEndpoint& endpoint, std::string_view node,
                                    std::string_view probe_url, std::chrono::milliseconds limit);

// GET /group/{name}/delay with the primary probe URL and timeout 5000, limited to 30 s: the
// positive delays by member name. Errors: "group delay {}: {}" (name, failure), or the read or JSON
// error text.
[[nodiscard]] Result<std::map<std::string, std::uint64_t>> group_delay_request(const ControllerEndpoint& endpoint,
                                                                               std::string_view group);

enum class OutboundCheck { Failed, Passed, Inconclusive };

struct CurrentOutbound {
  std::string mode;
  std::string node;
  std::vector<std::string> chain;  // exactly one element: the entry point
  std::optional<std::string> node_type;
  std::optional<std::uint64_t> delay_ms;
};

// The catch-all target of an engine configuration, the hint for an engine whose rule list shows
// none: `route.final` of a JSON configuration (an empty text included), else the target of the
// first "MATCH," rule line of a YAML one (any letter case; a list dash and quotes allowed), cut of
// white space; none when there is none or it is empty.
std::optional<std::string> config_final_target(std::string_view config);

// Which outbound traffic reaches now: the mode as the engine reports it, the entry point and the
// end of the selection chain from it (at most six lookups). The entry point follows the mode, in any
// letter case: in global and direct mode, the outbound of the engine's rule for that mode
// ("clash_mode=Global" routing to it: sing-box), else GLOBAL or DIRECT (mihomo); in rule mode, the
// final rule's target, else `fallback`, else "DIRECT".
[[nodiscard]] Result<CurrentOutbound> resolve_current_outbound(const ControllerEndpoint& endpoint,
                                                               const std::optional<std::string>& fallback);
// {"mode","node","delay_ms","chain"}
std::string current_outbound_json(const CurrentOutbound& outbound);

// The outbound check of a configuration switch: Failed only when the engine itself reported the
// delay test of the current node as failing (503 or 504).
OutboundCheck test_outbound_delay(const ControllerEndpoint& endpoint, std::string_view probe_url);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank becomes "+", every
// other byte "%XX".
std::string form_encode(std::string_view text);

// What a group has chosen, read by GET /proxies/{group} alone (no members: a selection changes
// none of them), so that a page updates the one group after a choice instead of reading all.
struct GroupSelection {
  std::string name;
  std::string kind;
  std::optional<std::string> now;
  std::optional<std::string> fixed;  // an empty pinned member counts as none
  bool operator==(const GroupSelection&) const = default;
};

// Selection through the controller (the callers hold the configuration-apply lock and emit the
// selection event):
// The member must be a text of the group's "all"; a Selector's member that is a URLTest group with
// a pinned member is unpinned first; then PUT /proxies/{group} {"name": member}. The group's reply
// is read straight from its text (a large group's "all" is compared, not decoded). Answers the
// group's choice when the change alone settles it: a Selector's choice is the member put, read
// with the group before the change. An automatic group may answer another member than the one
// pinned (a pinned member that is down): none, and the caller reads the group again.
[[nodiscard]] Result<std::optional<GroupSelection>> select_group_member(const ControllerEndpoint& endpoint,
                                                                        std::string_view group,
                                                                        std::string_view member);
// Unpins a URLTest group (DELETE /proxies/{group}, none when nothing is pinned).
[[nodiscard]] Result<> restore_group_auto_selection(const ControllerEndpoint& endpoint, std::string_view group);

[[nodiscard]] Result<GroupSelection> load_group_selection(const ControllerEndpoint& endpoint, std::string_view group);
// {"name","kind","now","fixed"} with null for what is absent.
std::string write_group_selection(const GroupSelection& selection);

}  // namespace velmoran::app::bridge
