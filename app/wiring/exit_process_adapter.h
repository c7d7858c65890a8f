#pragma once
// The exit flow's process side: the system's terminate request, the event loop's end, the
// process's end when the loop cannot be reached, and the system's notifications.
#include <cstdio>
#include <cstdlib>

#include "app/wiring/support.h"

namespace velmoran::app {

struct Wiring::ExitProcessAdapter final : lifecycle::ExitFlow::Process {
  explicit ExitProcessAdapter(Wiring& w) : w(w) {}
  bool reply_to_terminate(bool terminate) override { return lifecycle::reply_to_terminate(terminate); }
  void exit_now(int status) override { w.shell_.exit_now(status); }
  void request_exit(int code) override { w.shell_.request_exit(code); }
  void end_process(int status) override {
    platform::log::error("the event loop cannot take the exit; ending with status {}", status);
    std::fflush(nullptr);
    std::_Exit(status);
  }
  void post_system_notification(const std::string& title, const std::string& body) override {
    if (auto r = w.shell_.notification_poster()->post({title, body, std::nullopt}); !r)
      platform::log::warn("system notification not posted: {}", r.error());
  }
  Wiring& w;
};

}  // namespace velmoran::app
