// test-label: controller
// Background saves of the traffic statistics, with a write failure injected at the file layer: the
// first failure is published once, later failures add nothing, and the next success resolves it.
#include "app/engine/link/test_support.h"
#include "app/language/message_language.h"
#include "core/fs/fault.h"

namespace velmoran::app::link {
namespace {

using namespace test;

TEST(StatsSaves, AFailingSaveIsReportedOnceAndResolvedByTheNextSuccess) {
  set_message_language("en");
  LinkHarness h;
  auto stats = core::traffic_stats::load_traffic_stats(h.dir.path());
  const auto file = h.dir.path() / "traffic-stats.json";
  const core::traffic_stats::ConnectionSample sample{"c1", 10, 0, "example.com", "node"};
  stats->record_connection_snapshot(std::span(&sample, 1));
  {
    core::fs::ScopedFsFaults faults;
    faults.arm({core::fs::FsOp::Rename, EIO, file});
    h.link.streams().report_stats_save(stats->record_now(true));
    faults.arm({core::fs::FsOp::Rename, EIO, file});
    h.link.streams().report_stats_save(stats->record_now(true));
  }
  EXPECT_EQ(h.notice_lines(), std::vector<std::string>{"error stats.saveFailed traffic-stats-save"});
  {
    std::lock_guard lock(h.notices.mu);
    EXPECT_EQ(h.notices.notices.front().details, "Input/output error (os error 5)");
    EXPECT_EQ(h.notices.notices.front().title, "Traffic statistics could not be saved; retrying with the next record");
  }
  h.link.streams().report_stats_save(stats->record_now(true));
  EXPECT_EQ(h.notice_lines(), std::vector<std::string>{"error stats.saveFailed traffic-stats-save resolved"});
  EXPECT_NE(core::fs::testing::slurp(file).find("example.com"), std::string::npos);
}

}  // namespace
}  // namespace velmoran::app::link
