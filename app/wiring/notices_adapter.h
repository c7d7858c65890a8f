/*
 * Lets the notice center read settings and act on the application, even while no state is
 * attached. Each method that needs the state fetches the pointer itself and falls back to an empty
 * language, false, no action or an error. The two retries differ: the download runs on a
 * background thread, the proxy recovery within the call.
 */
#pragma once
// The notice center's questions and its notices' actions (retrying an update download or the system proxy).
#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::NoticesAdapter final : notifications::Mediator {
  explicit NoticesAdapter(Wiring& w) : w(w) {}
  std::string ui_language() override {
    AppState* state = w.attached_state();
    if (!state) return {};
    return state->store->snapshot()->schema.ui.lang;
  }
  bool lightweight_close() override {
    AppState* state = w.attached_state();
    if (!state) return false;
    return state->store->snapshot()->schema.ui.lightweight_close;
  }
  void enter_lightweight_mode() override {
    if (w.attached_state()) tray::enter_lightweight_mode(w.shell_, w.lightweight_host());
  }
  void present_main_window() override { w.main_window().present_main_window(std::nullopt); }
  [[nodiscard]] Result<> retry_update_download() override {
    try {
      // Success here means only that the thread started: the download's own result is discarded on
      // that thread. A thread that cannot be created throws std::system_error, which becomes the
      // returned error.
      platform::background_threads().spawn([](std::stop_token) { (void)settings::download_pending_update(); });
    } catch (const std::system_error& e) {
      return fail(settings::texts::download_start_failed(e.what()));
    }
    return {};
  }
  [[nodiscard]] Result<> retry_system_proxy(const std::string& notice_id) override {
    AppState* state = w.attached_state();
    if (!state) return fail(ipc::not_registered("state", "notification_action"));
    sysproxy::RecoveryContext ctx{*state->sysproxy, w.notices_->center, w.shell_, state->phase, w.recovery_mediator()};
    auto retried = sysproxy::retry_system_proxy_recovery(ctx, notice_id);
    if (!retried) return fail(std::move(retried.error()));
    return {};
  }
  Wiring& w;
};

}  // namespace velmoran::app
