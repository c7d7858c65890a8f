#pragma once
// Test support: a headless shell with the command table, a registered notice center on a manual
// clock, a poster that records or refuses, and an optional application state.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/ipc/command_table.h"
#include "app/message_language.h"
#include "app/notifications/center.h"
#include "app/notifications/center_thread.h"
#include "app/notifications/native.h"
#include "app/platform/clock/clock.h"
#include "app/platform/shell/headless/headless_shell.h"

namespace velmoran::app::notifications::test_support {

using namespace std::chrono_literals;
using json = nlohmann::json;

class FakePoster final : public NativePoster {
 public:
  std::expected<void, std::string> post(const NativeNotification& n) override {
    std::lock_guard lock(mu);
    ++attempts;
    if (refuse) return std::unexpected("the notification service refused");
    posted.push_back(n);
    return {};
  }
  std::mutex mu;
  bool refuse = false;
  int attempts = 0;
  std::vector<NativeNotification> posted;
};

class NoticeCenterTest : public ::testing::Test {
 protected:
  NoticeCenterTest() : table_(clock_) {
    set_message_language("en");
    shell_.set_ipc_handler([this](platform::IpcCall& call) { return table_.dispatch(shell_, call); });
    shell_.manage(std::make_unique<Notifications>(notice_clock_from(clock_)));
    shell_.set_window_event_handler([this](const platform::WindowEvent& e) { notices_window_event(shell_, e); });
    char tmpl[] = "/tmp/velmoran-notices-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~NoticeCenterTest() override {
    set_message_language("zh");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Notifications& center() { return *shell_.state<Notifications>(); }

  platform::IpcReply call(const std::string& command, std::string payload = "{}",
                          std::optional<std::string> window = std::string("main")) {
    auto f = shell_.invoke(std::move(window), command, std::move(payload));
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready) << command;
    return f.get();
  }
  static std::string error_text(const platform::IpcReply& r) {
    EXPECT_FALSE(r.ok) << r.json;
    return r.ok ? std::string() : json::parse(r.json).get<std::string>();
  }

  std::string push(Notice n) {
    std::lock_guard lock(center().mu);
    return core::notices::notice_store_push(center(), std::move(n));
  }
  Notice notice(const std::string& id) {
    std::lock_guard lock(center().mu);
    for (const Notice& n : center().notices)
      if (n.id == id) return n;
    ADD_FAILURE() << "no notice " << id;
    return {};
  }
  std::uint64_t revision() {
    std::lock_guard lock(center().mu);
    return center().revision;
  }

  // The application state, with its store and data directory in a temporary folder.
  AppState& app_state() {
    if (AppState* s = app_state_lookup(shell_)) return *s;
    auto manager = engine::core_manager_new("", dir_ / "runtime");
    manage_app_state(shell_, std::make_unique<AppState>(InstanceLock(), core::Store(), manager,
                                                        sysproxy::new_sysproxy_state(dir_ / "sysproxy-journal.json"),
                                                        dir_, &shell_));
    return *app_state_lookup(shell_);
  }

  std::vector<platform::HeadlessShell::Emitted> emitted(const std::string& event) {
    std::vector<platform::HeadlessShell::Emitted> out;
    for (auto& e : shell_.emitted())
      if (e.event == event) out.push_back(e);
    return out;
  }

  // An overlay being built waits for the main thread: run its tasks until it is done.
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (center().overlay_opening.load() && std::chrono::steady_clock::now() < deadline) {
      shell_.drain_main();
      std::this_thread::sleep_for(1ms);
    }
    shell_.drain_main();
  }

  void create_main_window(bool visible = true) {
    platform::WindowSpec spec;
    spec.label = "main";
    spec.visible = visible;
    ASSERT_TRUE(shell_.create_window(spec));
  }

  platform::ManualClock clock_{false};
  platform::HeadlessShell shell_;
  CommandTable table_;
  std::filesystem::path dir_;
};

}  // namespace velmoran::app::notifications::test_support
