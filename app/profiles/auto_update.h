#pragma once
// The automatic subscription updates: passes 30 s apart that update every remote profile whose
// interval has elapsed, or whose retry time after failed automatic updates has come. A profile
// whose interval is 0 is never updated automatically, not even after failures. Failures space out
// the retries through the status table and are announced as notices; a success clears both.
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "app/profiles/context.h"

namespace velmoran::app::profiles {

// The ids of the remote profiles due at `now` (Unix seconds), in store order.
std::vector<std::string> due_profiles(const core::StoreSchema& store, const UpdateStatusTable& table,
                                      std::uint64_t now);
// One pass: the due profiles updated one after another.
void auto_update_pass(Context& ctx);
// Thread body: a pass every 30 s (the first 30 s after the start) until stopped.
void run_auto_update_scheduler(Context& ctx, std::stop_token stop);

}  // namespace velmoran::app::profiles
