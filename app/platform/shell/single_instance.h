#pragma once
// Single instance over a Unix socket inside the private data directory. The running instance listens;
// a second launch connects, hands over its arguments and working directory, and ends. Both sides
// accept only a peer of the same user (peer credentials).
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velmoran::platform {

inline constexpr const char* kInstanceSocketName = "instance.sock";

// Tries to hand the arguments to a running instance listening at `socket_path`. Answers true when the
// running instance took them, false when no instance listens there (the caller becomes the instance).
[[nodiscard]] std::expected<bool, std::string> single_instance_forward(const std::filesystem::path& socket_path,
                                                                       const std::vector<std::string>& args,
                                                                       const std::string& cwd);

class SingleInstanceServer {
 public:
  using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;
  SingleInstanceServer() = default;
  ~SingleInstanceServer();
  SingleInstanceServer(const SingleInstanceServer&) = delete;
  SingleInstanceServer& operator=(const SingleInstanceServer&) = delete;

  // Replaces a stale socket file and listens. Call only while holding the instance lock, so that the
  // socket of a running instance is never taken away. The callback runs on the listener thread.
  [[nodiscard]] std::expected<void, std::string> start(const std::filesystem::path& socket_path, Callback callback);
  void stop();

 private:
  void serve();
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  Callback callback_;
  std::thread thread_;
};

}  // namespace velmoran::platform
