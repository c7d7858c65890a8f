#pragma once
// The controller link's proxy groups and selection: the groups of the running engine in the order
// of the active profile, choosing a group's member and giving an automatic group its choice back,
// with the wait for an engine that restarts. The part owns the cache of the profile's group order
// and its lock; a selection holds the configuration change's proxy selection lock for its whole
// controller work, and nothing else across a request.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/bridge/proxies.h"
#include "app/engine/link/context.h"

namespace velmoran::app::link {

class ProxySelection {
 public:
  ProxySelection(const LinkContext& ctx, LinkThreads& threads);
  ProxySelection(const ProxySelection&) = delete;
  ProxySelection& operator=(const ProxySelection&) = delete;

  // The running engine's groups, in the order of the active profile's groups (the others after them).
  [[nodiscard]] Result<bridge::ProxyGroups> load_ordered_proxy_groups();
  [[nodiscard]] Result<> select_tray_node(std::string_view group, std::string_view member);
  // The same, answering the group's choice when the change alone settles it (a Selector's), else
  // none (bridge::select_group_member).
  [[nodiscard]] Result<std::optional<bridge::GroupSelection>> select_member(std::string_view group,
                                                                            std::string_view member);
  [[nodiscard]] Result<> reset_group_selection(std::string_view group);
  // The group's choice as JSON text ({"name","kind","now","fixed"}), read after a selection.
  [[nodiscard]] Result<std::string> group_selection_json(std::string_view group);
  // Runs the selection once while the engine is stopped or crashed; while it starts or runs, waits
  // up to 15 s for a controller that does not answer to come back and tries once more.
  [[nodiscard]] Result<> restart_tolerant_call(const std::function<Result<>()>& op);
  bool controller_alive();

 private:
  std::vector<std::string> profile_group_order();

  const LinkContext& ctx_;
  LinkEngine engine_;
  LinkThreads& threads_;

  // The group order of the active profile, kept per profile text.
  struct GroupOrder {
    std::string profile_id;
    std::size_t size = 0;
    std::size_t hash = 0;
    std::vector<std::string> names;
  };
  std::mutex group_order_mu_;
  std::optional<GroupOrder> group_order_;
};

}  // namespace velmoran::app::link
