// Proxy selection: choosing a group's member and giving an automatic group its choice back, with
// the wait for an engine that restarts.
#include <chrono>
#include <fmt/format.h>

#include "app/engine/bridge/texts.h"
#include "app/engine/link/link.h"
#include "app/ipc/events.h"

namespace velmoran::app::link {

using namespace std::chrono_literals;
using State = engine::CoreStatus::State;

namespace {

constexpr auto kRestartWait = 15s;
constexpr auto kRestartPoll = 150ms;
constexpr auto kAliveLimit = 800ms;

}  // namespace

Result<std::optional<bridge::GroupSelection>> ControllerLink::select_member(std::string_view group,
                                                                            std::string_view member) {
  const auto selection = ctx_.changes.lock_proxy_selection();
  auto endpoint = require_endpoint();
  if (!endpoint) return fail(endpoint.error());
  auto chosen = bridge::select_group_member(*endpoint, group, member);
  if (!chosen) return chosen;
  ctx_.events.emit(ipc::events::kProxySelectionChanged, "null");
  return chosen;
}

Result<> ControllerLink::select_tray_node(std::string_view group, std::string_view member) {
  auto chosen = select_member(group, member);
  if (!chosen) return fail(chosen.error());
  return {};
}

Result<> ControllerLink::reset_group_selection(std::string_view group) {
  const auto selection = ctx_.changes.lock_proxy_selection();
  auto endpoint = require_endpoint();
  if (!endpoint) return fail(endpoint.error());
  if (auto r = bridge::restore_group_auto_selection(*endpoint, group); !r) return r;
  ctx_.events.emit(ipc::events::kProxySelectionChanged, "null");
  return {};
}

Result<std::string> ControllerLink::group_selection_json(std::string_view group) {
  auto endpoint = require_endpoint();
  if (!endpoint) return fail(endpoint.error());
  auto selection = bridge::load_group_selection(*endpoint, group);
  if (!selection) return fail(selection.error());
  return bridge::write_group_selection(*selection);
}

bool ControllerLink::controller_alive() {
  const auto ep = endpoint();
  if (!ep) return false;
  bridge::ControllerClient client;
  client.overall_limit = kAliveLimit;
  const auto reply = bridge::send_controller_request(bridge::controller_url_request(client, *ep, "GET", "/version"));
  return reply && reply->status == 200;
}

Result<> ControllerLink::restart_tolerant_call(
    const std::function<Result<>()>& op) {
  const State state = engine::core_manager_status(ctx_.app.core_manager()).state;
  auto first = op();
  if (first || (state != State::Starting && state != State::Running)) return first;
  if (controller_alive()) return first;  // the controller answers: the error is genuine
  const auto start = ctx_.clock.monotonic();
  for (;;) {
    if (ctx_.clock.monotonic() - start >= kRestartWait)
      return fail(bridge::texts::core_restarting(first.error()));
    ctx_.clock.sleep_for(kRestartPoll, stop_.get_token());
    if (controller_alive()) return op();
  }
}

}  // namespace velmoran::app::link
