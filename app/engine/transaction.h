#pragma once
// The configuration-change transaction. A stand-in until the engine supervisor builds it whole:
// today every change takes the store-only plan (no engine is reloaded or restarted), which is
// what the transaction does while the engine is stopped. It keeps the transaction's contract for
// its callers: refused while the application prepares to exit, the change applied to a working
// copy first (its refusal ends the change before anything is written), a change of TUN refused,
// and the commit re-applying the change to the live document under the store lock.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>

#include "core/store/store_file.h"

namespace velmoran::app::engine {

// "Application is preparing to exit; retry after canceling exit", in the message language.
std::string preparing_to_exit_text();

// The change itself: applied once to a working copy and once more, at commit, to the live
// document; it may refuse with its own text.
using ConfigEdit = std::function<std::expected<void, std::string>(core::StoreSchema&)>;

// What the transaction works on.
struct ConfigChangeContext {
  std::mutex& store_mu;  // the store lock; `store` lives under it
  core::Store& store;
  const std::atomic<std::uint8_t>& exit_phase;  // 0 while the application runs
  std::atomic<bool>& safe_mode;                 // renders leave the overrides out while set
  std::atomic<bool>& transition;                // set while a change is under way
  std::atomic<std::uint64_t>& revision;         // one more for every change
};

struct ConfigChangeOptions {
  // Clears the safe-mode flag once the change has read it (apply_overrides); a failure puts it back.
  bool clear_safe_mode = false;
};

// Runs one change. The caller holds the transaction lock for the whole call. Answers null or one
// text in the message language.
std::expected<void, std::string> run_config_change(ConfigChangeContext& ctx, const ConfigEdit& edit,
                                                   ConfigChangeOptions options = {});

}  // namespace velmoran::app::engine
