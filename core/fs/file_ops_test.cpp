// test-label: store
#include "core/fs/file_ops.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/fault.h"
#include "core/fs/test_support.h"

namespace velmoran::core::fs {
namespace {

namespace stdfs = std::filesystem;

using testing::mode_of;
using testing::names_in;
using testing::put;
using testing::slurp;
using testing::TempDir;

// One target goes through three writes: created, replaced by a longer text after its mode was
// loosened, then replaced by an empty one. The mode is back at 0600 after the second write because
// the target's name then belongs to the new temporary file; the bits of the old file do not carry
// over.
TEST(AtomicWrite, CreatesOrReplacesWithPrivateModeAndLeavesNoTemporary) {
  TempDir tmp;
  const auto target = tmp.path() / "store.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);

  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(target, std::string(100000, 'x')));
  EXPECT_EQ(slurp(target), std::string(100000, 'x'));
  EXPECT_EQ(mode_of(target), 0600u);

  // Empty bytes are a write like any other: the target ends up as a file of length zero, neither
  // removed nor left with its 100000 old bytes.
  ASSERT_TRUE(write_file_atomic(target, ""));
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"store.json"});
}

TEST(AtomicWrite, CopiesAnotherFileWholeAndPrivately) {
  TempDir tmp;
  std::string bytes;
  // Numbered lines make the position of each byte matter, so a chunk copied twice, dropped or out
  // of order would show in the comparison. A run of one letter would hide that.
  for (int i = 0; bytes.size() < 300000; ++i) bytes += std::to_string(i) + '\n';
  const auto source = tmp.path() / "store.json";
  const auto copy = tmp.path() / "store-1.json";
  put(source, bytes, 0644);
  ASSERT_TRUE(copy_file_atomic(copy, source));
  EXPECT_EQ(slurp(copy), bytes);
  EXPECT_EQ(mode_of(copy), 0600u);

  // An absent source must fail without creating the target; the directory listing at the end would
  // show an "other.json" or a leftover temporary file.
  auto missing = copy_file_atomic(tmp.path() / "other.json", tmp.path() / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  ScopedFsFaults faults;
  // The fault is tied to the path of the target although the bytes go to a temporary file, and it
  // must also hit the copy made inside the kernel. The copy already holds the same bytes as the
  // source here, so the listing and the reported failure carry this check.
  faults.arm({FsOp::Write, EIO, copy});
  ASSERT_FALSE(copy_file_atomic(copy, tmp.path() / "store.json"));
  EXPECT_EQ(slurp(copy), bytes);
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"store-1.json", "store.json"}));
}

TEST(AtomicWrite, RefusesTargetsThatAreNotRegularFiles) {
  TempDir tmp;
  const auto real = tmp.path() / "real.json";
  put(real, "kept");
  const auto link = tmp.path() / "link.json";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const auto dir = tmp.path() / "dir.json";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);

  // The link points at a proper regular file and is refused all the same: a rename over it would
  // replace the link itself and leave the file behind it with the old contents. The checks after
  // the loop show that neither the link, the file it names nor the directory was touched.
  for (const auto& target : {link, dir}) {
    auto r = write_file_atomic(target, "new");
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().to_string(), "expected a regular file");
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  }
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(slurp(real), "kept");
  EXPECT_TRUE(stdfs::is_empty(dir));
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"dir.json", "link.json", "real.json"}));
}

TEST(AtomicWrite, FailureBeforeRenameLeavesTargetAndNoTemporary) {
  struct Case {
    FsOp op;
    int error;
  };
  // Four steps fail in turn, each with the whole-buffer and the streamed writer, in a new
  // directory every time: eight runs. Up to and including a failed rename the target must still
  // read "old", and the temporary file must be gone.
  for (auto c : {Case{FsOp::CreateTemp, ENOSPC}, Case{FsOp::Write, ENOSPC}, Case{FsOp::SyncFile, EIO},
                 Case{FsOp::Rename, EXDEV}}) {
    for (bool streamed : {false, true}) {
      TempDir tmp;
      const auto target = tmp.path() / "state.json";
      put(target, "old");
      ScopedFsFaults faults;
      faults.arm({c.op, c.error, target});
      auto r = streamed ? write_file_atomic_from(target,
                                                 [](const ByteSink& sink) {
                                                   sink("new ");
                                                   sink("contents");
                                                 })
                        : write_file_atomic(target, "new contents");
      ASSERT_FALSE(r) << static_cast<int>(c.op) << " streamed " << streamed;
      EXPECT_EQ(r.error().os_error, c.error);
      EXPECT_EQ(slurp(target), "old");
      EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});
    }
  }
}

// The first half covers joining: four pieces, one of them empty, give 1 + 100000 + 0 + 1 = 100002
// bytes. An empty piece must not end the stream, since the closing brace comes after it.
TEST(AtomicWrite, StreamedWriteJoinsPiecesAndStopsWritingAtTheFirstFailure) {
  TempDir tmp;
  const auto target = tmp.path() / "state.json";
  ASSERT_TRUE(write_file_atomic_from(target, [](const ByteSink& sink) {
    sink("{");
    sink(std::string(100000, 'x'));
    sink("");
    sink("}");
  }));
  EXPECT_EQ(slurp(target), "{" + std::string(100000, 'x') + "}");
  EXPECT_EQ(mode_of(target), 0600u);

  // The second piece fails; a later piece that would fail differently is never written.
  ScopedFsFaults faults;
  // The last number is how many matching writes pass before the fault strikes. "a" passes, "b"
  // gets ENOSPC, and "c" would get EIO if it were written. This counts on each small piece being a
  // write of its own: were the three gathered into one write, that write would pass and nothing
  // would fail.
  faults.arm({FsOp::Write, ENOSPC, target, 1}).arm({FsOp::Write, EIO, target, 1});
  auto r = write_file_atomic_from(target, [](const ByteSink& sink) {
    sink("a");
    sink("b");
    sink("c");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error, ENOSPC);
  // Taking the fault by hand shows that it was not used up. Had the sink gone on to write "c", the
  // EIO would have been spent there.
  EXPECT_EQ(take_fs_fault(FsOp::Write, target), EIO);  // still armed: "c" was never written
  EXPECT_EQ(slurp(target), "{" + std::string(100000, 'x') + "}");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});
}

// The directory is flushed after the rename, so this is the one failure that comes with the new
// contents already visible. A caller must not read an error as proof that the old file is still in
// place.
TEST(AtomicWrite, DirectoryFlushFailureIsReportedWithNewContentsInPlace) {
  TempDir tmp;
  const auto target = tmp.path() / "state.json";
  put(target, "old");
  {
    ScopedFsFaults faults;
    // Here the fault is tied to the directory, not the target, because the directory is what gets
    // flushed.
    faults.arm({FsOp::SyncDir, EIO, tmp.path()});
    auto r = write_file_atomic(target, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error, EIO);
    EXPECT_EQ(r.error().to_string(), "Input/output error (os error 5)");
    EXPECT_EQ(slurp(target), "new");
  }
  // File systems that cannot flush a directory do not fail the write.
  for (int err : {EINVAL, ENOTSUP, ENOSYS}) {
    ScopedFsFaults faults;
    faults.arm({FsOp::SyncDir, err, tmp.path()});
    EXPECT_TRUE(write_file_atomic(target, "again")) << err;
  }
}

TEST(AtomicWrite, OverlongNameFailsAtTemporaryCreation) {
  TempDir tmp;
  // A name of 240 characters fits the usual limit of 255 by itself, but the temporary name does
  // not: the leading dot makes 241, a process id with its dot at least 243, and the 19 digits of
  // the nanoseconds with theirs at least 263, before the counter and ".tmp". The write therefore
  // fails before anything is created.
  const auto target = tmp.path() / std::string(240, 'n');
  auto r = write_file_atomic(target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error, ENAMETOOLONG);
  EXPECT_TRUE(stdfs::is_empty(tmp.path()));
}

// Four threads make 50 writes each to one target, 200 in all, under the same process id. The rest
// of the temporary name has to keep them apart; two writers sharing a temporary file could fail at
// the rename or mix their letters.
TEST(AtomicWrite, ConcurrentWritersInOneProcessNeverCollide) {
  TempDir tmp;
  const auto target = tmp.path() / "shared.json";
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (!write_file_atomic(target, std::string(1000, static_cast<char>('a' + t)))) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so the count and the file are read after the last write has
  // finished.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  std::string last = slurp(target);
  ASSERT_EQ(last.size(), 1000u);
  // Each thread writes 1000 copies of its own letter, so a file with a second letter in it would
  // be a mix of two writers. The size is asserted first because last[0] needs a file that is not
  // empty.
  EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"shared.json"});
}

// A writer killed at any moment leaves the target whole: the old bytes or the new ones.
TEST(AtomicWrite, KilledWriterNeverLeavesTornOrMissingFile) {
  TempDir tmp;
  const auto target = tmp.path() / "store.json";
  // The two texts differ in length (300008 and 200008 bytes), in filler and in both end marks, so
  // a cut-off file, or new bytes laid over old ones, equals neither.
  const std::string old_bytes = "OLD:" + std::string(300000, 'o') + ":END";
  const std::string new_bytes = "NEW:" + std::string(200000, 'n') + ":END";
  ASSERT_TRUE(write_file_atomic(target, old_bytes));

  // The fixed seed repeats the same series of delays on each run with the same library; where in a
  // write the kill lands still depends on scheduling.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 50000);
  bool saw_old = false, saw_new = false;
  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this loop by returning. It ends by the signal or by _exit, which
    // skips destructors and exit handlers, so it cannot run the parent's cleanup of the directory
    // or go on with the remaining tests.
    if (child == 0) {
      for (std::uint64_t i = 0;; ++i) {
        if (!write_file_atomic(target, (i % 2 == 0) ? new_bytes : old_bytes)) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting for the child comes before reading the file: the writer is then surely dead, and its
    // process id is freed, which the cleaning after the loop needs in order to see the writer as
    // gone. The status tells a kill from exit code 3, a write that failed by itself.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own, status " << status;
    std::string now = slurp(target);
    ASSERT_TRUE(now == old_bytes || now == new_bytes) << "round " << round << ": " << now.size() << " bytes";
    (now == old_bytes ? saw_old : saw_new) = true;
    EXPECT_EQ(mode_of(target), 0600u);
  }
  // Without this the test could pass emptily: if each child were killed before its first rename,
  // the target would hold the old bytes in all 40 rounds.
  EXPECT_TRUE(saw_old && saw_new) << "the writers never completed a write";
  // What the killed writers left behind goes at the next cleaning; nothing else does.
  remove_orphaned_temp_files(tmp.path());
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"store.json"});
}

TEST(AtomicWrite, LinkedCopySharesTheFileAndFallsBackToCopying) {
  TempDir tmp;
  const auto source = tmp.path() / "store.json";
  const auto snapshot = tmp.path() / "store-1.json";
  ASSERT_TRUE(write_file_atomic(source, "first"));
  ASSERT_TRUE(link_file_atomic(snapshot, source));
  struct stat a{}, b{};
  ::stat(source.c_str(), &a);
  ::stat(snapshot.c_str(), &b);
  // Equal inode numbers prove that both names lead to one file, which equal contents would not.
  EXPECT_EQ(a.st_ino, b.st_ino);
  // The source replaced by rename leaves the linked name with the old bytes.
  ASSERT_TRUE(write_file_atomic(source, "second"));
  EXPECT_EQ(slurp(snapshot), "first");
  EXPECT_EQ(slurp(source), "second");

  // A refused link, or a source that is not private, is copied instead.
  {
    ScopedFsFaults faults;
    // With the link refused, the snapshot must become a separate file holding the source's current
    // bytes. It existed already, so this also replaces an earlier snapshot.
    faults.arm({FsOp::Link, EXDEV, source});
    ASSERT_TRUE(link_file_atomic(snapshot, source));
  }
  ::stat(source.c_str(), &a);
  ::stat(snapshot.c_str(), &b);
  EXPECT_NE(a.st_ino, b.st_ino);
  EXPECT_EQ(slurp(snapshot), "second");
  const auto shared = tmp.path() / "shared.json";
  put(shared, "readable by all", 0644);
  // A hard link shares the mode, so linking this file would either leave the new name readable by
  // all or force 0600 on a source that is not the caller's to change. Copying avoids both: the
  // source stays 0644 and the copy is 0600.
  ASSERT_TRUE(link_file_atomic(tmp.path() / "store-2.json", shared));
  EXPECT_EQ(mode_of(shared), 0644u);
  EXPECT_EQ(mode_of(tmp.path() / "store-2.json"), 0600u);
  EXPECT_EQ(slurp(tmp.path() / "store-2.json"), "readable by all");

  ::symlink("store.json", (tmp.path() / "link.json").c_str());
  // The rule for targets holds here too: a symbolic link is refused as the target even when it
  // points at the very source.
  auto refused = link_file_atomic(tmp.path() / "link.json", source);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "expected a regular file");
  EXPECT_EQ(names_in(tmp.path()),
            (std::vector<std::string>{"link.json", "shared.json", "store-1.json", "store-2.json", "store.json"}));
}

// A file due for deletion can carry the new bytes of a write: it ends up with exactly them, and
// a file that is not a private file of its own is only removed.
TEST(AtomicWrite, RecycledFileTakesExactlyTheNewBytes) {
  TempDir tmp;
  const auto target = tmp.path() / "store.json";
  auto write_recycling = [&](const stdfs::path& recycle, std::string_view bytes) {
    return write_file_atomic_from(target, [&](const ByteSink& sink) { sink(bytes); }, &recycle);
  };
  ASSERT_TRUE(write_file_atomic(target, "old"));
  const auto big = tmp.path() / "old-big.json";
  // The recycled file is far longer than the 13 bytes written into it, so whatever is left of its
  // 200000 old bytes must be cut off. Without that the target would end in a tail of "b".
  put(big, std::string(200000, 'b'), 0600);
  struct stat recycled{};
  ::stat(big.c_str(), &recycled);
  ASSERT_TRUE(write_recycling(big, "short and new"));
  EXPECT_EQ(slurp(target), "short and new");
  struct stat now{};
  ::stat(target.c_str(), &now);
  // The same inode shows that the old file itself was reused. The contents alone would look the
  // same had a new temporary file been made.
  EXPECT_EQ(now.st_ino, recycled.st_ino);
  EXPECT_EQ(mode_of(target), 0600u);

  // Another name for the file, another owner's bits, or no file at all: a new temporary file.
  const auto shared = tmp.path() / "shared.json";
  const auto other_name = tmp.path() / "other-name.json";
  put(shared, "keep me", 0600);
  // The second name raises the link count to two. Overwriting the blocks would change what
  // other-name.json reads, so only the name given as recycle may go, and "keep me" has to survive
  // under the other one.
  ASSERT_EQ(::link(shared.c_str(), other_name.c_str()), 0);
  ASSERT_TRUE(write_recycling(shared, "second"));
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(slurp(other_name), "keep me");
  const auto readable = tmp.path() / "readable.json";
  put(readable, "readable", 0644);
  ASSERT_TRUE(write_recycling(readable, "third"));
  EXPECT_EQ(slurp(target), "third");
  ASSERT_TRUE(write_recycling(tmp.path() / "absent.json", "fourth"));
  EXPECT_EQ(slurp(target), "fourth");
  // None of the recycled names is left, whether the file was reused, only removed or never there.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"other-name.json", "store.json"}));

  // A failed write leaves the target and removes the recycled file with the temporary name.
  put(big, std::string(1000, 'b'), 0600);
  ScopedFsFaults faults;
  // By the time the write fails, the recycled file is the temporary file, so cleaning up after the
  // failure deletes it as well. The caller cannot count on keeping it when the write does not
  // succeed.
  faults.arm({FsOp::Write, ENOSPC, target});
  ASSERT_FALSE(write_recycling(big, "lost"));
  EXPECT_EQ(slurp(target), "fourth");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"other-name.json", "store.json"}));
}

// A child process that waits until it is killed; reaped by the destructor.
class Child {
 public:
  // exec_sleep: the child becomes another program (/bin/sleep); otherwise it stays this program.
  explicit Child(bool exec_sleep) {
    int ready[2];
    // Close-on-exec is what reports the change of program: a successful exec closes the child's
    // write end without any code of its own. If the pipe cannot be made, pid_ stays -1, which the
    // tests check before using the id.
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // If exec fails, control falls through to closing the pipe and pausing, so the constructor
      // still returns instead of waiting forever.
      if (exec_sleep) ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::close(ready[1]);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // The pipe closes when the child has run exec or closed its end: it is then what it will be.
    char c;
    // No byte is ever sent; the read returns 0 once the last write end is closed. The parent
    // closes its own copy first, or it would wait for itself. Only an interrupted read is
    // repeated.
    while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
  }
  // A copy would hold the same process id, and the second destructor would signal and wait for a
  // child already reaped, whose id may by then belong to another process.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // This guard matters beyond tidiness: kill with -1 signals every process the user may signal,
    // and with 0 the caller's whole process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Answers the id of a child that has exited and been reaped. The wait is needed because an
// unreaped child still holds its id and would not count as gone. The system may hand the id out
// again later, so it is meant for use right away.
pid_t gone_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(OrphanedTemporaries, NamesOfTheAtomicWriteAreRecognised) {
  // The last three fields before ".tmp" are the numbers, and what precedes them is the name, which
  // may contain dots: ".a.b.c.7.0.0.tmp" is the name "a.b.c" with writer 7. In
  // ".store.json.42.17.tmp" the process id would be "json", and ".42.17.3.tmp" leaves no name, so
  // both give none. So do an empty number, a process id of 0 and one too large for the type.
  struct Case {
    const char* name;
    std::optional<pid_t> writer;
  } cases[] = {
      {".store.json.42.1700000000000000000.3.tmp", 42},
      {".a.b.c.7.0.0.tmp", 7},
      {".file.1.0.0.tmp", 1},
      {".store.json.42.17.tmp", std::nullopt},
      {".42.17.3.tmp", std::nullopt},
      {"store.json.42.17.3.tmp", std::nullopt},
      {".store.json.42.17.3.tmp.bak", std::nullopt},
      {".store.json.x42.17.3.tmp", std::nullopt},
      {".store.json.0.17.3.tmp", std::nullopt},
      {".store.json.99999999999999999999.17.3.tmp", std::nullopt},
      {".store.json.42..3.tmp", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(temp_file_writer(c.name), c.writer) << c.name;
}

TEST(OrphanedTemporaries, FilesOfGoneWritersAreRemovedAndLiveWritersKept) {
  TempDir tmp;
  const pid_t gone = gone_pid();
  Child same_program(false);
  // Both children are alive during the cleaning and differ only in their executable, so the pair
  // shows that a running process id alone does not protect a file.
  Child other_program(true);
  ASSERT_GT(same_program.pid(), 0);
  ASSERT_GT(other_program.pid(), 0);
  auto temp = [](const std::string& base, pid_t pid) {
    return "." + base + "." + std::to_string(pid) + ".1700000000000000000.0.tmp";
  };

  const std::vector<std::string> removed_names = {
      temp("store.json", gone), temp("traffic-stats.json", gone),
      temp("sysproxy-journal.json", other_program.pid()),  // the id now runs another program
  };
  // Each kept name misses one condition: the first two have a live writer of this program, the
  // next two are not temporary names at all, and the last has the pattern but carries a further
  // suffix.
  const std::vector<std::string> kept_files = {
      temp("store.json", ::getpid()),    temp("store.json", same_program.pid()), "store.json", ".notes.tmp",
      temp("store.json", gone) + ".bak",
  };
  for (const auto& n : removed_names) put(tmp.path() / n, "secret", 0600);
  for (const auto& n : kept_files) put(tmp.path() / n, "kept", 0600);
  ::mkdir((tmp.path() / temp("dir", gone)).c_str(), 0700);
  ::symlink("store.json", (tmp.path() / temp("link", gone)).c_str());

  std::vector<std::string> removed = remove_orphaned_temp_files(tmp.path());
  // Directory listings come in no fixed order, so both sides are sorted before they are compared.
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected_removed = removed_names;
  std::sort(expected_removed.begin(), expected_removed.end());
  EXPECT_EQ(removed, expected_removed);
  std::vector<std::string> expected_left = kept_files;
  // The directory and the symbolic link carry the name of a gone writer but are not regular files,
  // so they stay.
  expected_left.push_back(temp("dir", gone));
  expected_left.push_back(temp("link", gone));
  std::sort(expected_left.begin(), expected_left.end());
  EXPECT_EQ(names_in(tmp.path()), expected_left);

  EXPECT_TRUE(remove_orphaned_temp_files(tmp.path() / "missing").empty());
}

// In a folder shared with other programs only the leftovers of writes to the one target go; another
// file's, even in the same name pattern and of a writer that is gone, stays.
TEST(OrphanedTemporaries, ForOneTargetOnlyItsOwnLeftoversAreRemoved) {
  TempDir tmp;
  const pid_t gone = gone_pid();
  auto temp = [](const std::string& base, pid_t pid) {
    return "." + base + "." + std::to_string(pid) + ".1700000000000000000.0.tmp";
  };
  const std::string target = "agent.plist";
  // These names guard the match on the target's name: "agent" is only its beginning, and
  // "other-agent.plist" and "x.agent.plist" merely end in it, the latter even after a dot. The
  // last has the right name, but its writer is this live process.
  const std::vector<std::string> kept = {target, temp("other-agent.plist", gone), temp("agent", gone),
                                         temp("x.agent.plist", gone), temp(target, ::getpid())};
  for (const auto& n : kept) put(tmp.path() / n, "kept", 0600);
  put(tmp.path() / temp(target, gone), "left by a killed write", 0600);

  EXPECT_EQ(remove_orphaned_temp_files_of(tmp.path() / target), std::vector<std::string>{temp(target, gone)});
  std::vector<std::string> expected_left = kept;
  std::sort(expected_left.begin(), expected_left.end());
  EXPECT_EQ(names_in(tmp.path()), expected_left);
}

// The bounded read takes a file of exactly the bound whole and refuses one byte more; the refusal
// comes as soon as the bound is passed, not at the end of the file: the source here never ends
// while the read runs.
TEST(BoundedRead, RefusesPastTheBoundWithoutReadingToTheEnd) {
  TempDir tmp;
  const auto file = tmp.path() / "journal.json";
  put(file, std::string(4096, 'x'));
  ASSERT_TRUE(read_file_at_most(file, 4096));
  EXPECT_EQ(read_file_at_most(file, 4096)->size(), 4096u);
  auto over = read_file_at_most(file, 4095);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(over.error().to_string(), "file is larger than 4095 bytes");

  const auto endless = tmp.path() / "endless";
  ASSERT_EQ(::mkfifo(endless.c_str(), 0600), 0);
  std::atomic<bool> read_done{false};
  std::atomic<bool> closed_before_done{false};
  std::thread writer([&] {
    // Opening a pipe for writing waits until a reader opens it, so the thread starts in step with
    // the bounded read. Non-blocking mode is set only afterwards, because a non-blocking open for
    // writing fails while there is no reader.
    const int fd = ::open(endless.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string chunk(65536, 'y');
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // Writes four times the bound, then keeps the pipe open until the reader is done or a minute has
    // passed; a reader that waited for the end of the file would only get it then.
    std::size_t written = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!read_done && std::chrono::steady_clock::now() < until) {
      // Past 4194304 bytes the -1 stands in for a write, so the loop only sleeps and polls. A full
      // pipe gives -1 too, thanks to non-blocking mode; a blocking write could hang here and never
      // notice read_done.
      const ssize_t n = written < (4u << 20) ? ::write(fd, chunk.data(), chunk.size()) : -1;
      if (n > 0)
        written += static_cast<std::size_t>(n);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Recorded before the close, since the close is what would let a reader waiting for the end of
    // the file finish. True means the minute ran out with the read still going.
    closed_before_done = !read_done;
    ::close(fd);
  });
  auto endless_read = read_file_at_most(endless, 1u << 20);
  // This must come before the join: the writer leaves its loop on this flag, and would otherwise
  // hold the test up for the rest of the minute.
  read_done = true;
  writer.join();
  ASSERT_FALSE(endless_read);
  EXPECT_EQ(endless_read.error().to_string(), "file is larger than 1048576 bytes");
  EXPECT_FALSE(closed_before_done);
}

TEST(PrivateDir, CreatesMissingParentsPrivateAndForcesExistingModes) {
  TempDir tmp;
  const auto deep = tmp.path() / "a" / "b" / "c";
  // Appending an empty component gives the path a trailing slash, which must not count as one more
  // directory to create.
  ASSERT_TRUE(ensure_private_dir(deep / ""));
  for (const auto& p : {tmp.path() / "a", tmp.path() / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;

  // The starting mode has the set-user-ID bit besides 0755, so clearing the group and other bits
  // alone would not bring it to 0700.
  ASSERT_EQ(::chmod(deep.c_str(), 04755), 0);
  ASSERT_TRUE(ensure_private_dir(deep));
  EXPECT_EQ(mode_of(deep), 0700u);

  struct stat before{}, after{};
  ::stat(deep.c_str(), &before);
  // A chmod renews the change time even when the mode stays the same, so an equal st_ctim shows
  // that none was made. The pause outlasts the coarse step of file timestamps; without it a
  // needless chmod could fall on the same time and go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(ensure_private_dir(deep));
  ::stat(deep.c_str(), &after);
  EXPECT_EQ(before.st_ctim.tv_sec, after.st_ctim.tv_sec);
  EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
}

TEST(PrivateDir, RefusesFilesAndLinksAndReportsCreationFailure) {
  TempDir tmp;
  const auto file = tmp.path() / "plain";
  put(file, "x");
  const auto link = tmp.path() / "link";
  // The link leads to a real directory, so the refusal is about the link itself and not about what
  // it points at.
  ASSERT_EQ(::symlink(tmp.path().c_str(), link.c_str()), 0);
  for (const auto& p : {file, link}) {
    auto r = ensure_private_dir(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().to_string(), "expected a directory");
  }
  ScopedFsFaults faults;
  faults.arm({FsOp::MakeDir, EACCES, tmp.path() / "x" / "y"});
  auto r = ensure_private_dir(tmp.path() / "x" / "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::PermissionDenied);
}

TEST(RegularFile, ChecksKindAndForcesMode) {
  TempDir tmp;
  auto missing = ensure_regular_file(tmp.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");

  const auto file = tmp.path() / "f";
  put(file, "x", 0644);
  ASSERT_TRUE(ensure_regular_file(file));
  EXPECT_EQ(mode_of(file), 0600u);

  const auto fifo = tmp.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = ensure_regular_file(fifo);  // must not block waiting for a writer
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().to_string(), "expected a regular file");

  const auto link = tmp.path() / "link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  auto linked = ensure_regular_file(link);
  ASSERT_FALSE(linked);
  // The link is turned down by the open call, so the error is the system's ELOOP and not the
  // "expected a regular file" that a link gets as the target of an atomic write.
  EXPECT_EQ(linked.error().os_error, ELOOP);
}

TEST(RegularFile, OpensPrivatelyWithoutFollowingOrBlocking) {
  TempDir tmp;
  const auto made = tmp.path() / "panic.log";
  auto fd = open_private_file(made, O_WRONLY | O_APPEND | O_CREAT);
  ASSERT_TRUE(fd) << fd.error().to_string();
  // The open must not block on a pipe, but the caller gets a descriptor in the usual blocking
  // mode, so the flag may not remain set on it.
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(write_all_fd(*fd, "line\n"));
  ::close(*fd);
  EXPECT_EQ(mode_of(made), 0600u);

  ::chmod(made.c_str(), 0644);
  fd = open_private_file(made, O_WRONLY | O_APPEND);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all_fd(*fd, "more\n"));
  ::close(*fd);
  EXPECT_EQ(slurp(made), "line\nmore\n");
  EXPECT_EQ(mode_of(made), 0600u);

  const auto fifo = tmp.path() / "pipe";
  // The mode 0644 is chosen so that the last check can tell that a refused file is left alone: the
  // kind is checked before any bits are forced.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto pipe = open_private_file(fifo, O_RDONLY);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().to_string(), "expected a regular file");
  EXPECT_EQ(mode_of(fifo), 0644u);

  const auto link = tmp.path() / "link";
  ASSERT_EQ(::symlink(made.c_str(), link.c_str()), 0);
  // O_CREAT makes no exception for links: nothing is created or opened through one, and the log
  // behind it keeps its two lines.
  auto linked = open_private_file(link, O_WRONLY | O_APPEND | O_CREAT);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().os_error, ELOOP);
  EXPECT_EQ(slurp(made), "line\nmore\n");
}

TEST(WriteAllFd, ReportsDeviceErrors) {
  // On Linux this device accepts the open and fails each write with ENOSPC, which gives a real
  // error from the system without an armed fault.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto r = write_all_fd(fd, "bytes");
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error, ENOSPC);
  EXPECT_TRUE(write_all_fd(-1, ""));  // nothing to write: no call is made
}

}  // namespace
}  // namespace velmoran::core::fs
