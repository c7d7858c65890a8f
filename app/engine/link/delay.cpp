// Node delay-test tasks, the groups of the Nodes page and their test snapshot.

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/engine/bridge/texts.h"
#include "app/engine/link/delays.h"
#include "app/language/message_language.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/random/random.h"

namespace velmoran::app::link {

using namespace std::chrono_literals;
using bridge::DelayClass;
using State = engine::CoreStatus::State;

namespace {

// Caps the distinct nodes of one task whatever count the caller announces: begin_node_delay_test
// turns 10000 into 4096.
constexpr std::size_t kNodeLimit = 4096;
// Counted in bytes, not characters. A longer name is refused before it can be stored, which bounds
// the memory the task's set of tested names can take.
constexpr std::size_t kNodeNameLimit = 4096;
NodeDelayResult failure(DelayClass cls, std::string detail) {
  NodeDelayResult r;
  r.cls = cls;
  r.detail = std::move(detail);
  return r;
}

// Takes whole numbers from zero up: 5 gives 5, while -1, 5.0 and "5" give nothing, so the caller
// answers with its own error instead of an exception from get.
std::optional<std::uint64_t> whole(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// ---- records ----

std::string node_delay_context_json(const NodeDelayContext& c) {
  return fmt::format(R"({{"revision":{},"pid":{}}})", c.revision, c.pid);
}

[[nodiscard]] Result<NodeDelayContext> parse_node_delay_context(std::string_view text) {
  // Parsing without exceptions turns malformed text into a discarded value, which is neither
  // object nor array and so ends in the "not a struct" error.
  const auto v = nlohmann::json::parse(text, nullptr, false);
  std::optional<std::uint64_t> revision, pid;
  if (v.is_object()) {
    if (v.contains("revision")) revision = whole(v["revision"]);
    if (v.contains("pid")) pid = whole(v["pid"]);
    // A missing key is reported before a bad value, and the revision before the pid: {"pid":"x"}
    // answers that the revision is missing.
    if (!v.contains("revision")) return fail(bridge::texts::context_missing_revision());
    if (!v.contains("pid")) return fail(bridge::texts::context_missing_pid());
  } else if (v.is_array() && v.size() == 2) {
    revision = whole(v[0]);
    pid = whole(v[1]);
  } else {
    return fail(bridge::texts::context_not_a_struct());
  }
  if (!revision) return fail(bridge::texts::context_bad_revision());
  // The range check must come before the narrowing below, where 4294967296 would otherwise become
  // pid 0.
  if (!pid || *pid > 0xFFFFFFFFULL) return fail(bridge::texts::context_bad_pid());
  return NodeDelayContext{*revision, static_cast<std::uint32_t>(*pid)};
}

std::string delay_sample_json(const DelaySample& s) {
  core::json::Writer w(core::json::Layout::Compact);
  w.begin_object();
  w.key("delay_ms");
  w.unsigned_integer(s.delay_ms);
  w.key("reviewed");
  w.boolean(s.reviewed);
  w.key("target");
  w.string(s.target);
  w.key("tested_at_ms");
  w.unsigned_integer(s.tested_at_ms);
  w.key("sample_count");
  w.unsigned_integer(s.sample_count);
  w.end_object();
  return w.take();
}

std::string node_delay_result_json(const NodeDelayResult& r) {
  core::json::Writer w(core::json::Layout::Compact);
  w.begin_object();
  w.key("class");
  w.string(bridge::delay_class_name(r.cls));
  w.key("delayMs");
  // The key is written even without a measurement, as null, so the record has the same seven keys
  // for every class.
  if (r.delay_ms)
    w.unsigned_integer(*r.delay_ms);
  else
    w.null();
  w.key("reviewed");
  w.boolean(r.reviewed);
  w.key("target");
  w.string(r.target);
  w.key("testedAtMs");
  w.unsigned_integer(r.tested_at_ms);
  w.key("sampleCount");
  w.unsigned_integer(r.sample_count);
  w.key("detail");
  w.string(r.detail);
  w.end_object();
  return w.take();
}

DelayTests::DelayTests(const LinkContext& ctx, ProxySelection& selection)
    : ctx_(ctx), engine_(ctx.app), selection_(selection) {}

// ---- the context ----

bool DelayTests::same_core_still_running(std::optional<std::uint32_t> pid) {
  // An exit under way, an unknown pid or a running change answers false before the supervisor is
  // asked.
  if (ctx_.phase.preparing_to_exit() || !pid || ctx_.changes.changing()) return false;
  return engine::core_still_running(*engine_.manager(), *pid);
}

std::optional<NodeDelayContext> DelayTests::current_delay_test_context() {
  // The revision is read before the pid and compared again at the end. A change that finishes in
  // between would otherwise pair the old revision with the new engine's pid.
  const std::uint64_t before = ctx_.changes.revision();
  const auto pid = engine::core_run_state(engine_.manager());
  if (!pid || !same_core_still_running(pid)) return std::nullopt;
  if (ctx_.changes.revision() != before) return std::nullopt;
  return NodeDelayContext{before, *pid};
}

// ---- tasks ----

std::optional<DelayTestOpened> DelayTests::begin_node_delay_test(const NodeDelayContext& context,
                                                                 std::uint64_t node_count) {
  // Tried, not waited for, and held until the return, so that no holder of this lock can change
  // the configuration between the context check and the storing of the task. task_mu_ is taken
  // after it; keep that order.
  const auto operation = ctx_.changes.try_lock();
  if (!operation.owns_lock()) return std::nullopt;
  const auto current = current_delay_test_context();
  if (!current || !(*current == context)) return std::nullopt;
  std::lock_guard slot(task_mu_);
  const auto now = ctx_.clock.monotonic();
  // Only an unexpired task of the same context blocks. An expired one, or one of another context,
  // is replaced, and its probes still under way then fail the id check and end as cancelled.
  if (task_ && task_->context == context && now < task_->deadline) return std::nullopt;
  // For 25 nodes this is three rounds of 14 s: 42 s, handed out as 42000 ms.
  const std::uint64_t seconds = static_cast<std::uint64_t>(kNodesPageBudget.for_nodes(node_count).count());
  DelayTask task;
  task.id = core::random::uuid_v4();
  task.deadline = now + std::chrono::seconds(seconds);
  task.tested = std::make_shared<std::pair<std::mutex, DelayTask::TestedNodes>>();
  task.context = context;
  task.node_limit = node_count == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(node_count, kNodeLimit));
  // Built before the task is moved into its slot, as the move would leave task.id without a
  // dependable value.
  DelayTestOpened opened{task.id, seconds * 1000};
  task_ = std::move(task);
  return opened;
}

void DelayTests::end_node_delay_test(std::string_view task_id) {
  std::lock_guard slot(task_mu_);
  // The id must match, so a late end from a replaced task leaves its successor open.
  if (task_ && task_->id == task_id) task_.reset();
}

// Both conditions must hold: the engine state is unchanged and the task still fills the slot. The
// engine is asked before task_mu_ is taken, so the lock is not held during that call.
bool DelayTests::delay_task_still_valid(std::string_view task_id, const NodeDelayContext& context) {
  const auto current = current_delay_test_context();
  if (!current || !(*current == context)) return false;
  std::lock_guard slot(task_mu_);
  return task_ && task_->id == task_id;
}

// Copies what it needs under task_mu_ and lets go, so the controller request runs without that
// lock and up to ten probes can overlap. The order after that matters: refusals that may pass come
// first, then the permit, then the claim on the node's name, then the request.
NodeDelayResult DelayTests::node_delay_probe(std::string_view task_id, std::string_view node) {
  NodeDelayContext context;
  platform::Clock::Duration deadline{};
  std::size_t node_limit = 0;
  decltype(DelayTask::tested) tested;
  {
    std::lock_guard slot(task_mu_);
    if (!task_ || task_->id != task_id)
      return failure(DelayClass::cancelled, localized(bridge::texts::latency_test_cancelled()));
    context = task_->context;
    deadline = task_->deadline;
    node_limit = task_->node_limit;
    // Sharing the pointer keeps the set and its mutex alive when the task is ended or replaced
    // while this probe still runs.
    tested = task_->tested;
  }
  // A node counts as tested once its probe may run: a refusal for a passing reason (no free
  // permit, no endpoint for an instant) leaves it free for a later request of the same task.
  const auto acceptable = [&] {
    auto& [mu, names] = *tested;
    std::lock_guard lock(mu);
    return node.size() <= kNodeNameLimit && names.size() < node_limit && !names.contains(node);
  };
  if (!acceptable()) return failure(DelayClass::skipped, localized(bridge::texts::duplicate_or_limit()));
  const auto endpoint = engine_.endpoint();
  if (!endpoint) return failure(DelayClass::cancelled, localized(bridge::texts::latency_test_cancelled()));
  const bool singbox =
      ctx_.store.read([](const core::Store& doc) { return doc.schema.engine.engine == core::EngineKind::Singbox; });
  if (!delay_task_still_valid(task_id, context))
    return failure(DelayClass::cancelled, localized(bridge::texts::latency_test_cancelled()));
  // Does not wait for a permit: an eleventh simultaneous probe is skipped at once, with its name
  // still unclaimed.
  if (!probe_permits_.try_acquire()) return failure(DelayClass::skipped, localized(bridge::texts::permits_busy()));
  // Gives the permit back on every way out from here, the refusal of a duplicate included.
  struct Release {
    std::counting_semaphore<10>& permits;
    ~Release() { permits.release(); }
  } release{probe_permits_};
  {
    // Checked again and taken in one step: a concurrent request for the same node may have won.
    auto& [mu, names] = *tested;
    std::lock_guard lock(mu);
    // The size checks stand before emplace because emplace already claims the name. With a limit
    // of 2 and "a" stored, "a" is refused as a duplicate, "b" is taken, and "c" is then refused by
    // the limit. A claimed name stays claimed even if its request fails.
    if (node.size() > kNodeNameLimit || names.size() >= node_limit || !names.emplace(node).second)
      return failure(DelayClass::skipped, localized(bridge::texts::duplicate_or_limit()));
  }

  // The endpoint read above serves both the first request and its review, and the deadline is the
  // task's own, so a probe that starts late gets only what is left of the batch.
  const DelayTester tester(
      ctx_.clock,
      [&](std::string_view name, std::string_view url, std::chrono::milliseconds limit) {
        return bridge::node_delay_request(*endpoint, name, url, limit);
      },
      [&] { return delay_task_still_valid(task_id, context); }, deadline);
  return tester.test(node, probe_urls_for(singbox));
}

Result<std::string> DelayTests::proxies_test_snapshot() {
  const auto before = current_delay_test_context();
  if (!before) return std::string("null");
  auto table = selection_.load_ordered_proxy_groups();
  const auto after = current_delay_test_context();
  // Tested before the load's error: if the engine or configuration changed meanwhile, the answer
  // is null even when the load failed, and an error is reported only for a state that held
  // throughout.
  if (!after || !(*after == *before)) return std::string("null");
  if (!table) return fail(table.error());
  core::json::Writer w(core::json::Layout::Compact);
  w.begin_object();
  w.key("context");
  w.raw(node_delay_context_json(*before));
  bridge::write_proxy_group_members(w, *table);
  w.end_object();
  return w.take();
}

}  // namespace velmoran::app::link
