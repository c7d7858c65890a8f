#pragma once
// What the routing-rule and custom-group command families work on: the store, the configuration
// change through which every change reaches the store and the engine (and the phase it reads), the
// one render, and a mediator for the follow-ups other subsystems carry out. The families themselves
// are declared in commands.h.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/command_table.h"
#include "app/language/result.h"
#include "app/profiles/context.h"
#include "app/profiles/fetch.h"
#include "app/render/service.h"
#include "app/state/config_change.h"
#include "app/state/store_service.h"
#include "core/base/message.h"
#include "core/model/routing.h"
#include "core/store/store_file.h"

namespace velmoran::app::routing {

class RoutingMediator {
 public:
  virtual ~RoutingMediator() = default;
  // Marks every open notice of the source resolved.
  virtual void resolve_notices(std::string_view source) = 0;
  // Sends an event to every web view; a failure is ignored.
  virtual void emit(std::string_view event, const std::string& payload_json) = 0;
  // Drops the automatic-update status of the key ("ruleset:" + id).
  virtual void forget_update_status(std::string_view key) = 0;
  // Seconds since the Unix epoch, 0 before it.
  virtual std::uint64_t unix_now_secs() = 0;
};

struct RoutingContext {
  state::StoreService& store;
  state::ConfigChangeService& changes;
  const render::RenderService& renderer;
  RoutingMediator& mediator;
  // The rule-set download's client settings (tests point it at their own trust roots).
  profiles::DirectGetOptions download_options = rule_set_download_options();

  static profiles::DirectGetOptions rule_set_download_options();
};

// The rule set at `url` (checked and normalized first) read under the behavior, or one message.
[[nodiscard]] Result<std::vector<std::string>> download_rule_set(
    std::string_view url, core::RuleSetBehavior behavior,
    const profiles::DirectGetOptions& options = RoutingContext::rule_set_download_options());

// The refresh of one rule set, for `rule_set_update` and the automatic updates: nothing, or the
// reply's message.
[[nodiscard]] Result<void> rule_set_transaction(RoutingContext& ctx, const std::string& id);
// The same refresh as the automatic updates take it: the refusal of a refresh that another edit
// overtook told apart from the failures that count.
[[nodiscard]] std::expected<void, profiles::RuleSetRefreshFailure> scheduled_rule_set_refresh(RoutingContext& ctx,
                                                                                              const std::string& id);

}  // namespace velmoran::app::routing
