/*
 * Wires a notice center to fakes, so that a test can drive it from outside and read the results. A
 * test's command goes through the shell to the command table, whose handlers are built on the
 * service slot that holds the shared context; window events go straight to the center's own
 * handler. Time stands still until a test advances the clock. The fakes keep what they were asked
 * to do in public fields, which a test reads or presets.
 */
#pragma once
// Test support: a headless shell, the notice center on a manual clock with its commands, a poster
// that records or refuses, and a mediator that stands for the rest of the application.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/ipc/command_table.h"
#include "app/language/message_language.h"
#include "app/notifications/center.h"
#include "app/notifications/center_thread.h"
#include "app/notifications/commands.h"
#include "app/notifications/native.h"
#include "app/platform/clock/clock.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/tray/lightweight.h"

namespace velmoran::app::notifications::test_support {

using namespace std::chrono_literals;
using json = nlohmann::json;

class FakePoster final : public NativePoster {
 public:
  [[nodiscard]] std::expected<void, std::string> post(const NativeNotification& n) override {
    std::lock_guard lock(mu);
    // Counts refused posts as well: with refuse set, two posts leave attempts at 2 and posted
    // empty.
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

// The rest of the application as the notice center sees it: a stored language and lightweight
// switch, the lightweight mode of the status menu, and the actions' services, which it counts.
class FakeApp final : public Mediator, public tray::LightweightHost {
 public:
  explicit FakeApp(platform::HeadlessShell& shell) : shell_(shell) {}
  std::string ui_language() override { return lang; }
  bool lightweight_close() override { return lightweight; }
  // Passes itself as the host, so lightweight mode's questions are answered by the overrides
  // below.
  void enter_lightweight_mode() override { tray::enter_lightweight_mode(shell_, *this); }
  // Lightweight mode's questions: an engine that can be handed over runs.
  bool preparing_to_exit() override { return false; }
  [[nodiscard]] Result<std::optional<std::uint32_t>> check_core_handoff() override {
    return std::optional<std::uint32_t>(4242);
  }
  void set_lightweight_flag(bool on) override { stay_alive_once = on; }
  void stop_window_streams() override {}
  bool stay_alive_once = false;
  void present_main_window() override { ++presented; }
  [[nodiscard]] Result<> retry_update_download() override {
    ++downloads;
    return {};
  }
  [[nodiscard]] Result<> retry_system_proxy(const std::string& id) override {
    // Recorded before the preset result is returned, so a retry that fails still shows up here.
    retried.push_back(id);
    return recovery;
  }
  std::string lang;
  bool lightweight = false;
  int presented = 0;
  int downloads = 0;
  std::vector<std::string> retried;
  Result<> recovery;

 private:
  platform::HeadlessShell& shell_;
};

class NoticeCenterTest : public ::testing::Test {
 protected:
  NoticeCenterTest() {
    set_message_language("en");
    // The command table was built on the slot before it had a context, so the context goes in
    // before any command can arrive.
    service_.set(ctx_);
    shell_.set_ipc_handler([this](platform::IpcCall& call) { return table_.dispatch(call); });
    shell_.set_window_event_handler([this](const platform::WindowEvent& e) { notices_window_event(ctx_, e); });
  }
  // The message language outlives the fixture; this sets a fixed value and does not bring back the
  // earlier one.
  ~NoticeCenterTest() override { set_message_language("zh"); }

  Notifications& center() { return center_; }

  platform::IpcReply call(const std::string& command, std::string payload = "{}",
                          std::optional<std::string> window = std::string("main")) {
    auto f = shell_.invoke(std::move(window), command, std::move(payload));
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready) << command;
    return f.get();
  }
  static std::string error_text(const platform::IpcReply& r) {
    // An unexpected success fails the test and gives an empty text instead of parsing a payload
    // that need not be a JSON string.
    EXPECT_FALSE(r.ok) << r.json;
    return r.ok ? std::string() : json::parse(r.json).get<std::string>();
  }

  std::string push(Notice n) {
    std::lock_guard lock(center().mu);
    return core::notices::notice_store_push(center(), std::move(n));
  }
  // Returns a copy, which can be read after the lock is released; an unknown id fails the test and
  // gives a default notice.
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

  std::vector<platform::HeadlessShell::Emitted> emitted(const std::string& event) {
    std::vector<platform::HeadlessShell::Emitted> out;
    for (auto& e : shell_.emitted())
      if (e.event == event) out.push_back(e);
    return out;
  }

  // An overlay being built waits for the main thread: run its tasks until it is done.
  void settle() {
    // Measured in real time, because the manual clock does not move while this loop waits.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (center().overlay_opening.load() && std::chrono::steady_clock::now() < deadline) {
      shell_.drain_main();
      std::this_thread::sleep_for(1ms);
    }
    // Runs tasks queued between the last drain and the moment the flag cleared.
    shell_.drain_main();
  }

  void create_main_window(bool visible = true) {
    platform::WindowSpec spec;
    spec.label = "main";
    spec.visible = visible;
    ASSERT_TRUE(shell_.create_window(spec));
  }

  // Members are built in the order declared and later ones are built from earlier ones, so keep
  // the order. The false turns auto-advance off: a sleep waits for advance().
  platform::ManualClock clock_{false};
  platform::HeadlessShell shell_;
  Notifications center_{notice_clock_from(clock_)};
  FakeApp app_{shell_};
  Context ctx_{center_, shell_, shell_, shell_, clock_, app_};
  ipc::Slot<Context> service_;
  ipc::CommandTable table_{{notice_commands(service_)}};
};

}  // namespace velmoran::app::notifications::test_support
