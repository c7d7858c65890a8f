// test-label: store
// The store's files when the file system refuses: a read that fails is never mistaken for an
// unreadable document, and a snapshot that cannot be deleted does not stop a save.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/test_support.h"
#include "core/fs/fault.h"
#include "core/store/store_file.h"
#include "core/store/store_test_support.h"

namespace velmoran::core {
namespace {

using test_support::en;

namespace stdfs = std::filesystem;
using fs::FsOp;
using testing::names_in;
using testing::put;
using testing::slurp;
using testing::TempDir;
using testing::text_of;
using testing::themed;

// Only a document that reads but does not parse is moved aside; a file that cannot be read at
// all, or a snapshot that cannot be read, ends the opening and leaves every file where it was.
TEST(StoreFileFaults, ReadFailuresEndTheOpeningWithoutMovingAnything) {
  struct Case {
    const char* what;
    std::string store_text;
    const char* failing;  // the file whose read fails
  };
  const Case cases[] = {
      {"readable document, store file read fails", text_of(themed("current")), "store.json"},
      {"unparseable document, newest snapshot read fails", "{", "snapshots/store-2.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    put(tmp.path() / "store.json", c.store_text, 0600);
    ASSERT_TRUE(fs::ensure_private_dir(tmp.path() / "snapshots"));
    put(tmp.path() / "snapshots" / "store-1.json", text_of(themed("older")), 0600);
    put(tmp.path() / "snapshots" / "store-2.json", text_of(themed("newer")), 0600);

    fs::ScopedFsFaults faults;
    faults.arm({FsOp::Read, EIO, tmp.path() / c.failing});
    auto store = open_store(tmp.path());
    ASSERT_FALSE(store);
    EXPECT_EQ(en(store.error()), "io: Input/output error (os error 5)");
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"snapshots", "store.json"}));
    EXPECT_EQ(slurp(tmp.path() / "store.json"), c.store_text);
    EXPECT_EQ(names_in(tmp.path() / "snapshots"), (std::vector<std::string>{"store-1.json", "store-2.json"}));
  }
}

// Marks a file immutable, so that not even root can delete it, for the life of the guard.
class Immutable {
 public:
  explicit Immutable(const stdfs::path& p) : path_(p) { ok_ = set(true); }
  ~Immutable() {
    if (ok_) set(false);
  }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  stdfs::path path_;
  bool ok_ = false;
};

TEST(StoreFileFaults, SnapshotThatCannotBeDeletedStaysAndSavesGoOn) {
  TempDir tmp;
  const auto snap_dir = tmp.path() / "snapshots";
  put(tmp.path() / "store.json", text_of(themed("current")), 0600);
  ASSERT_TRUE(fs::ensure_private_dir(snap_dir));
  for (int i = 1; i <= 5; ++i) put(snap_dir / ("store-" + std::to_string(i) + ".json"), text_of(themed("old")), 0600);
  Immutable stuck(snap_dir / "store-1.json");
  if (!stuck.ok()) GTEST_SKIP() << "this file system cannot mark a file immutable";

  auto store = open_store(tmp.path()).value();
  // Each save tries the stuck oldest snapshot first and so deletes one file fewer than it meant to.
  for (int save = 1; save <= 3; ++save) {
    store.schema = themed("save " + std::to_string(save));
    auto saved = save_store(store);
    ASSERT_TRUE(saved) << save << ": " << en(saved.error());
    auto names = names_in(snap_dir);
    ASSERT_EQ(names.size(), 6u) << save;
    EXPECT_EQ(names.front(), "store-1.json");
    EXPECT_EQ(slurp(tmp.path() / "store.json"), text_of(store.schema));
  }
}

}  // namespace
}  // namespace velmoran::core
