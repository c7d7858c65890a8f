#include "app/engine/transaction.h"

#include <optional>

#include "app/data/decision_log.h"
#include "app/settings/language/message_language.h"
#include "core/store/store_commit.h"

namespace velmoran::app::engine {

std::string preparing_to_exit_text() {
  return localized("应用正在准备退出，请在退出取消后重试",
                   "Application is preparing to exit; retry after canceling exit");
}

namespace {

std::string tun_change_text() {
  return localized("TUN 开关不走配置切换", "TUN switch does not use configuration transactions");
}

std::string engine_change_unavailable_text() {
  return localized("内核运行中的配置切换暂不可用", "Changing the configuration of a running core is not available yet");
}

// Clears the change-in-progress mark however the change ends.
struct ChangingMark {
  explicit ChangingMark(std::atomic<bool>& mark) : mark(mark) { mark.store(true, std::memory_order_release); }
  ~ChangingMark() { mark.store(false, std::memory_order_release); }
  std::atomic<bool>& mark;
};

}  // namespace

std::expected<void, std::string> StandInTransaction::run(const ConfigChange& change) {
  std::lock_guard config_lock(ctx_.config_lock);
  if (ctx_.exit_phase.load(std::memory_order_acquire) != 0) return std::unexpected(preparing_to_exit_text());
  std::expected<void, std::string> outcome;
  {
    ChangingMark mark(ctx_.config_changing);
    ctx_.config_revision.fetch_add(1, std::memory_order_acq_rel);

    core::StoreSchema before;
    {
      std::lock_guard store_lock(ctx_.store_mu);
      before = core::clone_store_schema(ctx_.store.schema);
    }
    core::StoreSchema working = core::clone_store_schema(before);
    if (auto applied = change(working); !applied) return std::unexpected(applied.error());
    if (working.engine.tun_enable != before.engine.tun_enable) return std::unexpected(tun_change_text());

    const CoreStatus::State state = ctx_.engine_state ? ctx_.engine_state() : CoreStatus::State::Stopped;
    const bool persist_only = state == CoreStatus::State::Stopped || state == CoreStatus::State::Crashed;
    append_core_decision_log(ctx_.runtime_dir, persist_only ? "config change: PersistOnly" : "config change: Restart");
    if (!persist_only) {
      outcome = std::unexpected(engine_change_unavailable_text());
    } else {
      // The change once more, on the document as it is now, saved with the store's rollback.
      std::lock_guard store_lock(ctx_.store_mu);
      std::optional<std::string> refusal;
      auto committed = core::commit_store_with_rollback(ctx_.store, [&](core::StoreSchema& doc) {
        if (auto applied = change(doc); !applied) {
          refusal = applied.error();
          return std::expected<void, core::Message>(std::unexpected(core::Message::verbatim(applied.error())));
        }
        return std::expected<void, core::Message>();
      });
      if (!committed) outcome = std::unexpected(refusal ? *refusal : localized(committed.error()));
    }
  }
  if (ctx_.after_change) ctx_.after_change();
  return outcome;
}

}  // namespace velmoran::app::engine
