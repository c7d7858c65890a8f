// Proxy selection: choosing a group's member and giving an automatic group its choice back, with
// the wait for an engine that restarts.
#include <chrono>
#include <fmt/format.h>

#include "app/engine/bridge/texts.h"
#include "app/engine/link/selection.h"
#include "app/ipc/events.h"

namespace velmoran::app::link {

using namespace std::chrono_literals;
using State = engine::CoreStatus::State;

namespace {

// Limits restart_tolerant_call's wait. A round costs 150 ms of sleep plus a probe of at most 800
// ms, so 15 s hold about 100 rounds when probes fail at once, and about 16 when each uses its
// whole limit.
constexpr auto kRestartWait = 15s;
constexpr auto kRestartPoll = 150ms;
constexpr auto kAliveLimit = 800ms;

}  // namespace

ProxySelection::ProxySelection(const LinkContext& ctx, LinkThreads& threads)
    : ctx_(ctx), engine_(ctx.app), threads_(threads) {}

Result<std::optional<bridge::GroupSelection>> ProxySelection::select_member(std::string_view group,
                                                                            std::string_view member) {
  // Taken before the endpoint is read and kept until the event is out, so a selection and a reset
  // cannot interleave their requests or swap the order of their events.
  const auto selection = ctx_.changes.lock_proxy_selection();
  auto endpoint = engine_.require_endpoint();
  if (!endpoint) return fail(endpoint.error());
  auto chosen = bridge::select_group_member(*endpoint, group, member);
  if (!chosen) return chosen;
  // Emitted only after a successful change. The payload names neither group nor member, so a
  // listener has to read the groups again.
  ctx_.events.emit(ipc::events::kProxySelectionChanged, "null");
  return chosen;
}

Result<> ProxySelection::select_tray_node(std::string_view group, std::string_view member) {
  auto chosen = select_member(group, member);
  if (!chosen) return fail(chosen.error());
  return {};
}

Result<> ProxySelection::reset_group_selection(std::string_view group) {
  const auto selection = ctx_.changes.lock_proxy_selection();
  auto endpoint = engine_.require_endpoint();
  if (!endpoint) return fail(endpoint.error());
  if (auto r = bridge::restore_group_auto_selection(*endpoint, group); !r) return r;
  ctx_.events.emit(ipc::events::kProxySelectionChanged, "null");
  return {};
}

// Takes no selection lock, so a selection running at the same time may or may not show in the
// answer.
Result<std::string> ProxySelection::group_selection_json(std::string_view group) {
  auto endpoint = engine_.require_endpoint();
  if (!endpoint) return fail(endpoint.error());
  auto selection = bridge::load_group_selection(*endpoint, group);
  if (!selection) return fail(selection.error());
  return bridge::write_group_selection(*selection);
}

// Without an endpoint no request is sent. Any status other than 200 counts as not alive, just as a
// failed request does.
bool ProxySelection::controller_alive() {
  const auto ep = engine_.endpoint();
  if (!ep) return false;
  bridge::ControllerClient client;
  client.overall_limit = kAliveLimit;
  const auto reply = bridge::send_controller_request(bridge::controller_url_request(client, *ep, "GET", "/version"));
  return reply && reply->status == 200;
}

Result<> ProxySelection::restart_tolerant_call(const std::function<Result<>()>& op) {
  // Read before the call, so that a state change while op runs does not decide whether its error
  // is worth a wait.
  const State state = engine_.status().state;
  auto first = op();
  if (first || (state != State::Starting && state != State::Running)) return first;
  if (controller_alive()) return first;  // the controller answers: the error is genuine
  const auto start = ctx_.clock.monotonic();
  for (;;) {
    // The limit is checked between rounds, so a probe begun just before 15 s still finishes and
    // may lead to the retry. The error reported wraps the first failure.
    if (ctx_.clock.monotonic() - start >= kRestartWait) return fail(bridge::texts::core_restarting(first.error()));
    ctx_.clock.sleep_for(kRestartPoll, threads_.stop_token());
    // op may run a second time, so it must bear repeating; this second result is final, even when
    // it is an error.
    if (controller_alive()) return op();
  }
}

// ---- groups ----

std::vector<std::string> ProxySelection::profile_group_order() {
  // A snapshot never changes once handed out: the active profile's text is parsed from it in
  // place, outside every lock, and only when it changed since the last parse.
  const auto doc = ctx_.store.snapshot();
  // The reference, the iterator and the content view below all point into the snapshot, so doc has
  // to outlive them.
  const auto& schema = doc->schema;
  if (!schema.active_profile) return {};
  const auto active = std::find_if(schema.profiles.begin(), schema.profiles.end(),
                                   [&](const core::Profile& p) { return p.id == *schema.active_profile; });
  if (active == schema.profiles.end()) return {};
  const std::string_view content = active->content;
  const std::size_t hash = std::hash<std::string_view>{}(content);
  {
    std::lock_guard cache(group_order_mu_);
    // Id, size and hash must all match. Two threads that miss together both parse and the later
    // store stays; if it came from older text, the next call misses and parses again.
    if (group_order_ && group_order_->profile_id == active->id && group_order_->size == content.size() &&
        group_order_->hash == hash)
      return group_order_->names;
  }
  GroupOrder fresh{active->id, content.size(), hash, bridge::profile_group_names(content)};
  std::lock_guard cache(group_order_mu_);
  group_order_ = fresh;
  return fresh.names;
}

Result<bridge::ProxyGroups> ProxySelection::load_ordered_proxy_groups() {
  auto endpoint = engine_.require_endpoint();
  if (!endpoint) return fail(endpoint.error());
  auto table = bridge::load_proxy_groups(*endpoint);
  if (!table) return fail(table.error());
  bridge::order_proxy_groups(table->groups, profile_group_order());
  return table;
}

}  // namespace velmoran::app::link
