#include "app/tray/helper_link.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "app/platform/lines/line_channel.h"
#include "app/platform/log/log.h"
#include "app/platform/process/process.h"
#include "core/text/utf8.h"

namespace velmoran::app::tray {

namespace {

bool write_all_to(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------------ RefreshGate

bool RefreshGate::request() {
  std::lock_guard lock(mu_);
  if (running_) {
    again_ = true;
    return false;
  }
  running_ = true;
  return true;
}

bool RefreshGate::done() {
  std::lock_guard lock(mu_);
  if (again_) {
    again_ = false;
    return true;  // still running: the next one
  }
  running_ = false;
  return false;
}

// ------------------------------------------------------------------ HelperLink

std::expected<std::shared_ptr<HelperLink>, std::string> HelperLink::start(const std::filesystem::path& program,
                                                                          platform::ThreadScope& threads,
                                                                          platform::MainThread& main,
                                                                          Handlers handlers) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = {"--velmoran-native-tray"};
  spec.stderr_fd = STDERR_FILENO;  // the helper's messages go where ours go
  auto child = platform::Child::spawn(spec, true);
  if (!child) return std::unexpected(child.error());
  ::signal(SIGPIPE, SIG_IGN);  // a write to a helper that has gone fails instead
  auto link = std::make_shared<HelperLink>(main, std::move(handlers));
  link->pid_ = child->pid();
  const int in = ::dup(child->stdin_fd());
  child->close_stdin();
  auto shared_child = std::make_shared<platform::Child>(std::move(*child));
  auto spawned = [&](std::function<void(std::stop_token)> body) {
    try {
      return threads.spawn(std::move(body));
    } catch (const std::system_error&) {
      return false;
    }
  };
  if (!spawned([link, in](std::stop_token stop) { link->write_commands(in, stop); })) {
    ::close(in);
    return std::unexpected("the helper's writer could not be started");  // the child ends with its handle
  }
  if (!spawned([link, shared_child](std::stop_token stop) {
        link->read_events(shared_child->stdout_fd(), stop);
        // The application ends, or the helper sent what no helper sends: either way it ends now.
        if (stop.stop_requested() || link->misbehaved_) shared_child->kill_group();
        shared_child->wait();
        link->close();  // from now on commands are applied in this process
        if (!stop.stop_requested()) link->handlers_.ended();
      })) {
    link->close();
    shared_child->kill_group();
    return std::unexpected("the helper's reader could not be started");
  }
  return link;
}

HelperLink::~HelperLink() = default;

bool HelperLink::send(const Command& command) {
  std::lock_guard lock(mu_);
  if (!open_ || writer_gone_) return false;
  queue_.push_back(command);
  if (std::holds_alternative<MenuCommand>(command)) ++menus_unwritten_;
  cv_.notify_one();
  return true;
}

bool HelperLink::linked() {
  std::lock_guard lock(mu_);
  return open_ && !writer_gone_;
}

std::size_t HelperLink::menus_unwritten() {
  std::lock_guard lock(mu_);
  return menus_unwritten_;
}

std::optional<Command> HelperLink::receive(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return !queue_.empty() || !open_; });
  if (queue_.empty()) return std::nullopt;
  Command c = std::move(queue_.front());
  queue_.pop_front();
  return c;
}

void HelperLink::written(const Command& command) {
  if (!std::holds_alternative<MenuCommand>(command)) return;
  std::lock_guard lock(mu_);
  if (menus_unwritten_ > 0) --menus_unwritten_;
}

void HelperLink::close() {
  std::lock_guard lock(mu_);
  open_ = false;
  cv_.notify_all();
}

void HelperLink::writer_gone() {
  std::lock_guard lock(mu_);
  writer_gone_ = true;
  queue_.clear();
  menus_unwritten_ = 0;
}

void HelperLink::write_commands(int in, std::stop_token stop) {
  while (auto command = receive(stop)) {
    std::string line = encode_command(*command);
    line.push_back('\n');
    const bool ok = write_all_to(in, line);
    written(*command);
    if (!ok) break;
  }
  writer_gone();
  ::close(in);  // the helper sees the end of its input
}

void HelperLink::read_events(int out, std::stop_token stop) {
  platform::LineFramer framer(kEventLineLimit);
  const auto end = platform::read_lines(out, framer, [this](std::string_view line) { return on_line(line); }, stop);
  if (end == platform::LineEnd::TooLong) {
    platform::log::error("native tray process sent a line longer than {} bytes; ending it", kEventLineLimit);
    misbehaved_ = true;
  } else if (end == platform::LineEnd::Refused) {
    // A helper that speaks something else than the protocol is ended, and the item comes back into
    // this process as after any other helper failure.
    platform::log::error("native tray process sent a line that is not UTF-8; ending it");
    misbehaved_ = true;
  }
}

bool HelperLink::on_line(std::string_view line) {
  ++lines_;
  if (!core::text::is_valid_utf8(line)) return false;
  auto event = decode_event(line);
  if (!event) return true;  // a line that is no event is dropped
  auto self = shared_from_this();
  if (const auto* a = std::get_if<ActionEvent>(&*event)) {
    (void)main_.dispatch_main([self, id = a->id] { self->handlers_.action(id); });
  } else if (std::holds_alternative<RefreshMenu>(*event)) {
    if (menu_gate_.request() && !main_.dispatch_main([self] { self->run_refresh_menu(); })) (void)menu_gate_.done();
  } else if (nodes_gate_.request() && !main_.dispatch_main([self] { self->run_refresh_nodes(); })) {
    (void)nodes_gate_.done();
  }
  return true;
}

void HelperLink::run_refresh_menu() {
  // A whole menu that still waits for the writer is newer than what the helper holds: it answers
  // the request as well as a new one would.
  if (menus_unwritten() == 0) handlers_.refresh_menu();
  if (menu_gate_.done() && !main_.dispatch_main([self = shared_from_this()] { self->run_refresh_menu(); }))
    (void)menu_gate_.done();
}

void HelperLink::run_refresh_nodes() {
  handlers_.refresh_nodes([self = shared_from_this()] {
    if (self->nodes_gate_.done() && !self->main_.dispatch_main([self] { self->run_refresh_nodes(); }))
      (void)self->nodes_gate_.done();
  });
}

}  // namespace velmoran::app::tray
