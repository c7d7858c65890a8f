#pragma once
// The controller link's delay tests: the identity of the engine state a test belongs to, the one
// open delay-test task of the Nodes page with its probes, and the test snapshot of the groups. The
// part owns the task, its lock and the ten probe permits of the whole application.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "app/engine/link/context.h"
#include "app/engine/link/delay_tester.h"
#include "app/engine/link/selection.h"
#include "core/text/name_list.h"

namespace velmoran::app::link {

namespace test {
struct DelaysPeer;
}

// The identity of the engine state a delay test belongs to.
struct NodeDelayContext {
  std::uint64_t revision = 0;
  std::uint32_t pid = 0;
  bool operator==(const NodeDelayContext&) const = default;
};
// {"revision":..,"pid":..}
std::string node_delay_context_json(const NodeDelayContext& c);
// From a command argument: {"revision","pid"} or [revision, pid]; the error says what is wrong.
[[nodiscard]] Result<NodeDelayContext> parse_node_delay_context(std::string_view json);

// {"delay_ms","reviewed","target","tested_at_ms","sample_count"}
std::string delay_sample_json(const DelaySample& s);

// {"class","delayMs","reviewed","target","testedAtMs","sampleCount","detail"}
std::string node_delay_result_json(const NodeDelayResult& r);

struct DelayTestOpened {
  std::string id;
  std::uint64_t budget_ms = 0;
};

class DelayTests {
 public:
  // The test snapshot reads the groups through `selection`.
  DelayTests(const LinkContext& ctx, ProxySelection& selection);
  DelayTests(const DelayTests&) = delete;
  DelayTests& operator=(const DelayTests&) = delete;

  // The engine state a test started now belongs to; none while no engine runs, a change runs or the
  // application prepares to exit.
  std::optional<NodeDelayContext> current_delay_test_context();
  bool same_core_still_running(std::optional<std::uint32_t> pid);
  // Opens the one task for `context` (refused while a change holds its lock, for another context, or
  // while a task of the same context is still open).
  std::optional<DelayTestOpened> begin_node_delay_test(const NodeDelayContext& context, std::uint64_t node_count);
  NodeDelayResult node_delay_probe(std::string_view task_id, std::string_view node);
  void end_node_delay_test(std::string_view task_id);
  // null, or {"context":..,"nodes":[..],"groups":[..]} as JSON text (the groups of
  // bridge::write_proxy_groups); the error text of the group load.
  [[nodiscard]] Result<std::string> proxies_test_snapshot();

 private:
  friend struct test::DelaysPeer;
  bool delay_task_still_valid(std::string_view task_id, const NodeDelayContext& context);

  const LinkContext& ctx_;
  LinkEngine engine_;
  ProxySelection& selection_;

  // The one open delay-test task.
  struct DelayTask {
    std::string id;
    platform::Clock::Duration deadline{};
    // The nodes the task has tested, each once.
    using TestedNodes = std::unordered_set<std::string, core::text::TextHash, core::text::TextEqual>;
    std::shared_ptr<std::pair<std::mutex, TestedNodes>> tested;
    NodeDelayContext context;
    std::size_t node_limit = 1;
  };
  std::mutex task_mu_;
  std::optional<DelayTask> task_;
  std::counting_semaphore<10> probe_permits_{10};
};

}  // namespace velmoran::app::link
