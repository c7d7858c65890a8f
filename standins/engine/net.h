#pragma once
// A TCP listener with one detached thread per accepted connection. Closing it stops accepting and
// shuts down every connection it still serves, the way an engine drops its clients on a restart.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace velmoran::standin {

class Listener {
 public:
  // `handler` runs on its own thread with the accepted socket; it must not close the descriptor.
  using Handler = std::function<void(int fd)>;
  // `address` is "host:port" as written in a configuration (":port" means every interface).
  [[nodiscard]] static std::expected<std::unique_ptr<Listener>, std::string> open(const std::string& address,
                                                                                  Handler handler);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address as "host:port", with the port the system chose for port 0.
  std::string address() const;
  std::uint16_t port() const;
  void close();

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// An address kept for a listener that opens later: the socket is bound but does not listen, so a
// connection to it is refused as it is to a closed port, while the system hands the port to no
// other program in the meantime (neither to a bind to port 0 nor as a connection's own port).
// Released when destroyed.
class AddressHold {
 public:
  // `address` as Listener::open takes it; none when it cannot be bound.
  [[nodiscard]] static std::unique_ptr<AddressHold> take(const std::string& address);
  ~AddressHold();
  AddressHold(const AddressHold&) = delete;
  AddressHold& operator=(const AddressHold&) = delete;

 private:
  explicit AddressHold(int fd) : fd_(fd) {}
  int fd_;
};

// "host:port" split into its parts; the host keeps no brackets.
bool split_host_port(const std::string& address, std::string& host, std::uint16_t& port);

}  // namespace velmoran::standin
