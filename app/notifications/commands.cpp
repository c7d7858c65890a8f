/*
 * Answers the commands that pages send about notices: publishing, dismissing, pausing, reading,
 * resolving, resizing the overlay and following a notice's action. notice_commands pairs each
 * command's name and argument list with a handler and wraps the handler, so that the context is
 * looked up first and the tick loop is woken afterwards. Handlers share the notice center and hold
 * its mutex only around work on it; window calls, retries and JSON output of snapshots happen
 * outside. An action either runs a retry or goes through navigation_target, which turns the action
 * and the notice's source into a JSON target stored in the center before the main window is
 * presented.
 */
#include "app/notifications/commands.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/language/message_language.h"
#include "app/notifications/center.h"
#include "app/notifications/texts.h"
#include "app/platform/tasks/run_and_wait.h"
#include "core/json/reader.h"

namespace velmoran::app::notifications {

namespace {

using core::notices::NoticeAction;
using core::notices::NoticeKind;
using ipc::CommandContext;
using ipc::CommandResult;
using ipc::invalid_args;
using ipc::reply_done;
using ipc::reply_error;
using ipc::reply_json;
using ipc::reply_null;
using Handler = CommandResult (*)(Context&, CommandContext&);

// The actions a page may name. action_named searches only this list, so an action left out here is
// answered as unknown even if the code below handles it.
constexpr std::array<NoticeAction, 8> kActions = {
    NoticeAction::Settings, NoticeAction::Diagnostics,   NoticeAction::Logs,          NoticeAction::Profiles,
    NoticeAction::Nodes,    NoticeAction::ContinueSetup, NoticeAction::RetryDownload, NoticeAction::RetrySystemProxy,
};

// Compares the exact JSON name of each action in turn. The names are collected along the way, so
// the array is complete only when nothing matched, which is the one case where the error message
// needs it.
[[nodiscard]] Result<NoticeAction> action_named(const std::string& name) {
  std::array<std::string_view, kActions.size()> names{};
  for (std::size_t i = 0; i < kActions.size(); ++i) {
    names[i] = core::notices::json_name(kActions[i]);
    if (names[i] == name) return kActions[i];
  }
  return fail(texts::unknown_variant(name, core::json::expected_names(names)));
}

[[nodiscard]] CommandResult notification_publish(Context& nc, CommandContext& ctx) {
  // An absent argument is parsed as JSON null, so parse_notice judges it like other bad input and
  // its message ends up in the reply.
  auto notice = core::notices::parse_notice(ctx.args.json("notice").value_or("null"));
  if (!notice) return reply_error(invalid_args("notice", ctx.command, notice.error().message));
  // Only native code may offer to retry the system-proxy recovery.
  std::erase(notice->actions, NoticeAction::RetrySystemProxy);
  // Declared outside the block so that the reply is built after the mutex is released.
  std::string id;
  {
    std::lock_guard lock(nc.center.mu);
    id = core::notices::notice_store_push(nc.center, std::move(*notice));
  }
  // dump() adds the quotes and escapes, so the page receives a JSON string and not bare text.
  return reply_json(nlohmann::json(id).dump());
}

[[nodiscard]] CommandResult notification_snapshot(Context& nc, CommandContext& ctx) {
  auto window = ctx.window();
  if (!window) return reply_error(window.error());
  core::notices::NoticeSnapshot snapshot;
  {
    std::lock_guard lock(nc.center.mu);
    // The label matters: fetching a snapshot also marks that window's page as ready, and the
    // overlay stays hidden until its page has done so.
    snapshot = core::notices::take_notice_snapshot(nc.center, *window);
  }
  return reply_json(core::notices::notice_snapshot_json(snapshot));
}

[[nodiscard]] CommandResult notification_dismiss(Context& nc, CommandContext& ctx) {
  std::lock_guard lock(nc.center.mu);
  // The id is dereferenced unchecked here, as are the other required arguments below, so their
  // entries in notice_commands must stay required and of the same type.
  core::notices::dismiss_notice(nc.center, *ctx.args.string("id"));
  return reply_null();
}

[[nodiscard]] CommandResult notification_pause(Context& nc, CommandContext& ctx) {
  auto window = ctx.window();
  if (!window) return reply_error(window.error());
  std::lock_guard lock(nc.center.mu);
  core::notices::pause_notice(nc.center, *window, *ctx.args.string("id"), *ctx.args.boolean("paused"));
  return reply_null();
}

[[nodiscard]] CommandResult notification_mark_read(Context& nc, CommandContext& ctx) {
  const auto id = ctx.args.string("id");
  std::lock_guard lock(nc.center.mu);
  // An absent id goes on as nullopt, which differs from an empty id. The view points into the
  // local string, which lives until the call is over.
  core::notices::mark_notices_read(nc.center, id ? std::optional<std::string_view>(*id) : std::nullopt);
  return reply_null();
}

[[nodiscard]] CommandResult notification_resolve(Context& nc, CommandContext& ctx) {
  const auto code = ctx.args.string("code");
  std::lock_guard lock(nc.center.mu);
  core::notices::resolve_notices(nc.center, *ctx.args.string("source"),
                                 code ? std::optional<std::string_view>(*code) : std::nullopt);
  return reply_null();
}

// The pending navigation target is taken by the main window only.
[[nodiscard]] CommandResult notification_ack_navigation(Context& nc, CommandContext& ctx) {
  auto window = ctx.window();
  if (!window) return reply_error(window.error());
  // Other windows get the same null answer, but the target stays pending for the main window.
  if (*window == "main") {
    std::lock_guard lock(nc.center.mu);
    core::notices::acknowledge_navigation(nc.center);
  }
  return reply_null();
}

// The two notice-history commands answer their count; from any window but "main" they change
// nothing and answer 0.
[[nodiscard]] CommandResult notice_history_command(Context& nc, CommandContext& ctx,
                                                   std::size_t (*op)(core::notices::Notifications&)) {
  auto window = ctx.window();
  if (!window) return reply_error(window.error());
  if (*window != "main") return reply_json("0");
  std::lock_guard lock(nc.center.mu);
  // The count is plain decimal text, which is already valid JSON.
  return reply_json(std::to_string(op(nc.center)));
}

[[nodiscard]] CommandResult notification_clear_completed(Context& nc, CommandContext& ctx) {
  return notice_history_command(nc, ctx, core::notices::clear_completed_notices);
}

[[nodiscard]] CommandResult notification_restore_completed(Context& nc, CommandContext& ctx) {
  return notice_history_command(nc, ctx, core::notices::restore_completed_notices);
}

// Bounds for the overlay's height in logical units; the second is the upper bound when the
// monitor's height is unknown.
constexpr double kOverlayMinHeight = 60;
constexpr double kOverlayHeightWithoutMonitor = 640;

// Gives the overlay the height its page asks for and keeps its width. On a monitor 600 logical
// units high the upper bound is 568, so a request for 900 becomes 568 and one for 20 becomes 60.
[[nodiscard]] CommandResult notification_resize(Context& nc, CommandContext& ctx) {
  auto window = ctx.window();
  if (!window) return reply_error(window.error());
  const double height = *ctx.args.number("height");
  // NaN must stop here, because std::clamp would pass it through unchanged.
  if (*window != kOverlayLabel || !std::isfinite(height)) return reply_null();
  platform::WindowHost& app = nc.windows;
  auto size = app.window_inner_size(kOverlayLabel);
  if (!size) return reply_null();
  // The inner size is divided by the scale to get logical units: 944 at scale 2 gives 472. A scale
  // that is not positive counts as 1, which avoids a division by zero.
  const double scale = size->scale > 0 ? size->scale : 1;
  const auto monitor = app.monitor_logical_height(kOverlayLabel);
  // The inner max keeps the upper bound from falling below the lower one, for which std::clamp is
  // undefined: a height of 80 would give 48 and is raised to 60.
  const double most = monitor ? std::max(*monitor - 32, kOverlayMinHeight) : kOverlayHeightWithoutMonitor;
  const double width = size->width / scale;
  const double wanted = std::clamp(height, kOverlayMinHeight, most);
  // The window changes on the main thread; its errors are not the page's concern.
  (void)run_on_main_thread(nc.main, [&] { return app.set_window_size(kOverlayLabel, width, wanted); });
  return reply_null();
}

// Stores the target and raises the revision in one locked step, then presents the main window
// without the mutex. A notice that is no longer there leaves the source empty, and the action
// still leads to its general page.
[[nodiscard]] CommandResult navigate(Context& nc, NoticeAction action, const std::string& id) {
  Notifications& center = nc.center;
  {
    std::lock_guard lock(center.mu);
    std::string source;
    auto it = std::find_if(center.notices.begin(), center.notices.end(), [&](const Notice& n) { return n.id == id; });
    if (it != center.notices.end()) source = it->source;
    center.navigate_to = navigation_target(action, source);
    ++center.revision;
  }
  nc.app.present_main_window();
  return reply_null();
}

// Retries run at once and answer with their own result; the remaining actions navigate. An absent
// id becomes an empty string.
[[nodiscard]] CommandResult notification_action(Context& nc, CommandContext& ctx) {
  auto action = action_named(*ctx.args.string("action"));
  if (!action) return reply_error(invalid_args("action", ctx.command, action.error()));
  const std::string id = ctx.args.string("id").value_or("");
  switch (*action) {
    case NoticeAction::RetryDownload: {
      auto r = nc.app.retry_update_download();
      return reply_done(r);
    }
    case NoticeAction::RetrySystemProxy: {
      // The recovery blocks (it runs the system's proxy tools): it runs on a blocking worker.
      auto r = platform::run_and_wait([&nc, id] { return nc.app.retry_system_proxy(id); });
      return reply_done(r);
    }
    default: return navigate(nc, *action, id);
  }
}

// Case-sensitive substring match, so "port" is found in "mixed-port".
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

}  // namespace

// Builds the target from the action, which picks the page, and the source, which narrows it to a
// section, control or profile. An empty source with Settings gives
// {"page":"settings","settingSection":"app"}.
std::optional<std::string> navigation_target(NoticeAction action, std::string_view source) {
  nlohmann::json target = nlohmann::json::object();  // keys in byte order
  switch (action) {
    case NoticeAction::Settings:
      target["page"] = "settings";
      // These exact names must be tested before the substrings below: "core-download" contains
      // "download" and would otherwise end up in section "app" at the update status.
      if (source == "core-download" || source == "tray-proxy" || source == "system-proxy") {
        target["settingSection"] = "network";
        target["control"] = "vl-core-download";
        break;
      }
      target["settingSection"] = contains_any(source, {"port", "tun", "engine", "dns", "bypass"}) ? "network"
                                 : contains_any(source, {"theme", "lang"})                        ? "appearance"
                                                                                                  : "app";
      // Chosen apart from the section, and the first match wins. A source containing only "dns"
      // gets the network section but no control.
      if (contains(source, "port"))
        target["control"] = "mixed-port";
      else if (contains(source, "bypass"))
        target["control"] = "vl-proxy-bypass";
      else if (contains_any(source, {"update", "download"}))
        target["control"] = "vl-update-status";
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
        // No prefix here begins another, so their order does not matter. "profile-update-abc"
        // gives profileId "abc", while a bare "profile-update-" opens the page without a profile.
        if (!source.starts_with(prefix)) continue;
        if (source.size() > prefix.size()) {
          target["profileId"] = std::string(source.substr(prefix.size()));
          target["control"] = "vl-profile-detail";
        }
        break;
      }
      break;
    case NoticeAction::Nodes: target["page"] = "proxies"; break;
    case NoticeAction::ContinueSetup:
      target["page"] = "home";
      target["control"] = contains(source, "tun") ? "vl-setup-tun" : "vl-first-connection";
      break;
    // Retries have no page to open; notification_action handles them before navigate is reached.
    case NoticeAction::RetryDownload:
    case NoticeAction::RetrySystemProxy: return std::nullopt;
  }
  return target.dump();
}

// The handlers keep a reference to the slot, so it must outlive the returned family. The context
// itself is looked up again at each call.
ipc::CommandFamily notice_commands(const ipc::Slot<Context>& service) {
  using ipc::ArgType;
  using ipc::CommandKind;
  constexpr auto Sy = CommandKind::Sync;
  // A notice's action may run the system's proxy tools (the retry): on a blocking worker.
  constexpr auto Bl = CommandKind::Blocking;
  // The trailing true stands on exactly those commands whose handlers read ctx.window(). A false
  // inside an argument marks it as optional, and its handler copes with its absence.
  ipc::CommandFamily family{
      {
          {"notification_ack_navigation", Sy, {}, true},
          {"notification_clear_completed", Sy, {}, true},
          {"notification_restore_completed", Sy, {}, true},
          {"notification_publish", Sy, {{"notice", ArgType::Object}}},
          {"notification_snapshot", Sy, {}, true},
          {"notification_dismiss", Sy, {{"id", ArgType::String}}},
          {"notification_pause", Sy, {{"id", ArgType::String}, {"paused", ArgType::Boolean}}, true},
          {"notification_mark_read", Sy, {{"id", ArgType::String, false}}},
          {"notification_resolve", Sy, {{"source", ArgType::String}, {"code", ArgType::String, false}}},
          {"notification_resize", Sy, {{"height", ArgType::Number}}, true},
          {"notification_action", Bl, {{"action", ArgType::String}, {"id", ArgType::String, false}}},
      },
      {}};
  // Each command takes the notice center under the parameter name `service`.
  auto bind = [&](const char* name, Handler handler) {
    family.handlers[name] = [&service, handler](CommandContext& ctx) -> CommandResult {
      auto nc = service.require("service", ctx.command);
      if (!nc) return reply_error(nc.error());
      // The handler's lock is gone once it returns, so changed() runs without it. The wake-up also
      // follows an error answer, but not a failed lookup of the context.
      auto answer = handler(**nc, ctx);
      // Whatever the command changed reaches the windows with the next tick, which comes now.
      (*nc)->center.changed();
      return answer;
    };
  };
  // Each name must match its entry in the table above letter for letter, since the two are linked
  // only by this string.
  bind("notification_ack_navigation", notification_ack_navigation);
  bind("notification_clear_completed", notification_clear_completed);
  bind("notification_restore_completed", notification_restore_completed);
  bind("notification_publish", notification_publish);
  bind("notification_snapshot", notification_snapshot);
  bind("notification_dismiss", notification_dismiss);
  bind("notification_pause", notification_pause);
  bind("notification_mark_read", notification_mark_read);
  bind("notification_resolve", notification_resolve);
  bind("notification_resize", notification_resize);
  bind("notification_action", notification_action);
  return family;
}

}  // namespace velmoran::app::notifications
