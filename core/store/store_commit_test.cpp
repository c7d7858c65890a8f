// test-label: store
#include "core/store/store_commit.h"

#include <gtest/gtest.h>

#include "core/fs/fault.h"
#include "core/store/store_test_support.h"

namespace velmoran::core {
namespace {

using fs::FsOp;
using testing::put;
using testing::slurp;
using testing::TempDir;
using testing::text_of;
using testing::themed;

// The lambda keeps its own copy of the text, because the returned StoreChange outlives the
// parameter.
StoreChange set_theme(std::string theme) {
  return [theme](StoreSchema& s) -> Result<> {
    s.ui.theme = theme;
    return {};
  };
}

// A data directory whose store.json holds the "before" document, and the live store over it.
struct Fixture {
  // Declared before the store so that the directory exists when the constructor opens the store in
  // it, and is removed last.
  TempDir tmp;
  Store live;
  Fixture() {
    live = open_store(tmp.path()).value();
    live.schema = themed("before");
    // EXPECT and not ASSERT, since a fatal gtest assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(save_store(live));
  }
  std::string disk() const { return slurp(live.path); }
};

TEST(StoreCommit, SuccessReplacesLiveDocumentAndSnapshotsThePreviousFile) {
  Fixture f;
  // Read before the commit, which replaces the file; the snapshot must hold these exact bytes.
  const std::string before = f.disk();
  ASSERT_TRUE(commit_store_with_rollback(f.live, set_theme("after")));
  EXPECT_EQ(f.live.schema, themed("after"));
  EXPECT_EQ(f.disk(), text_of(themed("after")));
  auto snaps = list_snapshots(f.live.path).value();
  // The count of one also shows that the fixture's own first save left no snapshot. It is an
  // ASSERT because the next line indexes the list.
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(slurp(snaps[0]), before);
}

TEST(StoreCommit, AChangeThatChangesNothingWritesNothing) {
  Fixture f;
  // Equal contents would not prove that the write was skipped, since a rewrite gives the same
  // bytes. The modification time and the empty snapshot list do.
  const auto written = std::filesystem::last_write_time(f.live.path);
  ASSERT_TRUE(commit_store_with_rollback(f.live, set_theme("before")));
  EXPECT_EQ(std::filesystem::last_write_time(f.live.path), written);
  EXPECT_TRUE(list_snapshots(f.live.path).value().empty());
  EXPECT_EQ(f.live.schema, themed("before"));
}

TEST(StoreCommit, RefusedChangeSavesNothing) {
  Fixture f;
  auto r = commit_store_with_rollback(f.live, [](StoreSchema& s) -> Result<> {
    // The edit alters its document before refusing, so the checks below fail if the change were
    // ever run on the live schema instead of a copy.
    s.ui.theme = "half-done";
    return std::unexpected(Message::verbatim("profile x not found"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Message::verbatim("profile x not found"));
  EXPECT_EQ(f.live.schema, themed("before"));
  EXPECT_EQ(f.disk(), text_of(themed("before")));
  EXPECT_TRUE(list_snapshots(f.live.path).value().empty());
}

TEST(StoreCommit, FailedSaveRollsBackAndSaysWhatRemainsUnverified) {
  struct Case {
    const char* what;
    // A number after the path lets that many matching calls through first. CreateTemp with 1
    // spares the save and hits the rollback write; Read with 1 spares the comparison and hits the
    // verification.
    std::vector<fs::FsFault> faults;  // paths relative to the data directory; "" = the directory
    Language language;
    std::string message;
    // One theme serves for both because the live document must end up equal to the disk. It is
    // "after" where the rename had happened and the rollback failed: the new bytes stay on disk
    // and are read back into the live store.
    std::string disk_and_live;  // theme of the document on disk and in memory afterwards
  };
  // The system's error text is the same in the Chinese cases; only the wording around it is
  // translated.
  const std::string eio = "Input/output error (os error 5)";
  const std::vector<Case> cases = {
      {"snapshot directory cannot be created",
       {{FsOp::MakeDir, EACCES, "snapshots"}},
       Language::English,
       "Save failed: io: Permission denied (os error 13)",
       "before"},
      {"store write fails before its rename",
       {{FsOp::Write, ENOSPC, "store.json"}},
       Language::English,
       "Save failed: io: No space left on device (os error 28)",
       "before"},
      {"directory flush fails after the rename; rollback write succeeds",
       {{FsOp::SyncDir, EIO, ""}},
       Language::English,
       "Save failed: io: " + eio,
       "before"},
      {"directory flush fails and the rollback write fails too",
       {{FsOp::SyncDir, EIO, ""}, {FsOp::CreateTemp, ENOSPC, "store.json", 1}},
       Language::English,
       "Save failed: io: " + eio + "; rollback write could not be verified: No space left on device (os error 28)",
       "after"},
      {"the same in Chinese",
       {{FsOp::SyncDir, EIO, ""}, {FsOp::CreateTemp, ENOSPC, "store.json", 1}},
       Language::Chinese,
       "保存失败：io: " + eio + "；恢复写入未能确认完成：No space left on device (os error 28)",
       "after"},
      {"disk cannot be read back",
       // Reads of store.json: the comparison, the verification (the snapshot links the file and
       // reads nothing).
       {{FsOp::CreateTemp, ENOSPC, "store.json"}, {FsOp::Read, EIO, "store.json", 1}},
       Language::English,
       "Save failed: io: No space left on device (os error 28); could not verify on-disk state, reload to confirm",
       "before"},
      {"disk cannot be read back, in Chinese",
       {{FsOp::CreateTemp, ENOSPC, "store.json"}, {FsOp::Read, EIO, "store.json", 1}},
       Language::Chinese,
       "保存失败：io: No space left on device (os error 28)；无法核实磁盘状态，请重新加载后确认",
       "before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // Armed after the fixture is built, so its opening and saving of the "before" document run
    // without faults.
    fs::ScopedFsFaults faults;
    for (fs::FsFault fault : c.faults) {
      // The table cannot know the temporary directory, so each path is completed here, on a copy
      // of the fault. An empty path becomes the directory itself, without a trailing separator.
      fault.path = fault.path->empty() ? f.tmp.path() : f.tmp.path() / *fault.path;
      faults.arm(fault);
    }
    auto r = commit_store_with_rollback(f.live, set_theme("after"));
    // Disarmed before the checks, so that a fault still pending cannot hit the reads they make.
    fs::disarm_fs_faults();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().in(c.language), c.message);
    EXPECT_EQ(f.disk(), text_of(themed(c.disk_and_live)));
    EXPECT_EQ(f.live.schema, themed(c.disk_and_live));
  }
}

TEST(StoreCommit, UnreadableDiskLeavesLiveDocumentAlone) {
  Fixture f;
  // The bytes on disk match neither document. The commit therefore attempts no rollback, fails to
  // parse what it reads back, and keeps the live schema as it was.
  put(f.live.path, "{ not a store");
  fs::ScopedFsFaults faults;
  faults.arm({FsOp::CreateTemp, ENOSPC, f.live.path});
  auto r = commit_store_with_rollback(f.live, set_theme("after"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().in(Language::English),
            "Save failed: io: No space left on device (os error 28); on-disk configuration is unreadable, reload to "
            "confirm state");
  EXPECT_EQ(f.live.schema, themed("before"));
  EXPECT_EQ(f.disk(), "{ not a store");
}

TEST(StoreCommit, FirstSaveThatNeverCreatedTheFileAddsNothing) {
  TempDir tmp;
  Store live = open_store(tmp.path()).value();
  fs::ScopedFsFaults faults;
  // A failed rename leaves no store.json at all. Reading it back then gives NotFound, which the
  // commit does not report, so the message has no suffix.
  faults.arm({FsOp::Rename, EXDEV, live.path});
  auto r = commit_store_with_rollback(live, set_theme("after"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().in(Language::English), "Save failed: io: Invalid cross-device link (os error 18)");
  // With no file to reload, the live store keeps the schema it was opened with.
  EXPECT_EQ(live.schema, default_store_schema());
  EXPECT_FALSE(std::filesystem::exists(live.path));
}

}  // namespace
}  // namespace velmoran::core
