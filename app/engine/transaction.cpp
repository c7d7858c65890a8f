#include "app/engine/transaction.h"

#include <fmt/format.h>

#include "app/settings/language/message_language.h"
#include "core/store/store_commit.h"

namespace velmoran::app::engine {

namespace {

std::string tun_change_text() {
  return localized("TUN 切换不使用配置事务", "TUN switch does not use configuration transactions");
}

std::string switch_failed_text(const std::string& error) {
  return localized(fmt::format("切换失败，已恢复先前状态：{}", error),
                   fmt::format("Switch failed; restored previous state: {}", error));
}

}  // namespace

std::string preparing_to_exit_text() {
  return localized("应用正在准备退出，请在退出取消后重试",
                   "Application is preparing to exit; retry after canceling exit");
}

std::expected<void, std::string> run_config_change(ConfigChangeContext& ctx, const ConfigEdit& edit,
                                                   ConfigChangeOptions options) {
  if (ctx.exit_phase.load(std::memory_order_acquire) != 0) return std::unexpected(preparing_to_exit_text());
  ctx.transition.store(true, std::memory_order_release);
  ctx.revision.fetch_add(1, std::memory_order_acq_rel);
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false, std::memory_order_release); }
  } done{ctx.transition};

  core::StoreSchema before;
  {
    std::lock_guard lock(ctx.store_mu);
    before = core::clone_store_schema(ctx.store.schema);
  }
  core::StoreSchema after = core::clone_store_schema(before);
  if (auto applied = edit(after); !applied) return std::unexpected(std::move(applied.error()));
  if (after.engine.tun_enable != before.engine.tun_enable) return std::unexpected(tun_change_text());

  const bool safe_mode_before = ctx.safe_mode.load(std::memory_order_acquire);
  if (options.clear_safe_mode) ctx.safe_mode.store(false, std::memory_order_release);

  // The store-only plan: nothing is rendered, so no override's last error changes.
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

}  // namespace velmoran::app::engine
