#pragma once
// The configuration-change transaction: the one way a change of what the engine runs reaches the
// store and the engine. Other subsystems are handed `ConfigTransaction` and give it their change.
//
// A stand-in: it persists the change while no engine runs (the plan "PersistOnly", which is the
// only plan while the engine supervisor is a stand-in) and refuses a change that would have to
// reach a running engine; the engine supervisor builds hot reload, restart and rollback here.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "app/engine/manager.h"
#include "core/store/store_file.h"

namespace velmoran::app::engine {

// "Application is preparing to exit; retry after canceling exit", in the message language.
std::string preparing_to_exit_text();

// A change of what the engine runs: it edits a working copy of the store document, or refuses
// with its text. It is applied twice, first to a copy taken when the change begins and again to
// the current document when it is saved, and may meet a document that others changed between.
using ConfigChange = std::function<std::expected<void, std::string>(core::StoreSchema&)>;

class ConfigTransaction {
 public:
  virtual ~ConfigTransaction() = default;
  // Runs the change under the configuration-change lock: refused while the application prepares to
  // exit; the change and the new configuration reach the store and the engine together or not at
  // all; afterwards the status events go out and the status menu is rebuilt. Nothing, or one error
  // text in the message language.
  virtual std::expected<void, std::string> run(const ConfigChange& change) = 0;
};

// What the stand-in works on: parts of the application state and what it does afterwards.
struct TransactionContext {
  std::mutex& config_lock;                      // the configuration-change lock
  std::atomic<std::uint8_t>& exit_phase;        // non-zero: preparing to exit
  std::atomic<bool>& config_changing;           // the change-in-progress mark
  std::atomic<std::uint64_t>& config_revision;  // increased at the start of each change
  std::mutex& store_mu;
  core::Store& store;
  std::filesystem::path runtime_dir;                // of the decision log
  std::function<CoreStatus::State()> engine_state;  // the current engine status
  std::function<void()> after_change;               // status events and the status-menu rebuild
};

class StandInTransaction final : public ConfigTransaction {
 public:
  explicit StandInTransaction(TransactionContext ctx) : ctx_(std::move(ctx)) {}
  std::expected<void, std::string> run(const ConfigChange& change) override;

 private:
  TransactionContext ctx_;
};

}  // namespace velmoran::app::engine
