// test-label: notices
// The desktop poster, behind the notice center's notifier, against a notification service of the
// test's own on a private session bus: the service holds each Notify call until the test answers
// it, as a hanging service would.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "app/notifications/native.h"
#include "app/platform/shell/gtk/dbus_test_support.h"
#include "app/platform/shell/gtk/notification_poster.h"
#include "core/notices/publish.h"

namespace velmoran::app::notifications {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServiceXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

struct NotifyCall {
  std::string app_name, summary, body, sound;
  GDBusMethodInvocation* invocation;  // answered by the test
};

// The notification service: it holds each Notify call until the test answers it.
class HoldingService {
 public:
  explicit HoldingService(const std::string& address)
      : owner_(address, "/org/freedesktop/Notifications", kServiceXml, "org.freedesktop.Notifications",
               [this](const gchar*, const gchar* name, GVariant* parameters, GDBusMethodInvocation* invocation) {
                 method(name, parameters, invocation);
               }) {}
  ~HoldingService() {
    std::lock_guard lock(mu_);
    for (NotifyCall& call : calls_) reject(call);
  }

  bool owns_name() const { return owner_.owns_name(); }
  // The Notify calls that came in, once there are `n` (the deadline only guards against a hang).
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return seen_ >= n; });
  }
  std::size_t seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Takes the oldest held call.
  NotifyCall take() {
    std::lock_guard lock(mu_);
    NotifyCall call = calls_.front();
    calls_.pop_front();
    return call;
  }
  static void reject(NotifyCall& call) {
    g_dbus_method_invocation_return_dbus_error(call.invocation, "org.freedesktop.DBus.Error.Failed", "refused");
  }
  static void accept(NotifyCall& call, guint32 id) {
    g_dbus_method_invocation_return_value(call.invocation, g_variant_new("(u)", id));
  }

 private:
  void method(const std::string& method_name, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method_name == "GetCapabilities") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(@as [],)"));
    } else if (method_name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "holding", "test", "1", "1.2"));
    } else if (method_name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariant *actions = nullptr, *hints = nullptr;
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      NotifyCall call{app, summary, body, "", invocation};
      if (GVariant* sound = g_variant_lookup_value(hints, "sound-name", G_VARIANT_TYPE_STRING)) {
        call.sound = g_variant_get_string(sound, nullptr);
        g_variant_unref(sound);
      }
      g_variant_unref(actions);
      g_variant_unref(hints);
      {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
        ++seen_;
      }
      cv_.notify_all();
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t seen_ = 0;
  std::deque<NotifyCall> calls_;
  platform::testing::BusNameOwner owner_;  // last: its thread ends before the state its handlers use
};

TEST(DesktopPosterTest, AHeldNotifyKeepsNoStepWaitingAndItsAnswerReachesTheBackOff) {
  platform::testing::PrivateSessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no private message bus (is dbus-daemon installed?)";
  {
    HoldingService service(bus.address());
    ASSERT_TRUE(service.owns_name());
    NativeNotifier notifier(platform::make_desktop_notification_poster("Velmoran"));
    const auto english = [] { return core::Language::English; };
    auto error = core::notices::new_notice(core::notices::NoticeKind::Error, "e", "failing");
    error.id = "n1";
    const std::vector<core::notices::Notice> active{error};

    // The service holds the call; the step is back at once and the next one sends nothing more.
    EXPECT_EQ(notifier.step(active, english, 0s), NativeStep::Awaiting);
    ASSERT_TRUE(service.wait_calls(1));
    EXPECT_EQ(notifier.step(active, english, 250ms), NativeStep::Awaiting);
    NotifyCall call = service.take();
    EXPECT_EQ(call.app_name, "Velmoran");
    EXPECT_EQ(call.summary, "New Velmoran notifications");
    EXPECT_EQ(call.body, "Open Velmoran to view details");
    EXPECT_EQ(call.sound, "message-new-instant");

    // Refused: the overlay's answer, and a wait of a second before the service is asked again.
    HoldingService::reject(call);
    ASSERT_TRUE(notifier.wait_idle(60s));
    EXPECT_EQ(notifier.step(active, english, 500ms), NativeStep::Refused);
    EXPECT_EQ(notifier.step(active, english, 1250ms), NativeStep::Refused);
    EXPECT_EQ(service.seen(), 1u);

    EXPECT_EQ(notifier.step(active, english, 1500ms), NativeStep::Awaiting);
    ASSERT_TRUE(service.wait_calls(2));
    call = service.take();
    HoldingService::accept(call, 7);
    ASSERT_TRUE(notifier.wait_idle(60s));
    EXPECT_EQ(notifier.step(active, english, 1750ms), NativeStep::Quiet);
    EXPECT_EQ(notifier.last_signature(), NativeNotifier::Signature({{"n1", error.revision_stamp}}));
  }
}

}  // namespace
}  // namespace velmoran::app::notifications
