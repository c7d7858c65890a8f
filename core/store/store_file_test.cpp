// test-label: store
#include "core/store/store_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "core/base/test_support.h"
#include "core/fs/fault.h"
#include "core/store/store_test_support.h"

namespace velmoran::core {
namespace {

using test_support::en;

namespace stdfs = std::filesystem;
using testing::mode_of;
using testing::names_in;
using testing::put;
using testing::slurp;
using testing::TempDir;
using testing::text_of;
using testing::themed;

// Drives the opening, saving, listing and loading of the store against real files in temporary
// directories. A typical test plants files, opens the store, sometimes saves through the Store it
// got back, and then checks names, modes and bytes on disk. The opening comes first because a save
// takes its path and document from that Store. Themed documents serve as markers: the theme found
// in a file or snapshot tells which version it holds.
std::vector<std::string> snapshot_names(const stdfs::path& store_path) {
  std::vector<std::string> out;
  auto listed = list_snapshots(store_path);
  EXPECT_TRUE(listed) << en(listed.error());
  // A listing that failed has already been reported above; the empty fallback lets the caller go
  // on to its own checks.
  for (const auto& p : listed.value_or(std::vector<stdfs::path>{})) out.push_back(p.filename().string());
  return out;
}

TEST(StoreFile, FreshStartWritesNothingUntilTheFirstSave) {
  TempDir tmp;
  // None of these nested directories exists yet, so the opening has to make the whole path.
  const auto data = tmp.path() / "Library" / "Application Support" / "app";
  auto store = open_store(data);
  ASSERT_TRUE(store) << en(store.error());
  EXPECT_EQ(store->schema, default_store_schema());
  EXPECT_FALSE(store->recovery);
  EXPECT_EQ(mode_of(data), 0700u);
  // With no store file, no snapshot and no quarantined copy, the opening returns the defaults
  // without a write, and no snapshot directory appears either.
  EXPECT_TRUE(names_in(data).empty());

  ASSERT_TRUE(save_store(*store));
  // The first save finds no store.json to keep, so it makes neither a snapshot nor the directory
  // for one.
  EXPECT_EQ(names_in(data), std::vector<std::string>{"store.json"});
  EXPECT_EQ(mode_of(data / "store.json"), 0600u);
  const std::string first = slurp(data / "store.json");
  EXPECT_EQ(first, text_of(default_store_schema()));

  store->schema.ui.theme = "dark";
  // Now there is an earlier file: the save gives it a snapshot name before writing the new
  // document, so the snapshot holds the first text and store.json the dark theme.
  ASSERT_TRUE(save_store(*store));
  EXPECT_EQ(mode_of(data / "snapshots"), 0700u);
  auto snaps = list_snapshots(store->path).value();
  ASSERT_EQ(snaps.size(), 1u);
  // Nanoseconds since 1970 have had 19 digits since 2001, so the byte order of such names is also
  // their order in time.
  EXPECT_TRUE(std::regex_match(snaps[0].filename().string(), std::regex("store-[0-9]{19}\\.json")));
  EXPECT_EQ(slurp(snaps[0]), first);
  EXPECT_EQ(mode_of(snaps[0]), 0600u);
  EXPECT_EQ(slurp(data / "store.json"), text_of(themed("dark")));

  auto reopened = open_store(data);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->schema, themed("dark"));
  EXPECT_FALSE(reopened->recovery);
}

// A document far larger than the pieces the save writes at a time arrives byte for byte, and a
// failure in the middle of it leaves the previous file.
TEST(StoreFile, LargeDocumentIsSavedWholeOrNotAtAll) {
  TempDir tmp;
  auto store = open_store(tmp.path()).value();
  store.schema = testing::fixture_document();
  // One unbroken run of 300000 characters comes first, then lines up to 900000 whose quotes,
  // newlines and tabs have to be escaped in the JSON text.
  std::string content(300000, 'c');
  for (int i = 0; content.size() < 900000; ++i)
    content += "  - {name: \"node-" + std::to_string(i) + "\", port: 443}\n\t";
  store.schema.profiles[0].content = content;
  ASSERT_TRUE(save_store(store));
  const std::string saved = slurp(store.path);
  EXPECT_EQ(saved, text_of(store.schema));
  EXPECT_EQ(open_store(tmp.path()).value().schema, store.schema);

  // A second profile gets the same content, so the document that fails to be written differs from
  // the one on disk.
  store.schema.profiles[1].content = content;
  fs::ScopedFsFaults faults;
  faults.arm({fs::FsOp::Write, ENOSPC, store.path, 2});
  auto failed = save_store(store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(slurp(store.path), saved);
  // The snapshot directory exists because the save links the old file before it writes the new
  // one. No temporary file of the failed write is left beside store.json.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"snapshots", "store.json"}));
}

// A save killed in the middle leaves its temporary copy of the store (the user's secrets with it)
// beside store.json or in snapshots; the next opening removes those of writers that are gone.
TEST(StoreFile, OpeningRemovesTemporaryFilesOfGoneWritersOnly) {
  TempDir tmp;
  const auto snap_dir = tmp.path() / "snapshots";
  ASSERT_TRUE(fs::ensure_private_dir(snap_dir));
  put(tmp.path() / "store.json", text_of(themed("current")), 0600);
  // The child ends at once and is then waited for, which gives a process id that no longer belongs
  // to a running writer. Until it is reaped, a dead child still holds its id.
  pid_t gone = ::fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // process.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The writer's process id is part of the temporary file's name; it is what tells an abandoned
  // file from one still being written.
  auto temp = [](const std::string& base, pid_t pid) { return "." + base + "." + std::to_string(pid) + ".1.0.tmp"; };
  put(tmp.path() / temp("store.json", gone), "partial", 0600);
  put(snap_dir / temp("store-1.json", gone), "partial", 0600);
  // This one carries the id of the running test process, so its writer counts as alive and the
  // file must stay.
  put(tmp.path() / temp("store.json", ::getpid()), "being written", 0600);

  auto store = open_store(tmp.path());
  ASSERT_TRUE(store) << en(store.error());
  EXPECT_EQ(store->schema, themed("current"));
  EXPECT_EQ(names_in(tmp.path()),
            (std::vector<std::string>{temp("store.json", ::getpid()), "snapshots", "store.json"}));
  EXPECT_TRUE(names_in(snap_dir).empty());
}

TEST(StoreFile, KeepsTheFiveNewestSnapshotsOfPreviousFiles) {
  TempDir tmp;
  auto store = open_store(tmp.path()).value();
  // The first save has nothing to keep. Saves two to seven link t1 to t6, which makes six
  // snapshots, and the last save prunes t1, leaving t2 to t6.
  for (int i = 1; i <= 7; ++i) {
    store.schema = themed("t" + std::to_string(i));
    ASSERT_TRUE(save_store(store)) << i;
  }
  auto snaps = list_snapshots(store.path).value();
  // The list runs from oldest to newest, so snaps[0] holds t2 and snaps[4] holds t6.
  ASSERT_EQ(snaps.size(), 5u);
  // Saves three to seven each copied the file of the save before them.
  for (int k = 0; k < 5; ++k) EXPECT_EQ(slurp(snaps[k]), text_of(themed("t" + std::to_string(k + 2)))) << k;
}

// The pruned snapshot's file carries the new store.json; a far larger old snapshot leaves nothing
// of itself behind in it.
TEST(StoreFile, SaveThatReusesAPrunedSnapshotWritesExactlyTheDocument) {
  TempDir tmp;
  const auto snap_dir = tmp.path() / "snapshots";
  ASSERT_TRUE(fs::ensure_private_dir(snap_dir));
  put(tmp.path() / "store.json", text_of(themed("current")), 0600);
  // Older than any snapshot a save makes now (the names are compared as bytes).
  for (int i = 1; i <= 5; ++i)
    put(snap_dir / ("store-100000000000000000" + std::to_string(i) + ".json"), std::string(300000, 'x'), 0600);
  // The oversized snapshots are no documents at all, but the opening does not parse them as long
  // as store.json itself can be read.
  auto store = open_store(tmp.path()).value();
  store.schema = themed("new");
  // The save links "current" as a sixth snapshot, so exactly one, the oldest, is pruned and its
  // file handed to the write of store.json.
  ASSERT_TRUE(save_store(store));
  // The reused file held 300000 bytes, far more than the new text, so equality also shows that it
  // was cut to the new length.
  EXPECT_TRUE(slurp(tmp.path() / "store.json") == text_of(themed("new")));
  auto snaps = snapshot_names(store.path);
  ASSERT_EQ(snaps.size(), 5u);
  EXPECT_EQ(snaps.front(), "store-1000000000000000002.json");
  // The newest snapshot still holds the previous document: the reuse took the pruned file, not the
  // one just linked.
  EXPECT_TRUE(slurp(snap_dir / snaps.back()) == text_of(themed("current")));
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"snapshots", "store.json"}));
}

TEST(StoreFile, PrunesInByteOrderAndPassesOverEntriesThatAreNotFiles) {
  TempDir tmp;
  const auto snap_dir = tmp.path() / "snapshots";
  put(tmp.path() / "store.json", text_of(themed("current")));
  ASSERT_TRUE(fs::ensure_private_dir(snap_dir));
  // Names compare byte by byte: store-10.json comes before store-100.json because "." sorts below
  // "0", and both come before store-2.json because "1" sorts below "2".
  for (const char* name : {"store-2.json", "store-3.json", "store-9.json", "store-10.json", "store-100.json"}) {
    put(snap_dir / name, text_of(themed(name)));
  }
  // Snapshot-named entries that are not regular files, and names that are not snapshot names.
  ASSERT_EQ(::mkdir((snap_dir / "store-1.json").c_str(), 0700), 0);
  // The link leads to a readable document, so following it would make store-0.json look like a
  // valid snapshot.
  ASSERT_EQ(::symlink((tmp.path() / "store.json").c_str(), (snap_dir / "store-0.json").c_str()), 0);
  put(snap_dir / "notes.json", "{}");
  // This name has the prefix and suffix but no digits between them; the next one has a letter
  // among its digits. Both fail the name check.
  put(snap_dir / "store-.json", "{}");
  put(snap_dir / "store-1a.json", "{}");
  ::chmod(snap_dir.c_str(), 0755);

  auto store = open_store(tmp.path());
  ASSERT_TRUE(store) << en(store.error());
  EXPECT_EQ(store->schema, themed("current"));
  // The directory was planted with mode 0755; the opening itself narrows it, without waiting for a
  // save.
  EXPECT_EQ(mode_of(snap_dir), 0700u);
  EXPECT_EQ(mode_of(snap_dir / "store-2.json"), 0600u);
  EXPECT_EQ(snapshot_names(store->path), (std::vector<std::string>{"store-10.json", "store-100.json", "store-2.json",
                                                                   "store-3.json", "store-9.json"}));

  ASSERT_TRUE(save_store(*store));
  // Byte order: store-10.json was the oldest; store-2.json stays although 2 < 10.
  auto names = snapshot_names(store->path);
  ASSERT_EQ(names.size(), 5u);
  // The save's own snapshot made six, so one had to go. The directory, the link and the oddly
  // named files are not counted towards the five.
  EXPECT_EQ(names[0], "store-100.json");
  EXPECT_EQ(names[2], "store-2.json");
  // The new name starts with "1" and a digit above "0", which puts it after store-100.json and
  // before store-2.json, in the middle of the list although it is the newest in time.
  EXPECT_TRUE(std::regex_match(names[1], std::regex("store-1[0-9]{18}\\.json")));
  EXPECT_TRUE(stdfs::is_directory(snap_dir / "store-1.json"));
  EXPECT_TRUE(stdfs::is_symlink(snap_dir / "store-0.json"));
  EXPECT_TRUE(stdfs::exists(snap_dir / "notes.json"));

  EXPECT_EQ(load_snapshot(store->path, "store-9.json").value(), themed("store-9.json"));
  // A name is only compared with the listed file names and never joined to a path, so
  // "../store.json" reaches nothing. store-10.json was listed before the save pruned it.
  for (const char* name : {"notes.json", "../store.json", "store-1.json", "store-0.json", "store-10.json"}) {
    auto loaded = load_snapshot(store->path, name);
    ASSERT_FALSE(loaded) << name;
    EXPECT_EQ(en(loaded.error()), "io: Snapshot not found") << name;
    EXPECT_EQ(loaded.error().io()->kind, IoErrorKind::NotFound);
  }
}

// One row of the recovery table: what lies in the data directory before the opening, and what the
// opening must then report and load.
struct Recovery {
  const char* what;
  bool store_present;  // an unreadable store.json ("{") rather than none
  // File name and text of each planted snapshot.
  std::vector<std::pair<std::string, std::string>> snapshots;
  // Names of quarantined copies that an earlier recovery would have left behind.
  std::vector<std::string> quarantined_before;
  std::string expect_source;  // "" when no recovery is expected
  std::string expect_theme;
  std::optional<std::string> expect_quarantined;  // "new" for the file moved aside now
};

TEST(StoreFile, RecoversFromTheNewestReadableSnapshotOrDefaults) {
  const std::string broken = "{";
  // In the first case the search runs from store-3000, which is JSON but not accepted as a
  // document, to store-2000 and stops there, so "old" is not used. With store.json missing, a
  // quarantined copy alone is enough to count as a recovery, and the greatest name is reported:
  // corrupt-5, not corrupt-3. Only when nothing at all is found does the store start with defaults
  // and no recovery.
  const Recovery cases[] = {
      {"corrupt, newest snapshot broken, older good",
       true,
       {{"store-1000.json", text_of(themed("old"))},
        {"store-2000.json", text_of(themed("good"))},
        {"store-3000.json", "{\"profiles\":[]}"}},
       {},
       "snapshot:store-2000.json",
       "good",
       "new"},
      {"corrupt, no snapshot", true, {}, {}, "default", "system", "new"},
      {"missing, snapshots",
       false,
       {{"store-5.json", text_of(themed("snap"))}},
       {},
       "snapshot:store-5.json",
       "snap",
       std::nullopt},
      {"missing, snapshots, older quarantine",
       false,
       {{"store-5.json", text_of(themed("snap"))}},
       {"store.json.corrupt-3", "store.json.corrupt-5"},
       "snapshot:store-5.json",
       "snap",
       "store.json.corrupt-5"},
      {"missing, only a quarantine", false, {}, {"store.json.corrupt-5"}, "default", "system", "store.json.corrupt-5"},
      {"missing, nothing", false, {}, {}, "", "system", std::nullopt},
  };
  for (const Recovery& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const auto store_path = tmp.path() / "store.json";
    if (c.store_present) put(store_path, broken);
    if (!c.snapshots.empty()) {
      ASSERT_TRUE(fs::ensure_private_dir(tmp.path() / "snapshots"));
    }
    for (const auto& [name, text] : c.snapshots) put(tmp.path() / "snapshots" / name, text);
    for (const auto& name : c.quarantined_before) put(tmp.path() / name, "old secrets");

    auto store = open_store(tmp.path());
    ASSERT_TRUE(store) << en(store.error());
    EXPECT_EQ(store->schema.ui.theme, c.expect_theme);
    // This is the fresh start: no file is written, so the checks of the written-back document
    // below do not apply.
    if (c.expect_source.empty()) {
      EXPECT_FALSE(store->recovery);
      EXPECT_FALSE(stdfs::exists(store_path));
      continue;
    }
    ASSERT_TRUE(store->recovery);
    EXPECT_EQ(store->recovery->source, c.expect_source);
    EXPECT_EQ(store->recovery->message().in(Language::English),
              c.expect_source == "default"
                  ? "Primary file unavailable and no snapshot could be used; started with defaults"
                  : "Primary file unavailable; restored from a snapshot");
    if (c.expect_quarantined == "new") {
      ASSERT_TRUE(store->recovery->quarantined);
      EXPECT_TRUE(std::regex_match(*store->recovery->quarantined, std::regex("store\\.json\\.corrupt-[0-9]{19}")));
      // The unreadable file is moved by a rename, so its bytes survive unchanged under the new
      // name.
      EXPECT_EQ(slurp(tmp.path() / *store->recovery->quarantined), broken);
      EXPECT_EQ(mode_of(tmp.path() / *store->recovery->quarantined), 0600u);
    } else {
      // Nothing was moved aside this time: the name is that of a copy already there, or none.
      EXPECT_EQ(store->recovery->quarantined, c.expect_quarantined);
    }
    // The chosen document is written back, without a snapshot of that write.
    EXPECT_EQ(slurp(store_path), text_of(store->schema));
    EXPECT_EQ(mode_of(store_path), 0600u);
    EXPECT_EQ(list_snapshots(store_path).value().size(), c.snapshots.size());
  }
}

TEST(StoreFile, RecoveryPassesOverSnapshotNamedEntriesThatAreNotFiles) {
  TempDir tmp;
  put(tmp.path() / "store.json", "{");
  const auto snap_dir = tmp.path() / "snapshots";
  ASSERT_TRUE(fs::ensure_private_dir(snap_dir));
  put(snap_dir / "store-1.json", text_of(themed("good")));
  put(tmp.path() / "elsewhere.json", text_of(themed("outside")));
  ASSERT_EQ(::mkdir((snap_dir / "store-3.json").c_str(), 0700), 0);
  // The link sorts as newer than store-1.json and leads to a readable document; were it followed,
  // recovery would load "outside" instead of "good".
  ASSERT_EQ(::symlink((tmp.path() / "elsewhere.json").c_str(), (snap_dir / "store-2.json").c_str()), 0);
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store) << en(store.error());
  EXPECT_EQ(store->recovery->source, "snapshot:store-1.json");
  EXPECT_EQ(store->schema, themed("good"));
}

// A file or a link in the place of the snapshot directory, found when the store opens or at a save
// later, is moved aside and kept; the store opens (with its document, or recovered to the
// defaults), saves make the directory, and listing finds no snapshots meanwhile.
TEST(StoreFile, AFileOrLinkWhereTheSnapshotDirectoryBelongsIsMovedAside) {
  struct Case {
    const char* what;
    bool link;  // a link to a real directory of snapshots; else a regular file
    bool store_readable;
    bool at_open;  // else it appears after the opening, before a save
  };
  // The table varies three things: what stands in the way, whether recovery has to look for
  // snapshots, and whether the opening or a later save meets the entry first.
  const Case cases[] = {{"regular file, readable store", false, true, true},
                        {"regular file, unreadable store", false, false, true},
                        {"link to a directory, readable store", true, true, true},
                        {"link to a directory, unreadable store", true, false, true},
                        {"regular file after the opening", false, true, false},
                        {"link after the opening", true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const auto stray = tmp.path() / "snapshots";
    // A failed ASSERT in here returns from the lambda only; the test itself would go on.
    auto plant = [&] {
      if (c.link) {
        ASSERT_TRUE(fs::ensure_private_dir(tmp.path() / "elsewhere"));
        // A readable snapshot behind the link: if the opening followed it, the unreadable store
        // would be recovered to "outside" rather than to the defaults.
        put(tmp.path() / "elsewhere" / "store-1.json", text_of(themed("outside")));
        ASSERT_EQ(::symlink((tmp.path() / "elsewhere").c_str(), stray.c_str()), 0);
      } else {
        put(stray, "not a directory");
      }
    };
    put(tmp.path() / "store.json", c.store_readable ? text_of(themed("current")) : "{");
    if (c.at_open) plant();
    auto store = open_store(tmp.path());
    ASSERT_TRUE(store) << en(store.error());
    EXPECT_EQ(store->schema, c.store_readable ? themed("current") : default_store_schema());
    // An entry that was moved aside successfully is not also listed as skipped; a failed move
    // would be.
    EXPECT_TRUE(store->skipped_snapshots.empty());
    if (!c.at_open) {
      EXPECT_FALSE(store->moved_snapshot_entry);
      plant();
      // Listing only reads: it answers with no snapshots and leaves the entry in place for the
      // save to move.
      auto listed = list_snapshots(store->path);
      ASSERT_TRUE(listed) << en(listed.error());
      EXPECT_TRUE(listed->empty());
    }

    // After a recovery this is the default document that the opening wrote back, no longer the "{"
    // planted above.
    const std::string before_save = slurp(store->path);
    store->schema = themed("saved");
    ASSERT_TRUE(save_store(*store));
    EXPECT_EQ(slurp(store->path), text_of(themed("saved")));
    auto listed = list_snapshots(store->path);
    ASSERT_TRUE(listed) << en(listed.error());
    // The save moves a late entry aside, makes the directory and links the previous store.json
    // into it, all before writing the new document.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(slurp(listed->front()), before_save);
    EXPECT_EQ(mode_of(stray), 0700u);

    // The entry is kept beside the store under its new name, the link still a link to its target.
    std::vector<std::string> moved;
    for (const auto& name : names_in(tmp.path()))
      if (name.starts_with("snapshots.corrupt-")) moved.push_back(name);
    ASSERT_EQ(moved.size(), 1u);
    if (c.at_open) {
      // The name set by the opening is still there after the save, which replaces it only when it
      // has moved an entry itself.
      EXPECT_EQ(store->moved_snapshot_entry, moved[0]);
    }
    const auto kept = tmp.path() / moved[0];
    if (c.link) {
      // A rename acts on the link and not on what it leads to, so the target directory keeps its
      // name and contents.
      EXPECT_EQ(std::filesystem::read_symlink(kept), tmp.path() / "elsewhere");
      EXPECT_EQ(slurp(tmp.path() / "elsewhere" / "store-1.json"), text_of(themed("outside")));
    } else {
      EXPECT_EQ(slurp(kept), "not a directory");
    }
  }
}

TEST(StoreFile, RecoveryMessageInBothLanguages) {
  TempDir tmp;
  put(tmp.path() / "store.json", "not json");
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->recovery->message().in(Language::Chinese), "主文件不可用，无可用快照，已从默认配置启动");
  // Built by hand, without an opening: the message depends on the source alone, and any source
  // other than "default" gives the text about a snapshot.
  const StoreRecovery from_snapshot{"snapshot:store-1.json", std::nullopt};
  EXPECT_EQ(from_snapshot.message().in(Language::Chinese), "主文件不可用，已从快照恢复");
  EXPECT_EQ(from_snapshot.message().in(Language::English), "Primary file unavailable; restored from a snapshot");
}

TEST(StoreFile, KeepsOnlyTheFiveNewestQuarantinedCopies) {
  TempDir tmp;
  // Besides the copy made by this opening, four others may stay. Of these six the two smallest
  // names, 1 and 2, are removed, which leaves 3 to 6.
  for (int i = 1; i <= 6; ++i) put(tmp.path() / ("store.json.corrupt-" + std::to_string(i)), "secret");
  // The directory has a quarantine name and sorts before all the others, so it would be the first
  // to go if only names were checked.
  ASSERT_EQ(::mkdir((tmp.path() / "store.json.corrupt-0").c_str(), 0700), 0);
  put(tmp.path() / "store.json", "{");
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store) << en(store.error());
  const std::string made = *store->recovery->quarantined;
  // The copy just made is kept whatever its name sorts like, with the four greatest others; the
  // directory is no quarantined copy and stays.
  std::vector<std::string> expected{made,
                                    "store.json",
                                    "store.json.corrupt-0",
                                    "store.json.corrupt-3",
                                    "store.json.corrupt-4",
                                    "store.json.corrupt-5",
                                    "store.json.corrupt-6"};
  // The new name continues with a 19-digit number starting with "1", so it belongs between
  // corrupt-0 and corrupt-3; sorting puts it where the directory listing has it.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(tmp.path()), expected);
}

TEST(StoreFile, NewerSchemaIsRefusedAndNothingIsTouched) {
  const std::string newer = R"({"schema_version":3,"profiles":[],"overrides":[]})";
  {
    TempDir tmp;
    put(tmp.path() / "store.json", newer);
    auto store = open_store(tmp.path());
    ASSERT_FALSE(store);
    EXPECT_EQ(en(store.error()), "store schema 3 is newer than supported 2");
    // The refusal comes before any move or write: no quarantined copy and no snapshot directory
    // appear.
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"store.json"});
    EXPECT_EQ(slurp(tmp.path() / "store.json"), newer);
  }
  {
    // The same for the snapshot that recovery is about to use.
    TempDir tmp;
    // An unreadable store sends the opening to the snapshots, newest first, so it meets the newer
    // schema in store-2.json before the usable store-1.json.
    put(tmp.path() / "store.json", "{");
    ASSERT_TRUE(fs::ensure_private_dir(tmp.path() / "snapshots"));
    put(tmp.path() / "snapshots" / "store-1.json", text_of(themed("older")));
    put(tmp.path() / "snapshots" / "store-2.json", newer);
    auto store = open_store(tmp.path());
    ASSERT_FALSE(store);
    // An unreadable snapshot would be passed over, but one with a newer schema ends the opening
    // instead of falling back to older data.
    EXPECT_EQ(store.error().kind(), CoreError::Kind::SchemaTooNew);
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"snapshots", "store.json"}));
    // The store file is moved aside only after the search through the snapshots, so this early end
    // leaves even the broken file in place.
    EXPECT_EQ(slurp(tmp.path() / "store.json"), "{");
  }
}

TEST(StoreFile, RefusesStoreFileThatIsALinkOrDirectory) {
  TempDir tmp;
  const auto elsewhere = tmp.path() / "elsewhere.json";
  const auto data = tmp.path() / "data";
  put(elsewhere, text_of(themed("linked")));
  ASSERT_TRUE(fs::ensure_private_dir(data));
  // The target is a readable document, so an opening that followed the link would succeed with the
  // theme "linked".
  ASSERT_EQ(::symlink(elsewhere.c_str(), (data / "store.json").c_str()), 0);
  auto linked = open_store(data);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), CoreError::Kind::Io);
  // The error is of another kind than NotFound, so the opening ends here; a missing file would
  // have led on to recovery or the defaults.
  EXPECT_EQ(linked.error().io()->os_error, ELOOP);
  EXPECT_TRUE(stdfs::is_symlink(data / "store.json"));
  EXPECT_EQ(slurp(elsewhere), text_of(themed("linked")));
  // The link was not quarantined as an unreadable store would be, and no new store.json took its
  // place.
  EXPECT_EQ(names_in(data), std::vector<std::string>{"store.json"});

  ::unlink((data / "store.json").c_str());
  // A directory under the store's name is refused in the same way, as an input/output error and
  // not as a broken document to recover from.
  ASSERT_EQ(::mkdir((data / "store.json").c_str(), 0700), 0);
  auto dir = open_store(data);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), CoreError::Kind::Io);
}

}  // namespace
}  // namespace velmoran::core
