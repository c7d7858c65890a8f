#include "app/engine/transaction.h"

#include <fmt/format.h>

#include "app/data/decision_log.h"
#include "app/settings/language/message_language.h"
#include "core/store/store_commit.h"

namespace velmoran::app::engine {

namespace {

std::string tun_change_text() {
  return localized("TUN 开关不走配置切换", "TUN switch does not use configuration transactions");
}

std::string engine_change_unavailable_text() {
  return localized("内核运行中的配置切换暂不可用", "Changing the configuration of a running core is not available yet");
}

std::string switch_failed_text(const std::string& error) {
  return localized(fmt::format("切换失败，已恢复之前的状态：{}", error),
                   fmt::format("Switch failed; restored previous state: {}", error));
}

// `applied` tells whether the change got past its own checks; a refusal there emits nothing.
std::expected<void, std::string> change_steps(ConfigChangeContext& ctx, const ConfigEdit& edit,
                                              ConfigChangeOptions options, bool& applied_change) {
  core::StoreSchema before;
  {
    std::lock_guard lock(ctx.store_mu);
    before = core::clone_store_schema(ctx.store.schema);
  }
  core::StoreSchema after = core::clone_store_schema(before);
  if (auto applied = edit(after); !applied) return std::unexpected(std::move(applied.error()));
  if (after.engine.tun_enable != before.engine.tun_enable) return std::unexpected(tun_change_text());

  applied_change = true;
  const CoreStatus::State state = ctx.engine_state ? ctx.engine_state() : CoreStatus::State::Stopped;
  const bool persist_only = state == CoreStatus::State::Stopped || state == CoreStatus::State::Crashed;
  if (!ctx.runtime_dir.empty())
    append_core_decision_log(ctx.runtime_dir, persist_only ? "config change: PersistOnly" : "config change: Restart");
  if (!persist_only) return std::unexpected(engine_change_unavailable_text());

  const bool safe_mode_before = ctx.safe_mode.load(std::memory_order_acquire);
  if (options.clear_safe_mode) ctx.safe_mode.store(false, std::memory_order_release);

  // The store-only plan: nothing is rendered, so no override's last error changes. The change runs
  // once more on the document as it is now, saved with the store's rollback.
  std::string refusal;
  std::expected<void, core::Message> committed;
  {
    std::lock_guard lock(ctx.store_mu);
    committed =
        core::commit_store_with_rollback(ctx.store, [&](core::StoreSchema& live) -> std::expected<void, core::Message> {
          if (auto applied = edit(live); !applied) {
            refusal = applied.error();
            return std::unexpected(core::Message::verbatim(applied.error()));
          }
          return {};
        });
  }
  if (committed) return {};
  ctx.safe_mode.store(safe_mode_before, std::memory_order_release);
  return std::unexpected(switch_failed_text(refusal.empty() ? localized(committed.error()) : refusal));
}

}  // namespace

std::string preparing_to_exit_text() {
  return localized("应用正在准备退出，请在退出取消后重试",
                   "Application is preparing to exit; retry after canceling exit");
}

std::expected<void, std::string> run_config_change(ConfigChangeContext& ctx, const ConfigEdit& edit,
                                                   ConfigChangeOptions options) {
  if (ctx.exit_phase.load(std::memory_order_acquire) != 0) return std::unexpected(preparing_to_exit_text());
  std::expected<void, std::string> outcome;
  bool applied_change = false;
  {
    ctx.transition.store(true, std::memory_order_release);
    ctx.revision.fetch_add(1, std::memory_order_acq_rel);
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(false, std::memory_order_release); }
    } done{ctx.transition};
    outcome = change_steps(ctx, edit, options, applied_change);
  }
  if (applied_change && ctx.after_change) ctx.after_change();
  return outcome;
}

std::expected<void, std::string> StandInTransaction::run(const ConfigEdit& change) {
  std::lock_guard lock(config_lock_);
  return run_config_change(ctx_, change);
}

}  // namespace velmoran::app::engine
