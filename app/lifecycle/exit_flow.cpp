#include "app/lifecycle/exit_flow.h"

#include <signal.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app/engine/descriptor.h"
#include "app/engine/processes.h"
#include "app/state/config_change.h"
#include "app/lifecycle/core_guard.h"
#include "app/lifecycle/texts.h"
#include "app/platform/log/log.h"
#include "app/platform/tasks/thread_group.h"
#include "app/platform/tasks/user_action.h"
#include "app/language/message_language.h"
#include "core/fs/file_ops.h"
#include "core/notices/publish.h"
#include "core/random/random.h"
#include "core/sysproxy/journal.h"

namespace velmoran::app::lifecycle {

namespace fs = std::filesystem;

namespace {

core::Language language_of(bool english) { return english ? core::Language::English : core::Language::Chinese; }

}  // namespace

PreparationHandle ExitFlow::start_exit_preparation(std::optional<std::int32_t> code) {
  if (!phase_.begin_exit()) return nullptr;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    const bool started = platform::background_threads().spawn([this, code, finished](std::stop_token) {
      // The quit was asked for: stopping an engine that runs with administrator rights may ask for them.
      const platform::UserActionScope user;
      auto result = exit_stop_core(false);
      const bool approved = result.has_value();
      auto handed = main_.dispatch_main([this, result, code] { deliver_exit_result(result, code); });
      if (!handed) {
        platform::log::error("交付退出准备结果失败：{}", handed.error());
        // The main thread will never deliver this result: an approved exit ends the process here
        // (everything is restored already), a blocked one returns to running so that the
        // application does not stay in an exit state that refuses every command.
        if (!approved) phase_.cancel_exit();
      }
      finished->store(true);
      if (!handed && approved) process_.end_process(code.value_or(0));
    });
    if (!started) {  // the process is ending: the loop has gone
      phase_.cancel_exit();
      return nullptr;
    }
  } catch (const std::system_error& e) {
    // Without the thread nothing would ever stop the engine or restore the proxy: the exit is blocked.
    phase_.set_exit_phase(state::ExitPhase::Preparing);
    deliver_exit_result(fail(texts::exit_start_failed(e.what())), code);
    return nullptr;
  }
  return finished;
}

Result<> ExitFlow::exit_stop_core(bool retain_mode) {
  if (phase_.exit_phase() == state::ExitPhase::Approved) return {};
  (void)phase_.begin_exit();
  const auto configuration = changes_.lock();
  if (phase_.exit_phase() == state::ExitPhase::Approved) return {};
  const bool retain = retain_mode && (phase_.stay_alive_once() || phase_.exit_for_update());
  const bool tun_enable = changes_.store().read([](const core::Store& doc) { return doc.schema.engine.tun_enable; });
  if (!retain) {
    app_.restore_proxies_for_exit(tun_enable);
    if (!app_.stop_engine_for_exit()) {
      app_.cancel_sysproxy_exit();
      return fail(texts::core_not_stopped());
    }
  }
  app_.stop_controller_streams();
  std::error_code ec;
  fs::remove(data_dir_ / "app.pid", ec);
  phase_.set_exit_phase(state::ExitPhase::Approved);
  return {};
}

Result<> ExitFlow::exit_for_update() {
  if (!phase_.begin_exit()) return fail(texts::already_exiting());
  Result<std::optional<std::uint32_t>> handoff;
  {
    const auto configuration = changes_.lock();
    handoff = app_.check_core_handoff();
  }
  if (!handoff) {
    phase_.cancel_exit();
    return fail(std::move(handoff.error()));
  }
  // The engine is handed to the new process; the exit work then leaves it and the proxy alone.
  phase_.set_exit_for_update(handoff->has_value());
  if (auto r = exit_stop_core(true); !r) {
    phase_.cancel_exit();
    return r;
  }
  return {};
}

void ExitFlow::deliver_exit_result(Result<> result, std::optional<std::int32_t> code) {
  if (result) {
    // A pending terminate request of the system gets its answer; otherwise the process ends itself.
    if (!process_.reply_to_terminate(true)) process_.exit_now(code.value_or(0));
    return;
  }
  app_.show_running_again();
  auto n = core::notices::new_notice(core::notices::NoticeKind::Error, "app.exitBlocked", "app-exit");
  n.details = localized(result.error());
  n.actions = {core::notices::NoticeAction::Diagnostics};
  notices_.publish(std::move(n));
  process_.reply_to_terminate(false);
  phase_.cancel_exit();
}

void ExitFlow::quit_lightly() {
  if (!phase_.begin_exit()) return;  // an exit is under way
  Result<std::optional<std::uint32_t>> handoff;
  {
    const auto configuration = changes_.lock();
    handoff = app_.check_core_handoff();
  }
  // Nothing to hand over, or no safe handoff: the application ends by a full exit. When the handoff
  // failed the user is told, since the engine and the proxy do not keep running as asked.
  auto full_exit = [this](const std::optional<core::Message>& why) {
    phase_.cancel_exit();
    if (why) {
      platform::log::warn("light quit became a full exit: {}", localized(*why));
      const auto lang = message_language();
      process_.post_system_notification(std::string(texts::full_quit_title.in(lang)),
                                        texts::full_quit_body(*why).in(lang));
    }
    (void)start_exit_preparation(std::nullopt);
  };
  if (!handoff) return full_exit(handoff.error());
  if (!*handoff) return full_exit(std::nullopt);
  phase_.set_stay_alive_once(true);
  if (auto r = exit_stop_core(true); !r) {
    phase_.set_stay_alive_once(false);
    return full_exit(r.error());
  }
  (void)prepare_guard();
  // The stored UI language is exactly "en", or the notification is in Chinese.
  const auto lang =
      language_of(changes_.store().read([](const core::Store& doc) { return doc.schema.ui.lang == "en"; }));
  process_.post_system_notification(std::string(texts::light_quit_title.in(lang)),
                                    std::string(texts::light_quit_body.in(lang)));
  // The notification is handed over before the process ends.
  try {
    const bool started = platform::background_threads().spawn([this](std::stop_token) {
      clock_.sleep_for(kLightQuitNoticeHandover);
      process_.request_exit(0);
    });
    if (!started) process_.request_exit(0);
  } catch (const std::system_error&) {
    process_.request_exit(0);
  }
}

std::optional<core::Message> ExitFlow::prepare_guard() {
  auto attempt = [this]() -> std::optional<core::Message> {
    const fs::path journal_path = data_dir_ / "sysproxy-journal.json";
    auto journal = core::sysproxy::read_journal_file(journal_path);
    if (!journal) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(journal_path, ec))) return std::nullopt;  // no takeover: no guard
      return core::Message::verbatim(journal.error().to_string());
    }
    auto parsed = core::sysproxy::read_sysproxy_journal(*journal);
    if (!parsed || parsed->port == 0 || parsed->snapshot.empty()) return texts::guard_needs_nonempty_snapshot();
    auto descriptor_bytes = core::fs::read_file(engine::descriptor_path(data_dir_ / "runtime"));
    if (!descriptor_bytes) return core::Message::verbatim(descriptor_bytes.error().to_string());
    auto descriptor = engine::parse_core_descriptor(*descriptor_bytes);
    if (!descriptor) return texts::invalid_core_descriptor();
    const auto pid = static_cast<std::int32_t>(descriptor->pid);
    if (pid <= 0 || !descriptor->binary_path || descriptor->binary_path->empty() ||
        !descriptor->binary_path->is_absolute() ||
        engine::process_path_matches(pid, *descriptor->binary_path) != engine::PathMatch::Same)
      return texts::retained_core_unverified();
    Session session{core::random::uuid_v4(), sha256_bytes(*journal), sha256_bytes(*descriptor_bytes),
                    store_language_is_english(data_dir_)};
    auto text = serialize_session(session);
    if (!text) return text.error();
    if (auto w = core::fs::write_file_atomic(data_dir_ / kSessionFile, *text); !w)
      return core::Message::verbatim(w.error().to_string());
    if (auto r = app_.register_guard_agent(session.id); !r) {
      std::error_code ec;
      fs::remove(data_dir_ / kSessionFile, ec);
      return r.error();
    }
    return std::nullopt;
  };
  auto error = attempt();
  if (!error) return std::nullopt;
  const std::string text = localized(*error);
  platform::log::error("kernel-guard registration failed: {}", text);
  guard_result_notice(
      data_dir_, store_language_is_english(data_dir_), false, text,
      [this](const platform::SystemNotification& n) { process_.post_system_notification(n.title, n.body); });
  return error;
}

}  // namespace velmoran::app::lifecycle
