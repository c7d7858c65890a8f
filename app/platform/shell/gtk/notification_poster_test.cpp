// test-label: notices
// The desktop poster, behind the notice center's notifier, against a notification service of the
// test's own on a private session bus: the service holds each Notify call until the test answers
// it, as a hanging service would.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "app/notifications/native.h"
#include "app/platform/process/process.h"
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

// The notification service, on a thread and main context of its own.
class HoldingService {
 public:
  explicit HoldingService(const char* address) {
    thread_ = std::thread([this, address = std::string(address)] { run(address); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [this] { return started_; });
  }
  ~HoldingService() {
    {
      std::lock_guard lock(mu_);
      for (NotifyCall& call : calls_) reject(call);
    }
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }

  bool owns_name() {
    std::lock_guard lock(mu_);
    return owned_;
  }
  // The Notify calls that came in, once there are `n`.
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return seen_ >= n; });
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
  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kServiceXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&HoldingService::method, nullptr, nullptr, {}};
    bool owned = false;
    if (bus && info &&
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr) > 0) {
      GVariant* reply =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned = result == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    loop_ = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mu_);
      owned_ = owned;
      started_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (info) g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<HoldingService*>(self_ptr);
    const std::string method_name = name;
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
        std::lock_guard lock(self->mu_);
        self->calls_.push_back(std::move(call));
        ++self->seen_;
      }
      self->cv_.notify_all();
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool owned_ = false;
  std::size_t seen_ = 0;
  std::deque<NotifyCall> calls_;
};

// A message bus of the test's own (dbus-daemon in a temporary folder), made the session bus of
// this process; the daemon is ended by its process group and the folder removed at the end.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    gchar* daemon = g_find_program_in_path("dbus-daemon");
    if (!daemon) return;
    const std::filesystem::path program = daemon;
    g_free(daemon);
    char tmpl[] = "/tmp/velmoran-bus-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = {"--session", "--nofork", "--print-address=1", "--address=unix:path=" + (dir_ / "bus").string()};
    auto child = platform::Child::spawn(spec, false);
    if (!child) return;
    daemon_ = std::move(*child);
    char c;
    while (::read(daemon_.stdout_fd(), &c, 1) == 1 && c != '\n') address_ += c;
    if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateSessionBus() {
    daemon_.kill_group();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  platform::Child daemon_;
  std::string address_;
};

TEST(DesktopPosterTest, AHeldNotifyKeepsNoStepWaitingAndItsAnswerReachesTheBackOff) {
  PrivateSessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no private message bus (is dbus-daemon installed?)";
  {
    HoldingService service(bus.address().c_str());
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
    ASSERT_TRUE(notifier.wait_idle(10s));
    EXPECT_EQ(notifier.step(active, english, 500ms), NativeStep::Refused);
    EXPECT_EQ(notifier.step(active, english, 1250ms), NativeStep::Refused);
    EXPECT_EQ(service.seen(), 1u);

    EXPECT_EQ(notifier.step(active, english, 1500ms), NativeStep::Awaiting);
    ASSERT_TRUE(service.wait_calls(2));
    call = service.take();
    HoldingService::accept(call, 7);
    ASSERT_TRUE(notifier.wait_idle(10s));
    EXPECT_EQ(notifier.step(active, english, 1750ms), NativeStep::Quiet);
    EXPECT_EQ(notifier.last_signature(), NativeNotifier::Signature({{"n1", error.revision_stamp}}));
  }
}

}  // namespace
}  // namespace velmoran::app::notifications
