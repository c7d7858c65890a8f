#pragma once
// Tests: a message bus of the test's own, and a service on it that owns a well-known name, for the
// tests of what this backend says on the session bus (the status item, the desktop notifications).
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/platform/process/process.h"

namespace velmoran::platform::testing {

// A message bus of the test's own (dbus-daemon in a temporary folder), made the session bus of
// this process; the daemon is ended by its process group and the folder removed at the end. The
// address is empty when no daemon could be started.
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
    ProcessSpec spec;
    spec.program = program;
    spec.args = {"--session", "--nofork", "--print-address=1", "--address=unix:path=" + (dir_ / "bus").string()};
    auto child = Child::spawn(spec, false);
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
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  Child daemon_;
  std::string address_;
};

// One object with one interface, exported on a connection of its own that asks for a well-known
// name; its calls are answered on a thread and main context of its own, so that the code under
// test can block on them. The constructor returns once the name was asked for (`owns_name` tells
// the answer); the destructor ends the thread. Hold it as the last member of a service, so that it
// ends before the state its handlers use.
class BusNameOwner {
 public:
  // A method call; the handler answers `invocation` now or later (from any thread).
  using Method = std::function<void(const gchar* sender, const gchar* method, GVariant* parameters,
                                    GDBusMethodInvocation* invocation)>;
  // A property read; the returned value is floating or owned by the caller.
  using Property = std::function<GVariant*(const gchar* property)>;

  BusNameOwner(std::string address, std::string object_path, std::string interface_xml, std::string name, Method method,
               Property property = {})
      : path_(std::move(object_path)),
        xml_(std::move(interface_xml)),
        name_(std::move(name)),
        method_(std::move(method)),
        property_(std::move(property)) {
    thread_ = std::thread([this, address = std::move(address)] { run(address); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return started_; });  // run() always gets there
  }
  ~BusNameOwner() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  BusNameOwner(const BusNameOwner&) = delete;
  BusNameOwner& operator=(const BusNameOwner&) = delete;

  bool owns_name() const { return owned_; }

  // Runs `call` with the owner's connection on the owner's thread and waits for it. The caller's
  // own default context keeps turning meanwhile: the code under test may answer on it.
  void run_on_owner(std::function<void(GDBusConnection*)> call) {
    struct Job {
      std::function<void()> work;
    };
    auto state = std::make_shared<std::pair<std::mutex, bool>>();
    auto* job = new Job{[this, call = std::move(call), state] {
      call(bus_);
      std::lock_guard lock(state->first);
      state->second = true;
    }};
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          static_cast<Job*>(p)->work();
          return G_SOURCE_REMOVE;
        },
        job, +[](gpointer p) { delete static_cast<Job*>(p); });
    for (;;) {
      {
        std::lock_guard lock(state->first);
        if (state->second) return;
      }
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  void run(const std::string& address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(address.c_str(),
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable = {&BusNameOwner::on_method, &BusNameOwner::on_property, nullptr, {}};
    bool owned = false;
    if (bus_ && info &&
        g_dbus_connection_register_object(bus_, path_.c_str(), info->interfaces[0], &vtable, this, nullptr, nullptr) >
            0) {
      // Flag 4: fail at once rather than queue behind another owner.
      GVariant* reply =
          g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned = result == 1;  // the primary owner
        g_variant_unref(reply);
      }
    }
    loop_ = g_main_loop_new(context_, FALSE);
    {
      std::lock_guard lock(mu_);
      owned_ = owned;
      started_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (info) g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<BusNameOwner*>(self)->method_(sender, method, parameters, invocation);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError** error, gpointer self) {
    auto& owner = *static_cast<BusNameOwner*>(self);
    if (owner.property_) return owner.property_(property);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  const std::string path_, xml_, name_;
  const Method method_;
  const Property property_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool owned_ = false;
};

}  // namespace velmoran::platform::testing
