#include "app/tray/status_menu.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "app/engine/link/delay_tester.h"
#include "app/language/message_language.h"
#include "app/platform/lines/line_channel.h"
#include "app/platform/log/log.h"
#include "app/platform/tasks/user_action.h"
#include "app/tray/texts.h"
#include "core/text/utf8.h"

namespace velmoran::app::tray {

using namespace std::chrono_literals;

namespace {

// A push of node rows from another thread waits at most this long for the main thread.
constexpr auto kNodeRowsWait = 5s;
// The helper's standard input is read this much at a time (a whole menu of a large group is
// megabytes on one line).
constexpr std::size_t kCommandChunk = 64 * 1024;

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

StatusMenu::StatusMenu(Context ctx) : ctx_(std::move(ctx)), latency_(ctx_.clock, ctx_.threads) {}

StatusMenu::~StatusMenu() {
  if (auto helper = helper_.load()) helper->close();
  // The scope's threads first (loaders, clicks, a baseline check, the helper's two, whose reader
  // ends the helper), then the latency test's, whose pushes to the main thread give up once the
  // scope has stopped.
  scope_.stop_and_wait();
  latency_.stop();
}

bool StatusMenu::spawn(std::function<void(std::stop_token)> body) {
  try {
    return scope_.spawn(std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
}

// ------------------------------------------------------------------ where the item lives

Result<> StatusMenu::install(const std::optional<std::filesystem::path>& helper_program) {
  if (helper_program) {
    // Every job the link posts to the main thread is dropped once the menu has gone.
    const std::weak_ptr<bool> alive = alive_;
    HelperLink::Handlers handlers;
    handlers.action = [this, alive](const std::string& id) {
      if (!alive.expired()) dispatch_tray_action(id);
    };
    handlers.refresh_menu = [this, alive] {
      if (!alive.expired()) refresh_tray_menu();
    };
    handlers.refresh_nodes = [this, alive](std::function<void()> done) {
      if (!alive.expired())
        spawn_loader(true, std::move(done));
      else
        done();
    };
    handlers.ended = [this, alive] {
      (void)ctx_.main.dispatch_main([this, alive] {
        if (!alive.expired()) restore_native_item();
      });
    };
    auto link = HelperLink::start(*helper_program, scope_, ctx_.main, std::move(handlers));
    if (link) {
      helper_.store(*link);
      refresh_tray_menu();
      return {};
    }
    platform::log::error("could not start native tray process: {}", link.error());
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
  return helper->pid();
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
    if (scope_.stop_token().stop_requested() || ctx_.clock.monotonic() >= end) return false;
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

void StatusMenu::spawn_proxy_groups_refresh(bool nodes_only) { spawn_loader(nodes_only, nullptr); }

void StatusMenu::selection_changed() { spawn_loader(true, nullptr); }

void StatusMenu::spawn_loader(bool nodes_only, std::function<void()> done) {
  // `done` runs once the loader has ended, or at once when none starts.
  struct Done {
    std::function<void()> f;
    ~Done() {
      if (f) f();
    }
  };
  auto finished = std::make_shared<Done>();
  finished->f = std::move(done);
  if (!ctx_.reads.engine_running()) return;
  // The reload answers for the configuration it began on: a latency test that begins or ends
  // meanwhile leaves its result good (the merge keeps the test's delays), a reset does not.
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(tray_mu_);
    epoch = nodes_.epoch;
  }
  spawn([this, epoch, nodes_only, finished](std::stop_token) { run_proxy_groups_loader(epoch, nodes_only); });
}

void StatusMenu::run_proxy_groups_loader(std::uint64_t epoch, bool nodes_only) {
  auto table = ctx_.engine.load_groups();
  if (!table) return;
  std::string group;
  {
    std::lock_guard lock(tray_mu_);
    if (nodes_.epoch != epoch) return;
    if (nodes_.group.empty()) {
      // The first group of the engine's order (the profile's declaration first) that has members.
      for (const auto& g : table->groups)
        if (g.name != "GLOBAL" && !g.members.empty()) {
          nodes_.group = g.name;
          break;
        }
    }
    group = nodes_.group;
  }
  if (group.empty()) return;
  const bridge::ProxyGroup* shown = table->find(group);
  if (!shown) return;
  auto delays = [&](const bridge::ProxyGroup& g) {
    std::vector<MemberDelay> out;
    out.reserve(g.members.size());
    for (const std::uint32_t i : g.members) out.push_back({table->node(i).name, table->node(i).delay_ms});
    return out;
  };
  std::optional<AutoGroupInfo> auto_group;
  auto first_auto = std::find_if(shown->members.begin(), shown->members.end(),
                                 [&](std::uint32_t i) { return iequals_ascii(table->node(i).kind, "urltest"); });
  if (first_auto != shown->members.end()) {
    if (const bridge::ProxyGroup* g = table->find(table->node(*first_auto).name))
      auto_group = AutoGroupInfo{g->name, g->now, delays(*g)};
  }
  {
    std::lock_guard lock(tray_mu_);
    if (nodes_.epoch != epoch) return;
    merge_tray_node_state(nodes_, shown->now, delays(*shown), auto_group);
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
  if (latency_.start(delay_test(token, expected, start))) return;
  // Nothing can test the nodes: the test ends at once instead of showing as running.
  bool ended = false;
  {
    std::lock_guard lock(tray_mu_);
    if (nodes_.testing && nodes_.generation == token) {
      fail_pending_nodes(nodes_, "cancelled");
      end_tray_delay_test(nodes_);
      ended = true;
    }
  }
  if (ended) push_tray_node_section(false);
}

LatencyRun::Test StatusMenu::delay_test(std::uint64_t token, EngineIdentity expected, Instant start) {
  // What the test's steps share: set by its beginning, read by its workers and its end.
  struct Tally {
    std::size_t nodes = 0;
    std::size_t timeouts = 0;
    std::size_t successes = 0;
    bool singbox = false;
  };
  auto tally = std::make_shared<Tally>();
  auto push_section = [this] {
    TrayMenuData data = load_tray_menu_data();
    (void)push_tray_node_rows(data.title, data.rows, data.testing);
  };
  auto current = [this, token, expected] {
    if (!ctx_.engine.same_core_still_running(expected)) return false;
    std::lock_guard lock(tray_mu_);
    return nodes_.testing && nodes_.generation == token;
  };

  LatencyRun::Test test;
  test.begin = [this, token, start, tally, push_section]() -> std::optional<LatencyRun::Plan> {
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
      return std::nullopt;
    }
    // The members of url-test groups among the targets are tested as well.
    if (auto table = ctx_.engine.load_groups()) {
      const std::unordered_set<std::string> named(targets.begin(), targets.end());
      std::unordered_set<std::string_view> listed(named.begin(), named.end());
      for (const auto& g : table->groups) {
        if (!iequals_ascii(g.kind, "urltest") || !named.contains(g.name)) continue;
        for (const std::uint32_t i : g.members) {
          const std::string& member = table->node(i).name;
          if (listed.insert(member).second) targets.push_back(member);
        }
      }
    }
    if (targets.empty()) {
      {
        std::lock_guard lock(tray_mu_);
        if (nodes_.generation == token) end_tray_delay_test(nodes_);
      }
      push_section();
      return std::nullopt;
    }
    {
      std::lock_guard lock(tray_mu_);
      if (!nodes_.testing || nodes_.generation != token) return std::nullopt;
      nodes_.pending = std::set<std::string>(targets.begin(), targets.end());
    }
    tally->nodes = targets.size();
    tally->singbox = ctx_.store.snapshot()->schema.engine.engine == core::EngineKind::Singbox;
    const Instant deadline = start + link::kStatusMenuBudget.for_nodes(targets.size());
    return LatencyRun::Plan{std::move(targets), deadline};
  };
  test.measure = [this, current, tally](const std::string& node, Instant deadline) {
    const link::DelayTester tester(
        ctx_.clock,
        [this](std::string_view n, std::string_view url, std::chrono::milliseconds limit) {
          return ctx_.engine.probe_node(std::string(n), std::string(url), limit);
        },
        current, deadline);
    // The menu keeps only the outcome's word; its text is the window's.
    const link::NodeDelayResult r = tester.test(node, link::probe_urls_for(tally->singbox));
    NodeResult result{node, {}, std::nullopt};
    if (r.cls == bridge::DelayClass::ok) {
      result.outcome.delay_ms = r.delay_ms;
      result.sample = r.sample();
    } else {
      result.outcome.failure = std::string(bridge::delay_class_name(r.cls));
    }
    return result;
  };
  test.current = current;
  test.record = [this, token, current, tally](std::vector<NodeResult>& results) {
    for (auto& m : results) {
      if (!current()) {
        // The engine of the test stopped or changed, the exit began or a configuration change:
        // what is still pending is cancelled.
        bool cancelled = false;
        {
          std::lock_guard lock(tray_mu_);
          if (nodes_.testing && nodes_.generation == token) cancelled = cancel_tray_delay_test(nodes_);
        }
        if (cancelled) push_tray_node_section(false);
        return false;
      }
      std::lock_guard lock(tray_mu_);
      if (!nodes_.testing || nodes_.generation != token) return false;
      if (m.outcome.failure == "timeout") ++tally->timeouts;
      record_node_outcome(nodes_, m.node, m.outcome);
      if (m.sample) {
        ++tally->successes;
        nodes_.samples[m.node] = *m.sample;
      }
    }
    return true;
  };
  test.show = push_section;
  test.expired = [this, token, push_section] {
    // Whatever is still pending is skipped, without waiting for requests in flight.
    {
      std::lock_guard lock(tray_mu_);
      if (!nodes_.testing || nodes_.generation != token) return;
      fail_pending_nodes(nodes_, "skipped");
      end_tray_delay_test(nodes_);
    }
    push_section();
  };
  test.finished = [this, token, expected, tally, push_section] {
    std::uint64_t ended = 0;
    {
      std::lock_guard lock(tray_mu_);
      if (nodes_.generation != token) return;
      fail_pending_nodes(nodes_, ctx_.engine.same_core_still_running(expected) ? "skipped" : "cancelled");
      end_tray_delay_test(nodes_);
      ended = nodes_.generation;
      if (tally->successes == tally->nodes) ctx_.actions.resolve_notices("tray-baseline");
    }
    push_section();
    // Every node timed out: is it the nodes, or the network itself?
    if (tally->timeouts == tally->nodes && expected.known) spawn_baseline_check(ended, expected);
    spawn_proxy_groups_refresh(true);
  };
  return test;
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

core::notices::Notice action_result_notice(std::string source, std::string code, std::optional<std::string> failure) {
  using core::notices::NoticeKind;
  auto notice =
      core::notices::new_notice(failure ? NoticeKind::Error : NoticeKind::Success, std::move(code), std::move(source));
  if (failure) {
    notice.details = std::move(*failure);
    notice.actions = {core::notices::NoticeAction::Diagnostics};
  }
  return notice;
}

core::notices::Notice node_failure_notice(const core::Message& failure) {
  return action_result_notice("tray-node", "tray.node", localized(failure));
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

BaselineGate StatusMenu::baseline_gate(const EngineIdentity& expected) {
  if (ctx_.changes.changing() || ctx_.changes.phase().preparing_to_exit()) return BaselineGate::Skip;
  if (!ctx_.reads.engine_running()) return BaselineGate::Skip;
  const EngineIdentity now = ctx_.reads.engine_identity();
  if (!expected.known || !now.known || now.pid != expected.pid) return BaselineGate::Skip;
  return ctx_.store.snapshot()->schema.engine.tun_enable ? BaselineGate::TunOn : BaselineGate::Probe;
}

void StatusMenu::run_baseline_check(std::uint64_t generation, EngineIdentity expected) {
  // One check at a time: a second one stops at once rather than waiting to run later.
  std::unique_lock single(baseline_single_flight_, std::try_to_lock);
  if (!single.owns_lock()) return;
  if (baseline_published_ && ctx_.clock.monotonic() - *baseline_published_ < kBaselineSpacing) return;
  const BaselineGate first = baseline_gate(expected);
  if (first == BaselineGate::Skip) return;
  BaselineResult result = BaselineResult::TunActive;
  if (first == BaselineGate::Probe) {
    // Only the single-flight lock is held while probing.
    const BaselineProbeUrls urls = baseline_probe_urls();
    result = ctx_.engine.probe_direct(urls.first) || ctx_.engine.probe_direct(urls.second)
                 ? BaselineResult::Reachable
                 : BaselineResult::Unreachable;
  }
  // Anything the result depends on that moved while probing drops it: a configuration change under
  // way, the engine stopped or replaced, the exit, TUN switched, a new test.
  std::unique_lock configuration = ctx_.changes.try_lock();
  if (!configuration.owns_lock()) return;
  if (baseline_gate(expected) != first) return;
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
    return run([this, mode = id.substr(5)] { switch_mode(mode); });
  if (id == "toggle-proxy") return run([this] { toggle_system_proxy(); });
  if (id == "toggle-tun") return run([this] { toggle_tun(); });
  if (id == "tray-copy-terminal") return run([this] { copy_terminal_proxy_command(); });
  if (id == "tray-delay-test") return start_tray_delay_test();
  if (id.starts_with("node-")) {
    std::string group;
    {
      std::lock_guard lock(tray_mu_);
      group = nodes_.group;
    }
    // A selection that went through reloads the rows by its selection-changed event, as one from
    // the window does.
    return run([this, group = std::move(group), node = id.substr(5)] {
      if (auto r = ctx_.engine.select_node(group, node); !r) ctx_.events.publish(node_failure_notice(r.error()));
    });
  }
  if (id.starts_with("profile-") && id.size() >= 8)
    return run([this, profile = id.substr(8)] { switch_profile(profile); });
  // Anything else ("tray-status", unknown ids) does nothing.
}

// ------------------------------------------------------------------ the switches

namespace {

std::optional<std::string> failure_of(const Result<>& r) {
  return r ? std::nullopt : std::optional(localized(r.error()));
}

}  // namespace

void StatusMenu::switch_mode(const std::string& mode) {
  using core::notices::NoticeKind;
  ctx_.events.publish(core::notices::new_notice(NoticeKind::Progress, "core.mode", "tray-mode"));
  const auto r = ctx_.actions.set_mode(mode);
  ctx_.events.publish(action_result_notice("tray-mode", "core.mode", failure_of(r)));
}

void StatusMenu::toggle_system_proxy() {
  using core::notices::NoticeKind;
  ctx_.events.publish(core::notices::new_notice(NoticeKind::Progress, "tray.proxy", "tray-proxy"));
  // What the switch saw, before it acts: read with the later notice, it tells why nothing changed.
  ctx_.actions.log_decision(std::string("toggle_sysproxy: enabled=") +
                            (ctx_.reads.system_proxy_enabled() ? "true" : "false") +
                            " status=" + ctx_.reads.engine_status_text());
  const auto result = ctx_.actions.toggle_system_proxy();
  if (result) {
    ctx_.actions.emit_system_proxy_status();
    ctx_.events.refresh_status_menu();
  } else {
    platform::log::error("tray system proxy toggle failed: {}", localized(result.error()));
  }
  ctx_.actions.publish_system_proxy_result("tray-proxy", result);
}

void StatusMenu::toggle_tun() {
  // The switch's own notices, events and menu rebuild follow.
  ctx_.actions.set_tun(!ctx_.store.snapshot()->schema.engine.tun_enable);
}

void StatusMenu::copy_terminal_proxy_command() {
  auto failure = ctx_.actions.copy_terminal_proxy_command();
  ctx_.events.publish(action_result_notice("tray-terminal-proxy", "tray.copyTerminalProxy", std::move(failure)));
}

void StatusMenu::switch_profile(const std::string& id) {
  using core::notices::NoticeKind;
  ctx_.events.publish(core::notices::new_notice(NoticeKind::Progress, "tray.profile", "tray-profile"));
  const auto r = ctx_.actions.switch_profile(id);
  ctx_.events.publish(action_result_notice("tray-profile", "tray.profile", failure_of(r)));
}

// ------------------------------------------------------------------ the helper process's ends

void run_helper_stdin_loop(platform::MainThread& main, std::function<void(Command)> apply) {
  // A command line has no limit but memory (a whole menu of a large group is megabytes); each byte
  // is looked at once however many reads it takes.
  platform::LineFramer framer;
  (void)platform::read_lines(
      STDIN_FILENO, framer,
      [&](std::string_view line) {
        if (!core::text::is_valid_utf8(line)) return false;
        if (auto command = decode_command(line))
          (void)main.dispatch_main([apply, c = std::move(*command)]() mutable { apply(std::move(c)); });
        return true;
      },
      {}, kCommandChunk);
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
