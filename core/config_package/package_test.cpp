// test-label: backup
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/config_package/package.h"
#include "core/config_package/package_io.h"
#include "core/config_package/test_support.h"
#include "core/fs/test_support.h"

namespace velmoran::core::package {
namespace {

using namespace testing;
using fs::testing::TempDir;
using std::chrono::seconds;
using std::chrono::system_clock;

// A fixed moment instead of the clock, so that created_at in the expected text is known.
const system_clock::time_point kExportTime{seconds(1700000100)};

// The fixture store with short profile contents, so that the expected file stays readable.
StoreSchema short_fixture() {
  StoreSchema s = fixture_store();
  for (Profile& p : s.profiles) p.content = "proxies: []\n";
  return s;
}

// The expected export of short_fixture(), compared byte for byte, so member order, indentation and
// the absence of a final line feed all count. Stripping shows in three ways: last_update and the
// overrides' last_error are left out, the rule set's last_error is written as null, and its
// updated_at is 0. The profiles' "last_updated" is a different member from last_update and stays.
constexpr std::string_view kFixtureText = R"({
  "package_version": 2,
  "created_at": 1700000100,
  "schema_version": 2,
  "payload": {
    "profiles": [
      {
        "id": "p1",
        "name": "Work \"main\"",
        "kind": "remote",
        "url": "https://sub.example/x?token=a/b",
        "content": "proxies: []\n",
        "update_interval_min": 360,
        "override_ids": [
          "o1"
        ],
        "last_updated": 1700000000,
        "traffic": {
          "upload": 1,
          "download": 2,
          "total": 3,
          "expire": 4
        }
      },
      {
        "id": "p2",
        "name": "家庭",
        "kind": "local",
        "content": "proxies: []\n",
        "update_interval_min": 0,
        "override_ids": [],
        "last_updated": null
      }
    ],
    "overrides": [
      {
        "id": "o1",
        "name": "Merge",
        "kind": "merge",
        "enabled": true,
        "content": "mode: rule\n"
      },
      {
        "id": "o2",
        "name": "Script",
        "kind": "script",
        "enabled": false,
        "content": "function main(c) { return c; }"
      }
    ],
    "active_profile": "p1",
    "process_rules": [
      {
        "id": "pr1",
        "process": "curl",
        "target": "DIRECT"
      }
    ],
    "rule_sets": [
      {
        "id": "r1",
        "name": "Ads, extra",
        "url": "https://rules.example/r1.yaml",
        "behavior": "domain",
        "target": "REJECT",
        "enabled": true,
        "interval_secs": 86400,
        "payload": [
          "example.com",
          "ads.example.net"
        ],
        "updated_at": 0,
        "last_error": null
      }
    ]
  }
})";

TEST(PackageText, ExportOfTheFixtureStoreByteForByte) {
  const StoreSchema store = short_fixture();
  auto text = export_package_text(store, kExportTime, kUrlOk);
  // The assertion must end the test on failure, because *text is read next; text.error() is
  // evaluated only in that case.
  ASSERT_TRUE(text) << package_error_code(text.error());
  EXPECT_EQ(*text, kFixtureText);
  // The store copy itself keeps its run-time state.
  EXPECT_TRUE(store.profiles[0].last_update);
  EXPECT_EQ(store.rule_sets[0].updated_at, 1700000002u);
}

TEST(PackageText, ReadWriteReadGivesTheSameBytesAndTheStrippedStorePayload) {
  const StoreSchema store = fixture_store();
  auto text = export_package_text(store, kExportTime, kUrlOk);
  ASSERT_TRUE(text);
  auto read = decode_package(*text);
  ASSERT_TRUE(read);
  // payload_from_store() does not strip, so the expected payload must be stripped before it can
  // equal the decoded one.
  ConfigPayload expected = payload_from_store(store);
  strip_package_runtime_state(expected);
  EXPECT_EQ(read->payload, expected);
  EXPECT_EQ(read->created_at, 1700000100u);
  auto again = write_package_text(*read);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
}

TEST(PackageText, StrippingClearsOnlyRunTimeState) {
  ConfigPayload p = payload_from_store(fixture_store());
  ConfigPayload stripped = p;
  strip_package_runtime_state(stripped);
  EXPECT_FALSE(stripped.profiles[0].last_update);
  EXPECT_FALSE(stripped.overrides[0].last_error);
  EXPECT_FALSE(stripped.rule_sets[0].last_error);
  EXPECT_EQ(stripped.rule_sets[0].updated_at, 0u);
  // Everything else stays: put the cleared members back and the payloads are equal.
  stripped.profiles[0].last_update = p.profiles[0].last_update;
  stripped.overrides[0].last_error = p.overrides[0].last_error;
  stripped.rule_sets[0].last_error = p.rule_sets[0].last_error;
  stripped.rule_sets[0].updated_at = p.rule_sets[0].updated_at;
  // Only the first record of each list was restored, so this equality also needs the fixture's
  // other records to hold no run-time state. A further member changed by the stripping would make
  // it fail.
  EXPECT_EQ(stripped, p);
}

// A package text around a payload and top-level members given as JSON fragments.
std::string package_text(std::string_view top, std::string_view payload_members) {
  // Both fragments are pasted in unchanged, so `top` must end with a comma and `payload_members`
  // must be empty or begin with one. With "package_version": 2 and a comma as `top` and nothing
  // else, the text is {"package_version": 2, "payload": {"profiles": [], "overrides": []}}.
  return "{" + std::string(top) + R"("payload": {"profiles": [], "overrides": [])" + std::string(payload_members) +
         "}}";
}

TEST(PackageRead, FormsVersionsAndTheirKeys) {
  const std::string v2 = R"("package_version": 2, "schema_version": 2, )";
  // This rule and the set below are complete records, so that the version 1 cases fail on the
  // version and not on the form.
  const std::string rule = R"({"id":"pr1","process":"curl","target":"DIRECT"})";
  const std::string set =
      R"({"id":"r1","name":"Ads","url":"https://r.example/a","behavior":"domain","target":"REJECT",)"
      R"("enabled":true,"interval_secs":3600,"payload":["a.example"],"updated_at":0,"last_error":null})";
  struct Case {
    const char* name;
    std::string text;
    std::optional<PackageError> error;
  };
  // Some cases are less plain than their names. 18446744073709551615 is 2^64 - 1, the largest
  // created_at that fits. 4294967298 is 2^32 + 2 and would pass as version 2 if it were cut to 32
  // bits. created_at may be absent but not null, since the default stands in only for a missing
  // member. The array form gives the members by position, in the order of the record: package
  // version 2, created_at 0, schema version 2, then the payload's five members.
  const Case cases[] = {
      {"minimal", package_text(v2, ""), std::nullopt},
      {"white space around", " \n\t" + package_text(v2, "") + "\r\n ", std::nullopt},
      {"created_at given", package_text(R"("created_at": 18446744073709551615, )" + v2, ""), std::nullopt},
      {"created_at null", package_text(R"("created_at": null, )" + v2, ""), PackageError::Format},
      {"created_at negative", package_text(R"("created_at": -1, )" + v2, ""), PackageError::Format},
      {"created_at fraction", package_text(R"("created_at": 1.5, )" + v2, ""), PackageError::Format},
      {"created_at string", package_text(R"("created_at": "1", )" + v2, ""), PackageError::Format},
      {"unknown members skipped", package_text(R"("later": {"x": [1]}, )" + v2, R"(, "extra": null)"), std::nullopt},
      {"second payload",
       "{" + v2 + R"("payload": {"profiles": [], "overrides": []}, )" +
           R"("payload": {"profiles": [], "overrides": []}})",
       PackageError::Format},
      {"repeated version", package_text(R"("package_version": 2, )" + v2, ""), PackageError::Format},
      {"repeated payload member", package_text(v2, R"(, "overrides": [])"), PackageError::Format},
      {"version missing", package_text(R"("schema_version": 2, )", ""), PackageError::Format},
      {"schema missing", package_text(R"("package_version": 2, )", ""), PackageError::Format},
      {"payload missing", "{" + v2.substr(0, v2.size() - 2) + "}", PackageError::Format},
      {"overrides missing", "{" + v2 + R"("payload": {"profiles": []}})", PackageError::Format},
      {"version beyond 32 bits", package_text(R"("package_version": 4294967298, "schema_version": 2, )", ""),
       PackageError::Format},
      {"payload not an object", "{" + v2 + R"("payload": "x"})", PackageError::Format},
      {"array form", R"([2, 0, 2, [[], [], null, [], []]])", std::nullopt},
      {"top-level string", R"("package")", PackageError::Format},
      {"empty", "", PackageError::Format},
      {"blank", " \n ", PackageError::Format},
      {"trailing value", package_text(v2, "") + " {}", PackageError::Format},
      {"not json", "{package_version: 2}", PackageError::Format},
      {"store would refuse the record", package_text(v2, R"(, "process_rules": [{"id":"pr1","process":"curl"}])"),
       PackageError::Format},
      {"version 1 with profiles only", package_text(R"("package_version": 1, "schema_version": 1, )", ""),
       std::nullopt},
      {"version 1 with a process rule",
       package_text(R"("package_version": 1, "schema_version": 2, )", R"(, "process_rules": [)" + rule + "]"),
       PackageError::Version},
      {"version 1 with a rule set",
       package_text(R"("package_version": 1, "schema_version": 2, )", R"(, "rule_sets": [)" + set + "]"),
       PackageError::Version},
      {"version 2 with both", package_text(v2, R"(, "process_rules": [)" + rule + R"(], "rule_sets": [)" + set + "]"),
       std::nullopt},
      {"version 0", package_text(R"("package_version": 0, "schema_version": 2, )", ""), PackageError::Version},
      {"version 3", package_text(R"("package_version": 3, "schema_version": 2, )", ""), PackageError::Version},
      {"schema 3", package_text(R"("package_version": 2, "schema_version": 3, )", ""), PackageError::Schema},
      {"version checked before schema", package_text(R"("package_version": 3, "schema_version": 3, )", ""),
       PackageError::Version},
  };
  // Only decoding runs here, not validation: the minimal package without profiles passes, although
  // load_package_file() refuses such a file with "pkg.errorEmpty".
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(decode_package(c.text)), c.error ? package_error_code(*c.error) : "passes") << c.name;
  }
}

TEST(PackageRead, AbsentMembersTakeTheirDefaultsAndRunTimeStateIsDiscarded) {
  // created_at, process_rules and rule_sets are left out and must come back as 0 and two empty
  // lists; active_profile is given as null, which reads as no selection.
  auto minimal = decode_package(R"({"package_version": 2, "schema_version": 2,
      "payload": {"profiles": [], "overrides": [], "active_profile": null}})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->created_at, 0u);
  EXPECT_FALSE(minimal->payload.active_profile);
  EXPECT_TRUE(minimal->payload.process_rules.empty());
  EXPECT_TRUE(minimal->payload.rule_sets.empty());

  // This text carries all four kinds of run-time state, which an export would have removed, to
  // show that decoding clears them itself. The cached rule set entries must survive.
  auto stale = decode_package(R"({"package_version": 2, "schema_version": 2, "payload": {
      "profiles": [{"id": "p1", "name": "A", "kind": "local", "content": "proxies: []",
                    "last_update": {"ok": false, "detail": "x", "at": 5}}],
      "overrides": [{"id": "o1", "name": "O", "kind": "script", "enabled": true, "content": "", "last_error": "e"}],
      "active_profile": "p1",
      "rule_sets": [{"id": "r1", "name": "Ads", "url": "https://r.example/a", "behavior": "domain",
                     "target": "REJECT", "enabled": true, "interval_secs": 3600, "payload": ["a.example"],
                     "updated_at": 99, "last_error": "timeout"}]}})");
  ASSERT_TRUE(stale);
  const ConfigPayload& p = stale->payload;
  EXPECT_FALSE(p.profiles.at(0).last_update);
  EXPECT_FALSE(p.overrides.at(0).last_error);
  EXPECT_EQ(p.rule_sets.at(0).updated_at, 0u);
  EXPECT_FALSE(p.rule_sets.at(0).last_error);
  EXPECT_EQ(p.rule_sets.at(0).payload, std::vector<std::string>{"a.example"});
  EXPECT_EQ(p.active_profile, "p1");
}

TEST(PackageWrite, SizeLimitIsInclusiveAndTextsThatCannotBeReadBackAreRefused) {
  ConfigPackage package;
  package.payload = payload_from_store(short_fixture());
  strip_package_runtime_state(package.payload);
  // The length before padding; the short contents keep it far below the limit, so the unsigned
  // subtraction that follows cannot wrap.
  const std::size_t base = write_package_text(package)->size();
  // Each byte added to a plain content string adds one byte to the text.
  package.payload.profiles[1].content += std::string(kMaxPackageBytes - base, 'x');
  auto at_limit = write_package_text(package);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kMaxPackageBytes);
  package.payload.profiles[1].content += 'x';
  EXPECT_EQ(write_package_text(package).error(), PackageError::Size);

  ConfigPackage broken;
  // 0xFF occurs nowhere in valid UTF-8, and the space after it ends the hex escape. The writer
  // copies the byte, and the check on the finished text finds it.
  broken.payload.profiles = {profile("p1", "bad \xff name")};
  EXPECT_EQ(write_package_text(broken).error(), PackageError::Format);
}

TEST(PackageExport, RefusesWhatAnImportWouldRefuse) {
  // A store without profiles whose selection names a missing "p1": the answer must be Empty, not
  // Selection.
  StoreSchema empty;
  empty.active_profile = "p1";
  EXPECT_EQ(export_package_text(empty, kExportTime, kUrlOk).error(), PackageError::Empty);

  StoreSchema never_downloaded = fixture_store();
  // Without its cached entries the rule set is refused, and the key is Policies.
  never_downloaded.rule_sets[0].payload.clear();
  EXPECT_EQ(export_package_text(never_downloaded, kExportTime, kUrlOk).error(), PackageError::Policies);
}

TEST(PackageExport, CreatedAtIsWholeSecondsAndZeroBeforeTheEpoch) {
  // 1700000100999 ms is 1700000100.999 s; the cast cuts the fraction instead of rounding up to
  // 1700000101.
  EXPECT_EQ(package_created_at(system_clock::time_point{std::chrono::milliseconds(1700000100999)}), 1700000100u);
  EXPECT_EQ(package_created_at(system_clock::time_point{seconds(-5)}), 0u);
  auto text = export_package_text(short_fixture(), system_clock::time_point{seconds(-5)}, kUrlOk);
  ASSERT_TRUE(text);
  EXPECT_EQ(decode_package(*text)->created_at, 0u);
}

TEST(PackageFile, ReadsUpToTheLimitAndRefusesWhatIsNoRegularFile) {
  TempDir dir;
  const auto at_limit = dir.path() / "at-limit.json";
  // Blanks are enough, since read_package_file() does not look at the contents. The buffer holds
  // one byte more than the file, so a last read that returns 0 ends the loop.
  fs::testing::put(at_limit, std::string(kMaxPackageBytes, ' '));
  auto read = read_package_file(at_limit);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), kMaxPackageBytes);

  const auto over = dir.path() / "over.json";
  // Refused by the size that fstat reports, before a byte is read; the pipe tests below cover
  // growth after that check.
  fs::testing::put(over, std::string(kMaxPackageBytes + 1, ' '));
  EXPECT_EQ(read_package_file(over).error(), "pkg.errorSize");

  const auto pipe = dir.path() / "pipe.json";
  // Nothing opens the writing end, so a blocking open would hang the test. With O_NONBLOCK it
  // returns, and the check for a regular file refuses the pipe.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(read_package_file(pipe).error(), kErrorRead);  // answered at once, no writer needed
  // A directory can be opened for reading, so its file type is what refuses it; the missing file
  // already fails at the open.
  EXPECT_EQ(read_package_file(dir.path()).error(), kErrorRead);
  EXPECT_EQ(read_package_file(dir.path() / "missing.json").error(), kErrorRead);
}

// Bytes that keep coming after the size was taken: a pipe fed by a thread, read with a small hint.
[[nodiscard]] std::expected<std::string, std::string_view> read_from_pipe(std::size_t bytes, std::uint64_t hint) {
  // fds[0] is the reading end, fds[1] the writing end. The thread closes the latter, which is how
  // the reader sees the end of the input.
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected("pipe failed");
  // A second thread is needed because a pipe buffers far less than 8 MiB by default: written from
  // this thread, the data would block before the read began.
  std::thread writer([fd = fds[1], bytes] {
    // A write after the reader gave up fails with EPIPE instead of ending the test program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const std::string block(65536, '{');
    for (std::size_t left = bytes; left > 0;) {
      // A pipe may take only part of a block, so the count that write() returns decides what is
      // left.
      const ssize_t n = ::write(fd, block.data(), std::min(left, block.size()));
      if (n <= 0) break;  // the reader stopped and closed its end
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  auto read = read_package_bytes(fds[0], hint);
  ::close(fds[0]);
  // Joined after the reading end is closed: a writer still waiting on a full pipe then gets its
  // error and ends. Joined earlier, it would wait forever whenever the reader had stopped before
  // the end.
  writer.join();
  return read;
}

TEST(PackageFile, AFileThatGrewPastTheLimitWhileReadIsRefused) {
  // The buffer starts at 11 bytes and grows to 8388609. All 8388608 bytes fit with one to spare,
  // so the loop stops at the end of the input and not at a full buffer.
  auto at_limit = read_from_pipe(kMaxPackageBytes, 10);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kMaxPackageBytes);
  EXPECT_EQ(read_from_pipe(kMaxPackageBytes + 1, 10).error(), "pkg.errorSize");
  // With this hint the buffer has its largest size from the start and never grows; the reader
  // stops after 8388609 bytes, and the writer's remaining ones meet the closed pipe.
  EXPECT_EQ(read_from_pipe(kMaxPackageBytes * 2, kMaxPackageBytes).error(), "pkg.errorSize");
}

TEST(PackageFile, LoadAnswersTheKeyOfTheFirstFailingStep) {
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    fs::testing::put(dir.path() / name, text);
    return dir.path() / name;
  };
  const std::string good = *export_package_text(fixture_store(), kExportTime, kUrlOk);
  auto loaded = load_package_file(write("good.json", good), kUrlOk);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, decode_package(good)->payload);

  // An empty regular file is read without error; the failure comes from the decoding.
  EXPECT_EQ(load_package_file(write("empty.json", ""), kUrlOk).error(), "pkg.errorFormat");
  EXPECT_EQ(
      load_package_file(write("v3.json", package_text(R"("package_version": 3, "schema_version": 2, )", "")), kUrlOk)
          .error(),
      "pkg.errorVersion");
  // Well formed and of a known version, so it gets past decoding and fails only in validation.
  EXPECT_EQ(load_package_file(write("nothing.json", package_text(R"("package_version": 2, "schema_version": 2, )", "")),
                              kUrlOk)
                .error(),
            "pkg.errorEmpty");
  EXPECT_EQ(load_package_file(dir.path(), kUrlOk).error(), "pkg.errorRead");
}

}  // namespace
}  // namespace velmoran::core::package
