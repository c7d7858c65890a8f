#pragma once
// The network watch: tells the network proxy guard that the network situation may have changed.
// Its source is one change-source interface: on Linux the kernel's rtnetlink notices of links,
// addresses and routes; tests inject notices of their own. Every notice batch increments the
// process-wide network change counter and queues one event in the network change channel (the
// wake observer feeds the same channel). The watch also starts the guard, and holds
// read_default_route, the query of the default route's interface through the route tool.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/network/wake_observer.h"

namespace velmoran::app::guard {

// Where setting up a change source failed; each stage has its fixed log line.
enum class WatchSetupFailure { Build, Keys, RunLoopSource };

class ChangeSource {
 public:
  virtual ~ChangeSource() = default;
  // Prepares the source; the stage that failed when it cannot.
  [[nodiscard]] virtual std::expected<void, WatchSetupFailure> open() = 0;
  // Calls `changed` once per notice batch until `stop` is requested.
  virtual void run(const std::function<void()>& changed, std::stop_token stop) = 0;
};

// The kernel's routing notices: link, IPv4/IPv6 address and IPv4/IPv6 route groups.
std::unique_ptr<ChangeSource> make_netlink_change_source();

// A source whose notices a test sends; it can be told to fail one set-up stage.
class InjectedChangeSource final : public ChangeSource {
 public:
  explicit InjectedChangeSource(std::optional<WatchSetupFailure> fail = std::nullopt) : fail_(fail) {}
  [[nodiscard]] std::expected<void, WatchSetupFailure> open() override;
  void run(const std::function<void()>& changed, std::stop_token stop) override;
  // One notice batch, as one callback call with any number of changed keys; false before run().
  bool notify();

 private:
  std::optional<WatchSetupFailure> fail_;
  std::mutex mu_;
  std::function<void()> changed_;
};

// The fixed line of a set-up failure ("network watch: ... ; network-change guard disabled").
std::string watch_failure_line(WatchSetupFailure failure);

// Runs on the watch thread: opens the source (a failure logs its line and returns without a guard),
// starts the guard through `start_guard`, then turns every notice batch into one counter increment
// and one channel event until `stop`.
void start_network_watch(const std::shared_ptr<network::NetworkChangeChannel>& channel, ChangeSource& source,
                         const std::function<void()>& start_guard, std::stop_token stop);

enum class AddressFamily { V4, V6 };
// The interface of the default route ("route -n get [-inet6] default"), or none: the tool cannot run,
// ends with another status than 0, runs past its 2 s deadline (it is then killed), or names none.
std::optional<std::string> read_default_route(AddressFamily family);
// The interface line of route's answer ("interface: en0"; the key case-sensitive, the first wins).
std::optional<std::string> parse_route_interface(std::string_view output);

}  // namespace velmoran::app::guard
