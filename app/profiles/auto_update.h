#pragma once
// The automatic updates: passes 30 s apart that update every remote profile whose interval has
// elapsed, or whose retry time after failed automatic updates has come, and then at most one rule
// set that is due. A profile whose interval is 0 is never updated automatically, not even after
// failures. Failures space out the retries through the status table and are announced as notices;
// a success clears both.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/profiles/context.h"

namespace velmoran::app::profiles {

// The ids of the remote profiles due at `now` (Unix seconds), in store order.
std::vector<std::string> due_profiles(const core::StoreSchema& store, const UpdateStatusTable& table,
                                      std::uint64_t now);
// The id of the first enabled rule set due at `now`: its retry time has come, or, without an entry
// in the table, at least max(its interval, 300 s) passed since its last download.
std::optional<std::string> due_rule_set(const core::StoreSchema& store, const UpdateStatusTable& table,
                                        std::uint64_t now);
// One pass: the due profiles updated one after another, then the first due rule set.
void auto_update_pass(Context& ctx);
// Thread body: a pass every 30 s (the first 30 s after the start) until stopped.
void run_auto_update_scheduler(Context& ctx, std::stop_token stop);

}  // namespace velmoran::app::profiles
