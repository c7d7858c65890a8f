#include "app/notifications/commands.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/message_language.h"
#include "app/notifications/center.h"
#include "app/platform/tasks/task_pool.h"
#include "app/lifecycle/run_events.h"
#include "app/engine/manager.h"
#include "app/network/sysproxy/controller.h"
#include "app/settings/update.h"
#include "app/tray/status_menu.h"
#include "app/platform/tasks/thread_group.h"
#include "core/json/reader.h"

namespace velmoran::app::notifications {

namespace {

using core::notices::NoticeAction;
using core::notices::NoticeKind;

constexpr std::array<NoticeAction, 8> kActions = {
    NoticeAction::Settings,     NoticeAction::Diagnostics,   NoticeAction::Logs,          NoticeAction::Profiles,
    NoticeAction::Nodes,        NoticeAction::ContinueSetup, NoticeAction::RetryDownload, NoticeAction::RetrySystemProxy,
};

std::expected<NoticeAction, std::string> action_named(const std::string& name) {
  std::array<std::string_view, kActions.size()> names{};
  for (std::size_t i = 0; i < kActions.size(); ++i) {
    names[i] = core::notices::json_name(kActions[i]);
    if (names[i] == name) return kActions[i];
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", name, core::json::expected_names(names)));
}

// The commands that take the notice center: resolves it under the parameter name `service`.
template <class F>
CommandResult with_center(CommandContext& ctx, F&& body) {
  auto service = ctx.service();
  if (!service) return reply_error(service.error());
  return body(**service);
}

CommandResult notification_publish(CommandContext& ctx) {
  auto notice = core::notices::parse_notice(ctx.args.json("notice").value_or("null"));
  if (!notice) return reply_error(invalid_args_text("notice", ctx.command, notice.error().message));
  // Only native code may offer to retry the system-proxy recovery.
  std::erase(notice->actions, NoticeAction::RetrySystemProxy);
  return with_center(ctx, [&](Notifications& center) {
    std::string id;
    {
      std::lock_guard lock(center.mu);
      id = core::notices::notice_store_push(center, std::move(*notice));
    }
    return reply_json(nlohmann::json(id).dump());
  });
}

CommandResult notification_snapshot(CommandContext& ctx) {
  auto window = ctx.window();
  if (!window) return reply_error(window.error());
  return with_center(ctx, [&](Notifications& center) {
    core::notices::NoticeSnapshot snapshot;
    {
      std::lock_guard lock(center.mu);
      snapshot = core::notices::take_notice_snapshot(center, *window);
    }
    return reply_json(core::notices::notice_snapshot_json(snapshot));
  });
}

CommandResult notification_dismiss(CommandContext& ctx) {
  return with_center(ctx, [&](Notifications& center) {
    std::lock_guard lock(center.mu);
    core::notices::dismiss_notice(center, *ctx.args.string("id"));
    return reply_null();
  });
}

CommandResult notification_pause(CommandContext& ctx) {
  auto window = ctx.window();
  if (!window) return reply_error(window.error());
  return with_center(ctx, [&](Notifications& center) {
    std::lock_guard lock(center.mu);
    core::notices::pause_notice(center, *window, *ctx.args.string("id"), *ctx.args.boolean("paused"));
    return reply_null();
  });
}

CommandResult notification_mark_read(CommandContext& ctx) {
  return with_center(ctx, [&](Notifications& center) {
    const auto id = ctx.args.string("id");
    std::lock_guard lock(center.mu);
    core::notices::mark_notices_read(center, id ? std::optional<std::string_view>(*id) : std::nullopt);
    return reply_null();
  });
}

CommandResult notification_resolve(CommandContext& ctx) {
  return with_center(ctx, [&](Notifications& center) {
    const auto code = ctx.args.string("code");
    std::lock_guard lock(center.mu);
    core::notices::resolve_notices(center, *ctx.args.string("source"),
                                   code ? std::optional<std::string_view>(*code) : std::nullopt);
    return reply_null();
  });
}

constexpr double kOverlayMinHeight = 60;
constexpr double kOverlayHeightWithoutMonitor = 640;

CommandResult notification_resize(CommandContext& ctx) {
  auto window = ctx.window();
  if (!window) return reply_error(window.error());
  const double height = *ctx.args.number("height");
  if (*window != kOverlayLabel || !std::isfinite(height)) return reply_null();
  platform::Shell& app = ctx.app;
  auto size = app.window_inner_size(kOverlayLabel);
  if (!size) return reply_null();
  const double scale = size->scale > 0 ? size->scale : 1;
  const auto monitor = app.monitor_logical_height(kOverlayLabel);
  const double most = monitor ? std::max(*monitor - 32, kOverlayMinHeight) : kOverlayHeightWithoutMonitor;
  const double width = size->width / scale;
  const double wanted = std::clamp(height, kOverlayMinHeight, most);
  // The window changes on the main thread; its errors are not the page's concern.
  (void)run_on_main_thread(app, [&] { return app.set_window_size(kOverlayLabel, width, wanted); });
  return reply_null();
}

CommandResult navigate(CommandContext& ctx, Notifications& center, NoticeAction action, const std::string& id) {
  {
    std::lock_guard lock(center.mu);
    std::string source;
    auto it = std::find_if(center.notices.begin(), center.notices.end(),
                           [&](const Notice& n) { return n.id == id; });
    if (it != center.notices.end()) source = it->source;
    center.navigate_to = navigation_target(action, source);
    ++center.revision;
  }
  present_main_window(ctx.app, std::nullopt);
  return reply_null();
}

CommandResult notification_action(CommandContext& ctx) {
  auto action = action_named(*ctx.args.string("action"));
  if (!action) return reply_error(invalid_args_text("action", ctx.command, action.error()));
  const std::string id = ctx.args.string("id").value_or("");
  auto service = ctx.service();
  if (!service) return reply_error(service.error());
  platform::Shell& app = ctx.app;
  switch (*action) {
    case NoticeAction::RetryDownload:
      try {
        platform::background_threads().spawn([&app](std::stop_token) { (void)settings::download_pending_update(app); });
      } catch (const std::system_error& e) {
        return reply_error(localized(fmt::format("无法开始下载更新：{}", e.what()),
                                     fmt::format("Could not start the update download: {}", e.what())));
      }
      return reply_null();
    case NoticeAction::RetrySystemProxy: {
      auto state = ctx.state();
      if (!state) return reply_error(state.error());
      auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
      auto answer = done->get_future();
      platform::blocking_pool().post(
          [&app, st = *state, id, done] { done->set_value(retry_system_proxy_recovery(app, *st, id)); });
      auto r = answer.get();
      return r ? reply_null() : reply_error(r.error());
    }
    default:
      return navigate(ctx, **service, *action, id);
  }
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

enum class RecoveryCase { SystemProxy, Tun };

std::optional<RecoveryCase> classify_recovery_source(std::string_view source) {
  if (source == "sysproxy-core-recovery") return RecoveryCase::SystemProxy;
  if (source == "tun-switch" || source == "tun-health" || source == "tray-tun") return RecoveryCase::Tun;
  return std::nullopt;
}

std::string unsupported_text() {
  return localized("该通知不支持重试系统代理恢复", "This notification does not support retrying system proxy recovery");
}

}  // namespace

std::optional<std::string> navigation_target(NoticeAction action, std::string_view source) {
  nlohmann::json target = nlohmann::json::object();  // keys in byte order
  switch (action) {
    case NoticeAction::Settings:
      target["page"] = "settings";
      if (source == "core-download" || source == "tray-proxy" || source == "system-proxy") {
        target["settingSection"] = "network";
        target["control"] = "vl-core-download";
        break;
      }
      target["settingSection"] = contains_any(source, {"port", "tun", "engine", "dns", "bypass"}) ? "network"
                                 : contains_any(source, {"theme", "lang"})                       ? "appearance"
                                                                                                  : "app";
      if (contains(source, "port")) target["control"] = "mixed-port";
      else if (contains(source, "bypass")) target["control"] = "vl-proxy-bypass";
      else if (contains_any(source, {"update", "download"})) target["control"] = "vl-update-status";
      break;
    case NoticeAction::Diagnostics:
      target["page"] = "diagnostics";
      target["checkId"] = "first-problem";
      break;
    case NoticeAction::Logs:
      target["page"] = "logs";
      target["control"] = "vl-log-search";
      break;
    case NoticeAction::Profiles:
      target["page"] = "profiles";
      if (source.starts_with("snapshot")) {
        target["control"] = "vl-config-recovery";
        break;
      }
      for (std::string_view prefix :
           {"profile-auto-update-", "profile-update-", "profile-activate-", "profile-rename-", "profile-interval-"}) {
        if (!source.starts_with(prefix)) continue;
        if (source.size() > prefix.size()) {
          target["profileId"] = std::string(source.substr(prefix.size()));
          target["control"] = "vl-profile-detail";
        }
        break;
      }
      break;
    case NoticeAction::Nodes:
      target["page"] = "proxies";
      break;
    case NoticeAction::ContinueSetup:
      target["page"] = "home";
      target["control"] = contains(source, "tun") ? "vl-setup-tun" : "vl-first-connection";
      break;
    case NoticeAction::RetryDownload:
    case NoticeAction::RetrySystemProxy:
      return std::nullopt;
  }
  return target.dump();
}

std::expected<void, std::string> retry_system_proxy_recovery(platform::Shell& app, AppState& state,
                                                             const std::string& notice_id) {
  sysproxy::SysproxyState& sysproxy = *state.sysproxy;
  std::lock_guard takeover(sysproxy.takeover_lock);
  if (state.exit_phase.load(std::memory_order_acquire) != 0) return std::unexpected(preparing_to_exit_text());

  std::string source;
  {
    Notifications* center = notification_state(app);
    const std::string gone = localized("系统代理恢复通知已失效", "System proxy recovery notification is no longer active");
    if (!center) return std::unexpected(gone);
    std::lock_guard lock(center->mu);
    auto it = std::find_if(center->notices.begin(), center->notices.end(),
                           [&](const Notice& n) { return n.id == notice_id; });
    if (it == center->notices.end() || !core::notices::is_open_problem(*it)) return std::unexpected(gone);
    if (std::find(it->actions.begin(), it->actions.end(), NoticeAction::RetrySystemProxy) == it->actions.end())
      return std::unexpected(unsupported_text());
    source = it->source;
  }
  const auto recovery = classify_recovery_source(source);
  if (!recovery) return std::unexpected(unsupported_text());

  {
    std::lock_guard lock(state.store_mu);
    if (state.store.schema.engine.tun_enable)
      return std::unexpected(localized("TUN 正在使用，请先关闭 TUN 再恢复系统代理",
                                       "TUN is active; turn off TUN before restoring system proxy"));
  }
  bool engine_up = false;
  {
    auto manager = state.current_core_manager();
    std::lock_guard lock(manager->mu);
    if (manager->status.state == engine::CoreStatus::State::Starting)
      return std::unexpected(localized("内核正在启动，请稍后重试", "Core is starting; try again shortly"));
    engine_up = manager->status.state == engine::CoreStatus::State::Running;
  }
  if (engine_up && *recovery == RecoveryCase::SystemProxy) {
    // The engine the system proxy points at runs again: the problem is gone.
    resolve_notices_by_source(app, source);
    return {};
  }

  std::expected<void, std::string> restored;
  {
    std::lock_guard lock(sysproxy.takeover_mu);
    if (!engine_up) {
      restored = sysproxy::restore_system_proxy_locked(sysproxy);
      if (restored && *recovery == RecoveryCase::Tun) restored = sysproxy::restore_tun_proxy_journal_unlocked(sysproxy);
    } else if (sysproxy::tun_proxy_journal_exists(state.data_dir)) {
      if (sysproxy.enabled)
        restored = std::unexpected(localized("系统代理正在使用，请先关闭系统代理再恢复 TUN 前的设置",
                                             "System proxy is currently in use; disable it before restoring pre-TUN settings"));
      else
        restored = sysproxy::read_tun_proxy_journal_for_ui(sysproxy);
    }
  }
  const auto status = sysproxy::read_sysproxy_status(sysproxy);
  sysproxy::emit_sysproxy_status(app, status.port, status.enabled);
  tray::refresh_tray_menu(app);
  if (!restored) {
    sysproxy::publish_tun_notice(app, source, "sysproxy.restoreFailed", restored.error());
    return restored;
  }
  resolve_notices_by_source(app, source);
  return {};
}

void bind_notification_commands(CommandTable& table) {
  table.bind("notification_publish", notification_publish);
  table.bind("notification_snapshot", notification_snapshot);
  table.bind("notification_dismiss", notification_dismiss);
  table.bind("notification_pause", notification_pause);
  table.bind("notification_mark_read", notification_mark_read);
  table.bind("notification_resolve", notification_resolve);
  table.bind("notification_resize", notification_resize);
  table.bind("notification_action", notification_action);
}

}  // namespace velmoran::app::notifications
