// test-label: state
// The store's one owner: snapshots that never change under a reader, commits that publish only
// what was saved, the revision check, and readers that never wait behind a writer.
#include "app/state/store_service.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/language/message_language.h"
#include "core/fs/fault.h"
#include "core/fs/file_ops.h"
#include "core/fs/test_support.h"

namespace velmoran::app::state {
namespace {

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    set_message_language("en");
    core::Store opened = *core::open_store(dir.path());
    opened.schema.ui.theme = "dark";
    ASSERT_TRUE(core::save_store(opened));
    store = std::make_unique<StoreService>(std::move(opened));
  }
  void TearDown() override { set_message_language("zh"); }

  static core::StoreChange theme(std::string value) {
    return [value](core::StoreSchema& s) -> Result<> {
      s.ui.theme = value;
      return {};
    };
  }
  std::string theme_on_disk() {
    return core::parse_store_json(*core::fs::read_file(dir.path() / "store.json"))->ui.theme;
  }

  core::fs::testing::TempDir dir;
  std::unique_ptr<StoreService> store;
};

TEST_F(Store, CommitsPublishWhatWasSavedAndNothingElse) {
  const auto before = store->snapshot();
  ASSERT_TRUE(store->commit(theme("light")));
  EXPECT_EQ(before->schema.ui.theme, "dark");  // a reader's snapshot never changes under it
  EXPECT_EQ(store->snapshot()->schema.ui.theme, "light");
  EXPECT_EQ(theme_on_disk(), "light");
  EXPECT_EQ(store->revision(), 1u);

  // A refused change writes and publishes nothing.
  auto refused = store->commit([](core::StoreSchema& s) -> Result<> {
    s.ui.theme = "system";
    return std::unexpected(core::Message::verbatim("no"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(store->snapshot()->schema.ui.theme, "light");
  EXPECT_EQ(store->revision(), 1u);

  // A change that leaves the document as it is writes and publishes nothing: readers keep their
  // snapshot and a commit prepared at this revision is still current.
  const auto unchanged = store->snapshot();
  ASSERT_TRUE(store->commit(theme("light")));
  EXPECT_EQ(store->snapshot(), unchanged);
  EXPECT_EQ(store->revision(), 1u);

  // A failed save leaves the current document as the disk holds it.
  core::fs::ScopedFsFaults faults;
  faults.arm({core::fs::FsOp::Rename, EIO, dir.path() / "store.json"});
  auto failed = store->commit(theme("system"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().in(core::Language::English).starts_with("Save failed"));
  EXPECT_EQ(store->snapshot()->schema.ui.theme, theme_on_disk());
}

TEST_F(Store, CommitAtRefusesADocumentThatMovedOn) {
  const auto [doc, revision] = store->versioned();
  ASSERT_TRUE(store->commit(theme("light")));
  auto stale = store->commit_at(revision, theme("system"));
  EXPECT_FALSE(stale.has_value());
  EXPECT_EQ(theme_on_disk(), "light");
  auto current = store->commit_at(store->revision(), theme("system"));
  ASSERT_TRUE(current.has_value());
  EXPECT_TRUE(current->has_value());
  EXPECT_EQ(theme_on_disk(), "system");
}

// A file in the snapshot folder's place is moved aside by the save that finds it; the observer
// hears its new name once, after the writer lock is released (what it does may take other locks),
// and later saves, which find the folder, tell it nothing more.
TEST_F(Store, ASaveThatMovesAnEntryAsideTellsTheObserverOutsideTheLock) {
  struct Heard {
    std::string name;
    bool writer_free = false;
  };
  std::vector<Heard> heard;
  store->on_snapshot_entry_moved([&](const std::string& name) {
    const bool busy = std::async(std::launch::async, [&] { return store->writer_busy(); }).get();
    heard.push_back({name, !busy});
  });
  core::fs::testing::put(dir.path() / "snapshots", "stray");
  ASSERT_TRUE(store->commit(theme("light")));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_TRUE(heard[0].name.starts_with("snapshots.corrupt-")) << heard[0].name;
  EXPECT_TRUE(heard[0].writer_free);
  EXPECT_EQ(core::fs::testing::slurp(dir.path() / heard[0].name), "stray");

  ASSERT_TRUE(store->commit(theme("dark")));
  ASSERT_TRUE(store->commit(theme("dark")));  // unchanged: no save at all
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(Store, ReadersNeverWaitForAWriter) {
  std::promise<void> entered, release;
  std::thread writer([&] {
    store->write([&](StoreWriter& w) {
      entered.set_value();
      release.get_future().wait();  // a writer that takes as long as it likes
      (void)w.commit(theme("light"));
    });
  });
  entered.get_future().wait();
  // Would hang here if a read waited for the writer.
  EXPECT_TRUE(store->writer_busy());
  EXPECT_EQ(store->read([](const core::Store& s) { return s.schema.ui.theme; }), "dark");
  release.set_value();
  writer.join();
  EXPECT_FALSE(store->writer_busy());
  EXPECT_EQ(store->snapshot()->schema.ui.theme, "light");
}

}  // namespace
}  // namespace velmoran::app::state
