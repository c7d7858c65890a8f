#pragma once
// The checks of a new list of custom groups, run on the working copy of the store inside the
// configuration-change transaction: the request is based on what is stored, no removed or renamed
// group is still referenced, and every new or changed group resolves and renders.
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/message.h"
#include "core/base/result.h"
#include "core/custom_groups/source.h"
#include "core/store/store_schema.h"

namespace velmoran::core::groups {

// The render of a document for the configured engine: nothing, or its failure (the message when
// the failure is a plain message of the custom-group step, none for any other kind).
using TrialRender =
    std::function<std::expected<void, std::optional<Message>>(const StoreSchema& store, bool apply_overrides)>;

struct GroupsSaveRequest {
  const std::vector<Group>& expected;
  const std::vector<Group>& groups;
  std::string_view source_context;
  bool safe_mode = false;
};

// Checks the request against the working copy and replaces its custom groups; the first refusal's
// message otherwise, the working copy then unchanged.
[[nodiscard]] Result<> prepare_custom_groups_save(StoreSchema& working, const GroupsSaveRequest& request,
                                                  const ConfigRender& source_render, const TrialRender& trial_render);

}  // namespace velmoran::core::groups
