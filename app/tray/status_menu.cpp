#include "app/tray/status_menu.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <utility>

#include "app/engine/link/delay_tester.h"
#include "app/platform/log/log.h"
#include "app/platform/process/process.h"
#include "app/platform/tasks/user_action.h"
#include "app/settings/language/message_language.h"
#include "app/tray/texts.h"
#include "core/text/utf8.h"

namespace velmoran::app::tray {

using namespace std::chrono_literals;

namespace {

// A push of node rows from another thread waits at most this long for the main thread.
constexpr auto kNodeRowsWait = 5s;
// Node rows are pushed at most this often while results come in.
constexpr auto kPushInterval = 100ms;
constexpr int kPushCostShare = 10;

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool write_all(int fd, std::string_view data) {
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

// The command channel to a linked helper: unbounded, in order; a send fails once the helper's
// writer has gone or the helper has ended.
class HelperLink {
 public:
  bool send(const Command& command) {
    std::lock_guard lock(mu_);
    if (!open_ || writer_gone_) return false;
    queue_.push_back(command);
    cv_.notify_one();
    return true;
  }
  // The next command; none once the link is closed and drained, or on `stop`.
  std::optional<Command> receive(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return !queue_.empty() || !open_; });
    if (queue_.empty()) return std::nullopt;
    Command c = std::move(queue_.front());
    queue_.pop_front();
    return c;
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
    cv_.notify_all();
  }
  void writer_gone() {
    std::lock_guard lock(mu_);
    writer_gone_ = true;
    queue_.clear();
  }
  bool linked() {
    std::lock_guard lock(mu_);
    return open_ && !writer_gone_;
  }
  std::atomic<int> pid{0};

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Command> queue_;
  bool open_ = true;
  bool writer_gone_ = false;
};

StatusMenu::StatusMenu(Context ctx) : ctx_(std::move(ctx)) {}

StatusMenu::~StatusMenu() {
  *alive_ = false;
  if (auto helper = helper_.load()) helper->close();
  stop_.request_stop();
  std::unique_lock lock(threads_mu_);
  threads_cv_.wait(lock, [&] { return threads_ == 0; });
}

bool StatusMenu::spawn(std::function<void(std::stop_token)> body) {
  {
    std::lock_guard lock(threads_mu_);
    ++threads_;
  }
  auto done = [this] {
    std::lock_guard lock(threads_mu_);
    --threads_;
    threads_cv_.notify_all();
  };
  bool started = false;
  try {
    started = ctx_.threads.spawn([this, body = std::move(body), done](std::stop_token group) {
      std::stop_source both;
      std::stop_callback a(group, [&both] { both.request_stop(); });
      std::stop_callback b(stop_.get_token(), [&both] { both.request_stop(); });
      body(both.get_token());
      done();
    });
  } catch (...) {
    started = false;
  }
  if (!started) done();
  return started;
}

// ------------------------------------------------------------------ where the item lives

Result<> StatusMenu::install(const std::optional<std::filesystem::path>& helper_program) {
  if (helper_program) {
    platform::ProcessSpec spec;
    spec.program = *helper_program;
    spec.args = {"--velmoran-native-tray"};
    spec.stderr_fd = STDERR_FILENO;  // the helper's messages go where ours go
    auto child = platform::Child::spawn(spec, true);
    if (child) {
      ::signal(SIGPIPE, SIG_IGN);  // a write to a helper that has gone fails instead
      auto link = std::make_shared<HelperLink>();
      link->pid = child->pid();
      const int in = ::dup(child->stdin_fd());
      child->close_stdin();
      auto shared_child = std::make_shared<platform::Child>(std::move(*child));
      helper_.store(link);
      spawn([link, in](std::stop_token stop) {
        while (auto command = link->receive(stop)) {
          std::string line = encode_command(*command);
          line.push_back('\n');
          if (!write_all(in, line)) break;
        }
        link->writer_gone();
        ::close(in);  // the helper sees the end of its input
      });
      spawn([this, link, shared_child, alive = std::weak_ptr<bool>(alive_)](std::stop_token stop) {
        std::stop_callback close_link(stop, [&] { link->close(); });
        const int out = shared_child->stdout_fd();
        std::string buffer;
        char chunk[8192];
        bool ended = false;
        auto handle = [&](std::string_view line) {
          if (!core::text::is_valid_utf8(line)) return false;
          if (auto event = decode_event(line))
            (void)ctx_.main.dispatch_main([this, alive, ev = std::move(*event)] {
              if (!alive.expired()) tray_event_handler(ev);
            });
          return true;
        };
        // A stop request wakes the wait through a pipe of its own: the reader sleeps until the
        // helper writes or the application ends, with no periodic wake-up.
        int wake[2] = {-1, -1};
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
        std::optional<std::stop_callback<std::function<void()>>> on_stop;
        if (wake[1] >= 0) on_stop.emplace(stop, std::function<void()>([w = wake[1]] { (void)!::write(w, "x", 1); }));
        while (!ended) {
          if (stop.stop_requested()) {
            shared_child->kill_group();  // the application ends: so does its helper
            break;
          }
          pollfd fds[2] = {{out, POLLIN, 0}, {wake[0], POLLIN, 0}};
          // Without the pipe the stop request is looked at every 200 ms.
          const int ready = ::poll(fds, 2, wake[0] >= 0 ? -1 : 200);
          if (ready < 0 && errno == EINTR) continue;
          if (ready == 0 || (ready > 0 && !(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))) continue;
          const ssize_t n = ready < 0 ? -1 : ::read(out, chunk, sizeof chunk);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          buffer.append(chunk, static_cast<std::size_t>(n));
          std::size_t start = 0;
          for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (!handle(std::string_view(buffer).substr(start, nl - start))) {
              ended = true;
              break;
            }
          }
          buffer.erase(0, start);
        }
        on_stop.reset();
        for (int fd : wake)
          if (fd >= 0) ::close(fd);
        if (!ended && !buffer.empty() && !stop.stop_requested()) (void)handle(buffer);
        if (ended) {
          // A helper that speaks something else than the protocol is ended, and the item comes
          // back into this process as after any other helper failure.
          platform::log::error("native tray process sent a line that is not UTF-8; ending it");
          shared_child->kill_group();
        }
        shared_child->wait();
        link->close();  // from now on commands are applied in this process
        if (stop.stop_requested()) return;
        (void)ctx_.main.dispatch_main([this, alive] {
          if (!alive.expired()) restore_native_item();
        });
      });
      refresh_tray_menu();
      return {};
    }
    platform::log::error("could not start native tray process: {}", child.error());
  }
  if (auto r = install_native_item(); !r) return r;
  refresh_tray_menu();
  return {};
}

Result<> StatusMenu::install_native_item() {
  if (delegate_) return fail(texts::already_installed());
  if (!ctx_.make_item) return fail(texts::no_status_item());
  auto item = ctx_.make_item();
  if (!item) return fail(std::move(item.error()));
  item_ = std::move(*item);
  ++native_items_;
  delegate_ = std::make_unique<StatusMenuDelegate>(
      *item_, [this](const TrayEvent& e) { tray_event_handler(e); },
      [this, alive = std::weak_ptr<bool>(alive_)](std::function<void()> job) {
        (void)ctx_.main.dispatch_main([alive, job = std::move(job)] {
          if (!alive.expired()) job();
        });
      });
  return {};
}

void StatusMenu::restore_native_item() {
  if (auto r = install_native_item(); !r) {
    platform::log::error("could not restore native status item: {}", localized(r.error()));
    return;
  }
  // Built off the main thread: a big node group takes a while, and the main thread is the window's.
  if (!spawn([this](std::stop_token) { refresh_tray_menu(); })) refresh_tray_menu();
  ctx_.engine.restart_speed_feed();
}

std::optional<int> StatusMenu::helper_pid() {
  const auto helper = helper_.load();
  if (!helper || !helper->linked()) return std::nullopt;
  return helper->pid.load();
}

// ------------------------------------------------------------------ the menu and its delivery

TrayMenuData StatusMenu::load_tray_menu_data() {
  const std::string lang = ctx_.store.snapshot()->schema.ui.lang;
  const std::string title = localized_text(lang, texts::nodes_title);
  const std::string caption = localized_text(lang, texts::current_caption);
  const Instant now = ctx_.clock.monotonic();
  std::lock_guard lock(tray_mu_);
  return build_tray_node_section(nodes_, title, caption, now);
}

void StatusMenu::refresh_tray_menu() {
  TrayMenuData nodes = load_tray_menu_data();
  MenuInputs inputs = ctx_.reads.menu_inputs();
  inputs.nodes = nodes;
  run_tray_update_on_main(MenuCommand{build_tray_menu(inputs), std::move(nodes)});
}

bool StatusMenu::send_to_helper(const std::shared_ptr<HelperLink>& helper, Command command) {
  const TrayMenuData* nodes = nullptr;
  if (const auto* m = std::get_if<MenuCommand>(&command)) nodes = &m->nodes;
  if (const auto* n = std::get_if<NodesCommand>(&command)) nodes = &n->nodes;
  if (nodes == nullptr) return helper->send(command);
  std::lock_guard lock(nodes_sent_mu_);
  TrayMenuData kept = *nodes;
  if (std::holds_alternative<NodesCommand>(command) && nodes_sent_ && nodes_sent_to_.lock() == helper)
    if (auto changes = node_changes(*nodes_sent_, kept)) command = std::move(*changes);
  if (!helper->send(command)) {
    nodes_sent_.reset();
    nodes_sent_to_.reset();
    return false;
  }
  nodes_sent_ = std::move(kept);
  nodes_sent_to_ = helper;
  return true;
}

void StatusMenu::run_tray_update_on_main(Command command) {
  if (const auto helper = helper_.load(); helper && send_to_helper(helper, command)) return;
  (void)ctx_.main.dispatch_main([this, alive = std::weak_ptr<bool>(alive_), command = std::move(command)]() mutable {
    if (!alive.expired() && delegate_) delegate_->apply(std::move(command));
  });
}

void StatusMenu::show_speed(const std::string& title) {
  std::lock_guard lock(speed_mu_);
  const std::shared_ptr<HelperLink> helper = helper_.load();
  const std::uint64_t item = native_items_.load();
  // Where the previous title went still shows it: the helper while its link takes commands, the
  // in-process item while it is the same one.
  const auto earlier_helper = speed_helper_.lock();
  const bool helper_linked = helper && helper->linked();
  const bool same_place =
      earlier_helper ? earlier_helper == helper && helper_linked : speed_item_ == item && !helper_linked;
  if (speed_sent_ && *speed_sent_ == title && same_place) return;
  ++speed_sends_;
  speed_sent_.reset();
  speed_helper_.reset();
  speed_item_.reset();
  if (helper && helper->send(SpeedCommand{title})) {
    speed_sent_ = title;
    speed_helper_ = helper;
    return;
  }
  const auto queued =
      ctx_.main.dispatch_main([this, alive = std::weak_ptr<bool>(alive_), command = SpeedCommand{title}]() mutable {
        if (!alive.expired() && delegate_) delegate_->apply(std::move(command));
      });
  if (!queued) return;  // nothing shows it: the next title goes out whatever it is
  speed_sent_ = title;
  speed_item_ = item;
}

bool StatusMenu::apply_node_rows_here(const std::string& title, const std::vector<TrayNodeRow>& rows, bool testing) {
  if (!delegate_ || !delegate_->has_menu()) return false;
  return delegate_->update_node_rows(title, rows, testing);
}

bool StatusMenu::push_tray_node_rows(const std::string& title, const std::vector<TrayNodeRow>& rows, bool testing) {
  ++node_pushes_;
  if (const auto helper = helper_.load();
      helper && send_to_helper(helper, NodesCommand{TrayMenuData{title, rows, testing}}))
    return true;
  if (ctx_.main.on_main_thread()) return apply_node_rows_here(title, rows, testing);
  // The job answers once; a job the main thread drops unrun answers false as it goes.
  struct Answer {
    std::promise<bool> promise;
    bool given = false;
    void give(bool v) {
      if (given) return;
      given = true;
      promise.set_value(v);
    }
    ~Answer() { give(false); }
  };
  auto answer = std::make_shared<Answer>();
  auto future = answer->promise.get_future();
  auto dispatched =
      ctx_.main.dispatch_main([this, alive = std::weak_ptr<bool>(alive_), answer, title, rows, testing]() mutable {
        answer->give(!alive.expired() && apply_node_rows_here(title, rows, testing));
        answer.reset();
      });
  answer.reset();
  if (!dispatched) return false;
  // Bounded: a main thread that never gets to the job must not hold the loader or the test, nor
  // the end of the status menu.
  const auto end = ctx_.clock.monotonic() + kNodeRowsWait;
  while (future.wait_for(20ms) != std::future_status::ready)
    if (stop_.stop_requested() || ctx_.clock.monotonic() >= end) return false;
  return future.get();
}

void StatusMenu::push_tray_node_section(bool testing) {
  TrayMenuData data = load_tray_menu_data();
  (void)push_tray_node_rows(data.title, data.rows, testing);
}

// ------------------------------------------------------------------ the node state

TrayNodeState StatusMenu::node_state() {
  std::lock_guard lock(tray_mu_);
  return nodes_;
}

void StatusMenu::with_node_state(const std::function<void(TrayNodeState&)>& edit) {
  std::lock_guard lock(tray_mu_);
  edit(nodes_);
}

void StatusMenu::configuration_changed() {
  {
    std::lock_guard lock(tray_mu_);
    reset_tray_node_state(nodes_);
  }
  spawn_proxy_groups_refresh(false);
  refresh_tray_menu();
}

void StatusMenu::spawn_proxy_groups_refresh(bool nodes_only) {
  if (!ctx_.reads.engine_running()) return;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(tray_mu_);
    generation = nodes_.generation;
  }
  spawn([this, generation, nodes_only](std::stop_token) { run_proxy_groups_loader(generation, nodes_only); });
}

void StatusMenu::run_proxy_groups_loader(std::uint64_t generation, bool nodes_only) {
  auto groups = ctx_.engine.load_groups();
  if (!groups) return;
  std::string group;
  {
    std::lock_guard lock(tray_mu_);
    if (nodes_.generation != generation) return;
    if (nodes_.group.empty()) {
      // The first group of the engine's order (the profile's declaration first) that has members.
      for (const auto& g : *groups)
        if (g.name != "GLOBAL" && !g.members.empty()) {
          nodes_.group = g.name;
          break;
        }
    }
    group = nodes_.group;
  }
  if (group.empty()) return;
  auto shown = std::find_if(groups->begin(), groups->end(), [&](const auto& g) { return g.name == group; });
  if (shown == groups->end()) return;
  auto delays = [](const std::vector<GroupSnapshot::Member>& members) {
    std::vector<MemberDelay> out;
    for (const auto& m : members) out.push_back({m.name, m.delay});
    return out;
  };
  std::optional<AutoGroupInfo> auto_group;
  auto first_auto = std::find_if(shown->members.begin(), shown->members.end(),
                                 [](const auto& m) { return iequals_ascii(m.kind, "urltest"); });
  if (first_auto != shown->members.end()) {
    auto g = std::find_if(groups->begin(), groups->end(), [&](const auto& x) { return x.name == first_auto->name; });
    if (g != groups->end()) auto_group = AutoGroupInfo{g->name, g->now, delays(g->members)};
  }
  {
    std::lock_guard lock(tray_mu_);
    if (nodes_.generation != generation) return;
    merge_tray_node_state(nodes_, shown->now, delays(shown->members), auto_group);
  }
  if (!nodes_only) {
    refresh_tray_menu();
  } else {
    TrayMenuData data = load_tray_menu_data();
    if (!push_tray_node_rows(data.title, data.rows, data.testing)) refresh_tray_menu();
  }
  bool needs = false;
  {
    std::lock_guard lock(tray_mu_);
    needs = tray_needs_delay_test(nodes_);
  }
  if (needs) start_tray_delay_test();
}

// ------------------------------------------------------------------ the latency test

void StatusMenu::start_tray_delay_test() {
  std::uint64_t token = 0;
  {
    std::lock_guard lock(tray_mu_);
    const Instant now = ctx_.clock.monotonic();
    // A test still flagged after its display window is stale: this press starts a new one.
    const bool stale = nodes_.testing && (!nodes_.test_started || now - *nodes_.test_started >= kTestDisplayWindow);
    if (nodes_.testing && !stale) {
      cancel_tray_delay_test(nodes_);
    } else {
      if (stale) cancel_tray_delay_test(nodes_);
      token = begin_tray_delay_test(nodes_, now);
    }
  }
  if (token == 0) {
    push_tray_node_section(false);
    return;
  }
  const Instant start = ctx_.clock.monotonic();
  push_tray_node_section(true);
  const EngineIdentity expected = ctx_.reads.engine_identity();
  spawn([this, token, expected, start](std::stop_token) { run_tray_delay_test(token, expected, start); });
}

namespace {

struct NodeTestMessage {
  std::string name;
  NodeOutcome outcome;
  std::optional<DelaySample> sample;
  bool timeout = false;
};

struct TestChannel {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<NodeTestMessage> messages;
  std::deque<std::string> queue;  // names not yet taken by a worker
  int workers = 0;
};

}  // namespace

void StatusMenu::run_tray_delay_test(std::uint64_t token, EngineIdentity expected, Instant start) {
  auto push_section = [this] {
    TrayMenuData data = load_tray_menu_data();
    (void)push_tray_node_rows(data.title, data.rows, data.testing);
  };
  auto current = [this, token, expected] {
    if (!ctx_.engine.same_core_still_running(expected)) return false;
    std::lock_guard lock(tray_mu_);
    return nodes_.testing && nodes_.generation == token;
  };

  std::vector<std::string> targets;
  {
    std::lock_guard lock(tray_mu_);
    targets = collect_tray_test_candidates(nodes_);
  }
  if (!ctx_.reads.controller_available()) {
    {
      std::lock_guard lock(tray_mu_);
      if (nodes_.testing && nodes_.generation == token) {
        for (const auto& t : targets) record_node_outcome(nodes_, t, {std::nullopt, "controller"});
        end_tray_delay_test(nodes_);
      }
    }
    push_section();
    return;
  }
  // The members of url-test groups among the targets are tested as well.
  if (auto groups = ctx_.engine.load_groups()) {
    const std::vector<std::string> named = targets;
    for (const auto& g : *groups) {
      if (!iequals_ascii(g.kind, "urltest") || std::find(named.begin(), named.end(), g.name) == named.end()) continue;
      for (const auto& m : g.members)
        if (std::find(targets.begin(), targets.end(), m.name) == targets.end()) targets.push_back(m.name);
    }
  }
  const std::size_t n = targets.size();
  if (n == 0) {
    {
      std::lock_guard lock(tray_mu_);
      if (nodes_.generation == token) end_tray_delay_test(nodes_);
    }
    push_section();
    return;
  }
  {
    std::lock_guard lock(tray_mu_);
    if (!nodes_.testing || nodes_.generation != token) return;
    nodes_.pending = std::set<std::string>(targets.begin(), targets.end());
  }

  const Instant deadline = start + link::kStatusMenuBudget.for_nodes(n);
  // The deadline: whatever is still pending then is skipped, without waiting for requests in flight.
  spawn([this, token, deadline, push_section](std::stop_token stop) {
    const Instant now = ctx_.clock.monotonic();
    if (deadline > now) ctx_.clock.sleep_for(deadline - now, stop);
    if (stop.stop_requested()) return;
    {
      std::lock_guard lock(tray_mu_);
      if (!nodes_.testing || nodes_.generation != token) return;
      fail_pending_nodes(nodes_, "skipped");
      end_tray_delay_test(nodes_);
    }
    push_section();
  });

  auto channel = std::make_shared<TestChannel>();
  channel->queue.assign(targets.begin(), targets.end());
  const bool singbox = ctx_.store.snapshot()->schema.engine.engine == core::EngineKind::Singbox;
  const std::size_t workers = std::min<std::size_t>(n, 10);
  for (std::size_t i = 0; i < workers; ++i) {
    {
      std::lock_guard lock(channel->mu);
      ++channel->workers;
    }
    const bool started = spawn([this, channel, current, deadline, singbox](std::stop_token stop) {
      const bool has_controller = ctx_.reads.controller_available();
      const link::ProbeUrls urls = link::probe_urls_for(singbox);
      const link::DelayTester tester(
          ctx_.clock,
          [this](std::string_view node, std::string_view url, std::chrono::milliseconds limit) {
            return ctx_.engine.probe_node(std::string(node), std::string(url), limit);
          },
          current, deadline);
      while (!stop.stop_requested() && current() && ctx_.clock.monotonic() < deadline) {
        std::string name;
        {
          std::lock_guard lock(channel->mu);
          if (channel->queue.empty()) break;
          name = std::move(channel->queue.front());
          channel->queue.pop_front();
        }
        NodeTestMessage m{name, {}, std::nullopt, false};
        if (!has_controller) {
          m.outcome.failure = "controller";
        } else {
          // The tray keeps only the outcome's word; its text is the window's.
          const link::NodeDelayResult r = tester.test(name, urls);
          if (r.cls == bridge::DelayClass::ok) {
            m.outcome.delay_ms = r.delay_ms;
            m.sample = r.sample();
          } else {
            m.outcome.failure = std::string(bridge::delay_class_name(r.cls));
          }
        }
        m.timeout = m.outcome.failure == "timeout";
        std::lock_guard lock(channel->mu);
        channel->messages.push_back(std::move(m));
        channel->cv.notify_all();
      }
      std::lock_guard lock(channel->mu);
      --channel->workers;
      channel->cv.notify_all();
    });
    if (!started) {
      std::lock_guard lock(channel->mu);
      --channel->workers;
    }
  }

  std::size_t received = 0, timeouts = 0, successes = 0;
  std::optional<Instant> last_push;
  // A push builds the whole section, in time proportional to its rows: the next one waits at least
  // kPushCostShare times as long as the last took, so that a large group's pushes stay a small
  // share of the work (a group of a few hundred nodes keeps the interval).
  Instant push_cost{0};
  bool dirty = false;
  std::stop_token stop = stop_.get_token();
  while (received < n) {
    std::deque<NodeTestMessage> batch;
    {
      std::unique_lock lock(channel->mu);
      auto ready = [&] { return !channel->messages.empty() || channel->workers == 0; };
      if (dirty)
        channel->cv.wait_for(lock, stop, kPushInterval, ready);
      else
        channel->cv.wait(lock, stop, ready);
      if (stop.stop_requested()) return;
      batch.swap(channel->messages);
      if (batch.empty() && channel->workers == 0) break;
    }
    for (auto& m : batch) {
      ++received;
      if (!current()) {
        bool cancelled = false;
        {
          std::lock_guard lock(tray_mu_);
          if (nodes_.testing && nodes_.generation == token) cancelled = cancel_tray_delay_test(nodes_);
        }
        if (cancelled) push_tray_node_section(false);
        return;
      }
      std::lock_guard lock(tray_mu_);
      if (!nodes_.testing || nodes_.generation != token) return;
      if (m.timeout) ++timeouts;
      record_node_outcome(nodes_, m.name, m.outcome);
      if (m.sample) {
        ++successes;
        nodes_.samples[m.name] = *m.sample;
      }
      dirty = true;
    }
    // At most one push per interval: a large subscription's results come in bursts.
    const Instant now = ctx_.clock.monotonic();
    const Instant interval = std::max<Instant>(kPushInterval, kPushCostShare * push_cost);
    if (dirty && (batch.empty() || !last_push || now - *last_push >= interval)) {
      push_section();
      last_push = now;
      push_cost = ctx_.clock.monotonic() - now;
      dirty = false;
    }
  }
  std::uint64_t ended = 0;
  {
    std::lock_guard lock(tray_mu_);
    if (nodes_.generation != token) return;
    fail_pending_nodes(nodes_, ctx_.engine.same_core_still_running(expected) ? "skipped" : "cancelled");
    end_tray_delay_test(nodes_);
    ended = nodes_.generation;
    if (successes == n) ctx_.actions.resolve_notices("tray-baseline");
  }
  push_section();
  // Every node timed out: is it the nodes, or the network itself?
  if (timeouts == n && expected.known) spawn_baseline_check(ended, expected);
  spawn_proxy_groups_refresh(true);
}

// ------------------------------------------------------------------ the baseline reachability check

namespace {
std::mutex g_baseline_urls_mu;
BaselineProbeUrls g_baseline_urls;
}  // namespace

core::notices::Notice baseline_notice(BaselineResult result) {
  using core::notices::NoticeKind;
  auto [kind, code] = [&]() -> std::pair<NoticeKind, const char*> {
    switch (result) {
      case BaselineResult::Reachable: return {NoticeKind::Info, "tray.baselineReachable"};
      case BaselineResult::Unreachable: return {NoticeKind::Warning, "tray.baselineUnreachable"};
      default: return {NoticeKind::Info, "tray.baselineTunActive"};
    }
  }();
  auto notice = core::notices::new_notice(kind, code, "tray-baseline");
  notice.actions = {core::notices::NoticeAction::Diagnostics};
  return notice;
}

core::notices::Notice node_failure_notice(const core::Message& failure) {
  auto notice = core::notices::new_notice(core::notices::NoticeKind::Error, "tray.node", "tray-node");
  notice.details = localized(failure);
  notice.actions = {core::notices::NoticeAction::Diagnostics};
  return notice;
}

BaselineProbeUrls baseline_probe_urls() {
  std::lock_guard lock(g_baseline_urls_mu);
  return g_baseline_urls;
}

void set_baseline_probe_urls(BaselineProbeUrls urls) {
  std::lock_guard lock(g_baseline_urls_mu);
  g_baseline_urls = std::move(urls);
}

void StatusMenu::spawn_baseline_check(std::uint64_t generation, EngineIdentity expected) {
  spawn([this, generation, expected](std::stop_token) { run_baseline_check(generation, expected); });
}

void StatusMenu::run_baseline_check(std::uint64_t generation, EngineIdentity expected) {
  // One check at a time: a second one stops at once rather than waiting to run later.
  std::unique_lock single(baseline_single_flight_, std::try_to_lock);
  if (!single.owns_lock()) return;
  if (baseline_published_ && ctx_.clock.monotonic() - *baseline_published_ < kBaselineSpacing) return;
  const BaselineGate first = ctx_.reads.baseline_gate(expected);
  if (first == BaselineGate::Skip) return;
  BaselineResult result = BaselineResult::TunActive;
  if (first == BaselineGate::Probe) {
    // Only the single-flight lock is held while probing.
    const BaselineProbeUrls urls = baseline_probe_urls();
    result = ctx_.engine.probe_direct(urls.first) || ctx_.engine.probe_direct(urls.second) ? BaselineResult::Reachable
                                                                                     : BaselineResult::Unreachable;
  }
  // Anything the result depends on that moved while probing drops it: a configuration change under
  // way, the engine stopped or replaced, the exit, TUN switched, a new test.
  std::unique_lock configuration = ctx_.changes.try_lock();
  if (!configuration.owns_lock()) return;
  if (ctx_.reads.baseline_gate(expected) != first) return;
  std::lock_guard tray(tray_mu_);
  if (nodes_.generation != generation) return;
  // Published under both locks: no change and no new test can start between the checks and this.
  ctx_.events.publish(baseline_notice(result));
  baseline_published_ = ctx_.clock.monotonic();
}

// ------------------------------------------------------------------ events and clicks

void StatusMenu::tray_event_handler(const TrayEvent& event) {
  if (const auto* a = std::get_if<ActionEvent>(&event))
    dispatch_tray_action(a->id);
  else if (std::holds_alternative<RefreshNodes>(event))
    spawn_proxy_groups_refresh(true);
  else
    refresh_tray_menu();
}

void StatusMenu::dispatch_tray_action(const std::string& id) {
  auto& window = ctx_.window;
  auto& app = ctx_.actions;
  // Each action is the user's click: it may ask for administrator rights.
  auto run = [this](std::function<void()> body) {
    spawn([body = std::move(body)](std::stop_token) {
      const platform::UserActionScope user;
      body();
    });
  };
  if (id == "open") return window.present_main_window(std::nullopt);
  if (id == "tray-update") return window.present_main_window("settings");
  if (id == "quit") return window.quit();
  if (id == "lightweight-quit") return window.enter_lightweight_mode();
  if (id == "quit-light") return run([&window] { window.quit_lightly(); });
  if (id == "mode-rule" || id == "mode-global" || id == "mode-direct")
    return run([&app, mode = id.substr(5)] { app.switch_mode(mode); });
  if (id == "toggle-proxy") return run([&app] { app.toggle_system_proxy(); });
  if (id == "toggle-tun") return run([&app] { app.toggle_tun(); });
  if (id == "tray-copy-terminal") return run([&app] { app.copy_terminal_proxy_command(); });
  if (id == "tray-delay-test") return start_tray_delay_test();
  if (id.starts_with("node-")) {
    std::string group;
    {
      std::lock_guard lock(tray_mu_);
      group = nodes_.group;
    }
    return run([this, group = std::move(group), node = id.substr(5)] {
      auto r = ctx_.engine.select_node(group, node);
      if (r)
        spawn_proxy_groups_refresh(true);
      else
        ctx_.events.publish(node_failure_notice(r.error()));
    });
  }
  if (id.starts_with("profile-") && id.size() >= 8)
    return run([&app, profile = id.substr(8)] { app.switch_profile(profile); });
  // Anything else ("tray-status", unknown ids) does nothing.
}

// ------------------------------------------------------------------ the helper process's ends

void run_helper_stdin_loop(platform::MainThread& main, std::function<void(Command)> apply) {
  std::string buffer;
  char chunk[8192];
  auto handle = [&](std::string_view line) {
    if (!core::text::is_valid_utf8(line)) return false;
    if (auto command = decode_command(line))
      (void)main.dispatch_main([apply, c = std::move(*command)]() mutable { apply(std::move(c)); });
    return true;
  };
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
      if (!handle(std::string_view(buffer).substr(start, nl - start))) return;
    buffer.erase(0, start);
  }
  if (!buffer.empty()) (void)handle(buffer);
}

bool write_tray_event(const TrayEvent& event) {
  std::string line = encode_event(event);
  line.push_back('\n');
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) return false;
  return std::fflush(stdout) == 0;
}

}  // namespace velmoran::app::tray

namespace velmoran::app::tray {

int run_status_menu_helper(platform::StatusItemProcess& process) {
  ::signal(SIGPIPE, SIG_IGN);  // a write to an application that has gone fails instead
  auto item = process.create_status_item();
  if (!item) {
    platform::log::error("status menu helper: {}", item.error());
    return 1;
  }
  std::atomic<bool> write_failed{false};
  StatusMenuDelegate delegate(
      **item,
      [&](const TrayEvent& event) {
        if (write_failed.load()) return;
        if (!write_tray_event(event)) {
          write_failed = true;
          process.quit();
        }
      },
      [&process](std::function<void()> job) { (void)process.dispatch_main(std::move(job)); });
  // The reader blocks on standard input; it ends the loop when the input ends. It is left behind
  // when the loop ends otherwise: the process ends with the loop.
  std::thread([&process, &delegate] {
    run_helper_stdin_loop(process, [&delegate](Command c) { delegate.apply(std::move(c)); });
    process.quit();
  }).detach();
  process.run();
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace velmoran::app::tray
