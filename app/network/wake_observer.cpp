#include "app/network/wake_observer.h"

#include <gio/gio.h>

#include <thread>
#include <vector>

namespace velmoran::app::desktop {

namespace {

std::mutex g_blocks_mu;
std::vector<std::shared_ptr<NetworkChangeChannel>> g_blocks;  // kept for the life of the process

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                          gpointer) {
  gboolean going_to_sleep = TRUE;
  g_variant_get(params, "(b)", &going_to_sleep);
  if (!going_to_sleep) trigger_wake();
}

}  // namespace

std::atomic<std::uint64_t>& network_change_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

bool NetworkChangeChannel::signal() {
  network_change_counter().fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard lock(mu_);
    if (closed_ || full_) return false;
    full_ = true;
  }
  cv_.notify_one();
  return true;
}

bool NetworkChangeChannel::receive(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return full_; })) return false;
  full_ = false;
  return true;
}

void NetworkChangeChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  full_ = false;
}

void observe_wake(std::shared_ptr<NetworkChangeChannel> channel) {
  bool first;
  {
    std::lock_guard lock(g_blocks_mu);
    first = g_blocks.empty();
    g_blocks.push_back(std::move(channel));
  }
  if (!first) return;
  // The system bus may be missing (containers, test machines): then only the trigger remains.
  g_bus_get(
      G_BUS_TYPE_SYSTEM, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer) {
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        if (!bus) return;
        g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                           "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, nullptr, nullptr);
        // The connection stays referenced for the life of the process, like the subscription.
      },
      nullptr);
}

void trigger_wake() {
  std::vector<std::shared_ptr<NetworkChangeChannel>> blocks;
  {
    std::lock_guard lock(g_blocks_mu);
    blocks = g_blocks;
  }
  for (auto& b : blocks) b->signal();
}

void start_network_change_sources(platform::Shell& app,
                                  std::function<void(std::shared_ptr<NetworkChangeChannel>)> start_network_watch) {
  auto channel = std::make_shared<NetworkChangeChannel>();
  (void)app.dispatch_main([channel] { observe_wake(channel); });
  if (start_network_watch) std::thread([start_network_watch, channel] { start_network_watch(channel); }).detach();
}

}  // namespace velmoran::app::desktop
