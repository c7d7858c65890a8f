#pragma once
// The application's end of the status-menu helper process: the helper started (this executable
// with the helper switch), the command channel to its standard input (unbounded, in order, never
// merged, written by a thread of its own) and its events read from its standard output. The events
// reach the menu on the main thread; a click each time, the two refresh requests at most one of a
// kind waiting at a time (a helper that floods them costs one refresh, not one per line). A line
// that is not UTF-8, or longer than any event can be, ends the helper, as does the end of the
// application; when the helper has ended the menu hears it.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/platform/shell/shell.h"
#include "app/platform/tasks/thread_scope.h"
#include "app/tray/protocol.h"

namespace velmoran::app::tray {

// An event line is a few bytes (the longest is a click on an item named after a node or a
// profile); one this long is not an event.
inline constexpr std::size_t kEventLineLimit = 64 * 1024;

// The refresh requests of one kind: one runs at a time, and the requests that come while it runs
// are kept as one more run after it.
class RefreshGate {
 public:
  // A request came: true when it is to run now; false when one runs already (this one is kept to
  // follow it, once however many come).
  bool request();
  // The run ended: true when a request came meanwhile and one more is to run now.
  bool done();

 private:
  std::mutex mu_;
  bool running_ = false;
  bool again_ = false;
};

class HelperLink : public std::enable_shared_from_this<HelperLink> {
 public:
  // What the helper's events do, on the main thread.
  struct Handlers {
    std::function<void(const std::string& id)> action;
    // The whole menu is built and sent again.
    std::function<void()> refresh_menu;
    // The node rows are reloaded; `done` (any thread, once) when the reload has ended.
    std::function<void(std::function<void()> done)> refresh_nodes;
    // On the reader's thread, once the helper has ended on its own (not at the application's end):
    // from now on commands are refused.
    std::function<void()> ended;
  };

  // Starts `program` with the helper switch (its standard error is ours) and its two threads in
  // `threads`; the error is the system's words.
  [[nodiscard]] static std::expected<std::shared_ptr<HelperLink>, std::string> start(
      const std::filesystem::path& program, platform::ThreadScope& threads, platform::MainThread& main,
      Handlers handlers);

  HelperLink(platform::MainThread& main, Handlers handlers) : main_(main), handlers_(std::move(handlers)) {}
  ~HelperLink();

  // Queues a command for the helper; false once its writer has gone or it has ended.
  bool send(const Command& command);
  bool linked();
  int pid() const { return pid_.load(); }
  // Whole menus queued that have not been written to the helper yet.
  std::size_t menus_unwritten();
  // Event lines read so far (a figure for tests).
  std::uint64_t lines_read() const { return lines_.load(); }
  // No command is taken any more (those queued are still written); the application's end.
  void close();

 private:
  std::optional<Command> receive(std::stop_token stop);
  void written(const Command& command);
  void writer_gone();
  void write_commands(int in, std::stop_token stop);
  void read_events(int out, std::stop_token stop);
  bool on_line(std::string_view line);
  void run_refresh_menu();
  void run_refresh_nodes();

  platform::MainThread& main_;
  const Handlers handlers_;
  std::atomic<int> pid_{0};
  std::atomic<std::uint64_t> lines_{0};
  bool misbehaved_ = false;  // the reader's: the helper sent a line no helper sends
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Command> queue_;
  std::size_t menus_unwritten_ = 0;
  bool open_ = true;
  bool writer_gone_ = false;
  RefreshGate menu_gate_;
  RefreshGate nodes_gate_;
};

}  // namespace velmoran::app::tray
