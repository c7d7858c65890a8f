// test-label: notices
#include "core/notices/notice_store.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/notices/publish.h"

namespace velmoran::core::notices {
namespace {

using namespace std::chrono_literals;

// Expected times in the tests are written as an offset from this value.
constexpr std::uint64_t kStart = 1'700'000'000'000;

// A notice center on a clock that moves only when the test moves it.
class Center {
 public:
  std::uint64_t now = kStart;
  std::chrono::nanoseconds uptime = 1h;
  // The lambdas read the members at each call, so changing `now` or `uptime` takes effect with the
  // next store call. They hold `this`, so a Center has to stay where it was built.
  Notifications s{NoticeClock{[this] { return now; }, [this] { return uptime; }}};

  // Calls the store without taking `mu`, which is enough here because a Center is used by one
  // thread only.
  std::string push(Notice n) { return notice_store_push(s, std::move(n)); }
  // Index 0 is the newest notice. The reference points into the deque, so a later push can
  // invalidate it.
  const Notice& at(std::size_t i) const { return s.notices.at(i); }
  std::size_t undismissed() const {
    std::size_t k = 0;
    for (const Notice& n : s.notices) k += n.dismissed ? 0 : 1;
    return k;
  }
};

// Builds a notice in one expression: each setter returns the object itself, and the conversion at
// the end hands out a copy, so one line of a case table can describe a whole notice.
struct N {
  Notice n;
  explicit N(NoticeKind kind) { n.kind = kind; }
  N& id(std::string v) {
    n.id = std::move(v);
    return *this;
  }
  N& title(std::string v) {
    n.title = std::move(v);
    return *this;
  }
  N& code(std::string v) {
    n.code = std::move(v);
    return *this;
  }
  N& source(std::string v) {
    n.source = std::move(v);
    return *this;
  }
  N& op(std::string v) {
    n.operation_id = std::move(v);
    return *this;
  }
  N& dedupe(std::string v) {
    n.dedupe_key = std::move(v);
    return *this;
  }
  N& details(std::string v) {
    n.details = std::move(v);
    return *this;
  }
  N& duration(std::uint64_t v) {
    n.duration = v;
    return *this;
  }
  N& progress(double v) {
    n.progress = v;
    return *this;
  }
  operator Notice() const { return n; }  // NOLINT(google-explicit-constructor)
};

using K = NoticeKind;

// ---- merging --------------------------------------------------------------------------------

TEST(NoticeStore, MergesByIdOperationAndDedupeKey) {
  // Each case pushes one notice, may dismiss it, pushes a second one a second later and describes
  // the front of the list afterwards. A size of 1 means that the two merged, 2 that they stayed
  // apart.
  struct Case {
    const char* what;
    Notice first;
    bool dismiss_first;
    Notice second;
    std::size_t size;
    std::uint32_t count;
    bool dismissed;
    bool resolved;
    std::string details;
    bool keeps_stamp;  // the toast keeps its place and timer
  };
  // In the case with operations "a" and "b" the dedupe key matches and the title is equal, so the
  // count reaches 2. The operations differ, though, so the dismissal is not carried over and the
  // toast gets a new stamp.
  const std::vector<Case> cases = {
      {"same dedupe key, same content: a repeat", N(K::Warning).dedupe("k").title("t"), false,
       N(K::Warning).dedupe("k").title("t"), 1, 2, false, false, "", true},
      {"repeat of a dismissed notice of the same operation stays dismissed", N(K::Warning).dedupe("k").title("t"), true,
       N(K::Warning).dedupe("k").title("t"), 1, 2, true, false, "", true},
      {"repeat under another operation shows again", N(K::Warning).dedupe("k").op("a").title("t"), true,
       N(K::Warning).dedupe("k").op("b").title("t"), 1, 2, false, false, "", false},
      {"same dedupe key, other title: replaced, count restarts", N(K::Info).dedupe("k").title("t1"), false,
       N(K::Info).dedupe("k").title("t2"), 1, 1, false, false, "", false},
      {"same id", N(K::Info).id("n-1").title("a"), false, N(K::Info).id("n-1").title("a"), 1, 2, false, false, "",
       true},
      {"same operation, other dedupe key", N(K::Info).op("o").dedupe("x").title("a"), false,
       N(K::Info).op("o").dedupe("y").title("a"), 1, 2, false, false, "", true},
      {"nothing to match on: two notices", N(K::Info).title("a"), false, N(K::Info).title("a"), 2, 1, false, false, "",
       false},
      {"dismissed progress, then an error: shown again", N(K::Progress).op("o").title("p"), true,
       N(K::Error).op("o").title("failed"), 1, 1, false, false, "", false},
      {"dismissed progress, then a success: stays dismissed", N(K::Progress).op("o").title("p"), true,
       N(K::Success).op("o").title("done"), 1, 1, true, false, "", false},
      {"dismissed progress, then other progress: stays dismissed, keeps stamp", N(K::Progress).op("o").title("p1"),
       true, N(K::Progress).op("o").title("p2"), 1, 1, true, false, "", true},
      {"progress repeats do not count", N(K::Progress).op("o").title("p"), false, N(K::Progress).op("o").title("p"), 1,
       1, false, false, "", true},
      {"dismissed info, then changed info: shown again", N(K::Info).op("o").title("a"), true,
       N(K::Info).op("o").title("b"), 1, 1, false, false, "", false},
      {"success resolves an open error and inherits its details", N(K::Error).dedupe("k").details("boom"), false,
       N(K::Success).dedupe("k"), 1, 1, false, true, "boom", false},
      {"success with details of its own keeps them", N(K::Warning).op("o").details("boom"), false,
       N(K::Success).op("o").details("fine"), 1, 1, false, true, "fine", false},
      {"success after a progress notice resolves nothing", N(K::Progress).op("o").details("p"), false,
       N(K::Success).op("o"), 1, 1, false, false, "", false},
  };
  for (const Case& c : cases) {
    Center center;
    const std::string first_id = center.push(c.first);
    // Set directly instead of through dismiss_notice, which would move the revision and spoil the
    // expected value of 2 below.
    if (c.dismiss_first) center.s.notices.front().dismissed = true;
    // A copy, because the second push may erase the notice that a reference would point to.
    const Notice before = center.at(0);
    // The step separates created_at, which a merge keeps, from updated_at, which it renews.
    center.now += 1000;
    const std::string second_id = center.push(c.second);
    ASSERT_EQ(center.s.notices.size(), c.size) << c.what;
    const Notice& n = center.at(0);
    EXPECT_EQ(n.kind, c.second.kind) << c.what;
    EXPECT_EQ(n.count, c.count) << c.what;
    EXPECT_EQ(n.dismissed, c.dismissed) << c.what;
    EXPECT_EQ(n.resolved_at.has_value(), c.resolved) << c.what;
    if (c.resolved) {
      EXPECT_EQ(n.resolved_at, kStart + 1000) << c.what;
    }
    EXPECT_EQ(n.details, c.details) << c.what;
    EXPECT_EQ(n.updated_at, kStart + 1000) << c.what;
    // Each stored push moves the revision by one, whether it merged or not.
    EXPECT_EQ(center.s.revision, 2u) << c.what;
    if (c.size == 1) {
      EXPECT_EQ(second_id, first_id) << c.what;
      EXPECT_EQ(n.id, first_id) << c.what;
      EXPECT_EQ(n.created_at, kStart) << c.what;
      // The first push stamps 1 and the second 2, so a stamp of 1 on the merged notice shows that
      // it kept its place as a toast.
      EXPECT_EQ(n.revision_stamp, c.keeps_stamp ? before.revision_stamp : 2u) << c.what;
    } else {
      EXPECT_NE(second_id, first_id) << c.what;
    }
  }
}

TEST(NoticeStore, RepeatKeepsToastTimerAndReadMark) {
  Center c;
  c.push(N(K::Info).op("o").title("t"));
  // Values that a push would not produce by itself, so finding them afterwards proves that they
  // were carried over and not set anew.
  c.s.notices.front().remaining = 1200;
  c.s.notices.front().read_at = 5;
  c.s.notices.front().paused = true;
  c.push(N(K::Info).op("o").title("t"));
  EXPECT_EQ(c.at(0).remaining, 1200u);
  EXPECT_EQ(c.at(0).read_at, 5u);
  EXPECT_TRUE(c.at(0).paused);
  // A changed notice restarts its timer and is unread, but a held toast stays held.
  c.push(N(K::Info).op("o").title("changed"));
  // 5000 ms is the default for info; the 1200 ms left on the earlier toast are gone because the
  // title changed.
  EXPECT_EQ(c.at(0).remaining, 5000u);
  EXPECT_EQ(c.at(0).read_at, std::nullopt);
  EXPECT_TRUE(c.at(0).paused);
}

TEST(NoticeStore, IdsAreRandomUuids) {
  Center c;
  const std::string a = c.push(N(K::Info).title("a"));
  const std::string b = c.push(N(K::Info).title("b"));
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    // The textual form of a UUID has 32 hexadecimal digits and 4 hyphens, in groups of 8, 4, 4, 4
    // and 12.
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23)
        EXPECT_EQ(id[i], '-') << id;
      else
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(id[i])) || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
    // Character 14 holds the version and character 19 the variant, whose two fixed top bits allow
    // only 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

// ---- fields the store owns ------------------------------------------------------------------

TEST(NoticeStore, FillsDurationsProgressAndCuts) {
  // `duration` is compared with the stored duration and also with the remaining time, since a new
  // toast starts with its full time.
  struct Case {
    const char* what;
    Notice in;
    std::optional<std::uint64_t> duration;
    std::optional<double> progress;
  };
  const std::vector<Case> cases = {
      {"success default", N(K::Success), 3000, std::nullopt},
      {"info default", N(K::Info), 5000, std::nullopt},
      {"warning default", N(K::Warning), 8000, std::nullopt},
      {"error stays", N(K::Error), std::nullopt, std::nullopt},
      {"progress stays", N(K::Progress), std::nullopt, std::nullopt},
      {"explicit 0 means stay", N(K::Info).duration(0), std::nullopt, std::nullopt},
      {"explicit time", N(K::Error).duration(1234), 1234, std::nullopt},
      {"progress above 100", N(K::Progress).progress(250), std::nullopt, 100.0},
      {"progress below 0", N(K::Progress).progress(-5), std::nullopt, 0.0},
      {"progress in range", N(K::Progress).progress(42.5), std::nullopt, 42.5},
      {"progress NaN", N(K::Progress).progress(std::nan("")), std::nullopt, std::nullopt},
      {"progress infinite", N(K::Progress).progress(std::numeric_limits<double>::infinity()), std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    Center center;
    Notice in = c.in;
    // Whatever the publisher said about the store's own fields is overwritten.
    in.count = 9;
    // These fields belong to the store. Were one of them taken over, a publisher could hand in a
    // notice that is already dismissed, read or resolved.
    in.dismissed = true;
    in.read_at = 1;
    in.resolved_at = 2;
    in.created_at = 3;
    center.push(in);
    const Notice& n = center.at(0);
    EXPECT_EQ(n.duration, c.duration) << c.what;
    EXPECT_EQ(n.remaining, c.duration) << c.what;
    EXPECT_EQ(n.progress, c.progress) << c.what;
    EXPECT_EQ(n.count, 1u) << c.what;
    EXPECT_FALSE(n.dismissed) << c.what;
    EXPECT_EQ(n.read_at, std::nullopt) << c.what;
    EXPECT_EQ(n.resolved_at, std::nullopt) << c.what;
    EXPECT_EQ(n.created_at, kStart) << c.what;
    // The revision starts at 0, so the first push stamps 1.
    EXPECT_EQ(n.revision_stamp, 1u) << c.what;
  }
  Center zero;
  zero.push(N(K::Info).duration(0));
  // The explicit 0 is dropped during the push, so the UI receives null and needs only one way to
  // read "stays".
  EXPECT_NE(notice_to_json(zero.at(0)).find(R"("duration":null)"), std::string::npos);
}

TEST(NoticeStore, RedactsTextsAndCutsKeys) {
  Center c;
  std::string long_id;
  // The letter takes two bytes in UTF-8, so 200 of them fill 400 bytes. This tells a limit in
  // characters from one in bytes.
  for (int i = 0; i < 200; ++i) long_id += "é";
  Notice n = N(K::Error)
                 .id(long_id)
                 .op(std::string(200, 'o'))
                 .dedupe(std::string(161, 'd'))
                 .title("Update https://sub.example/x?token=1 failed");
  n.title_key = std::string(170, 'k');
  // The store cuts only the four key fields. The shortening to 8000 checked below comes from
  // redact_message.
  n.description = std::string(9000, 'x');
  n.details = "password=hunter2";
  n.code = std::string(300, 'c');  // neither redacted nor cut
  c.push(n);
  const Notice& s = c.at(0);
  // 160 characters of two bytes each make 320 bytes; a cut by bytes would have kept only 80
  // letters.
  EXPECT_EQ(s.id, long_id.substr(0, 320));
  EXPECT_EQ(s.operation_id, std::string(160, 'o'));
  EXPECT_EQ(s.dedupe_key, std::string(160, 'd'));
  EXPECT_EQ(s.title_key, std::string(160, 'k'));
  EXPECT_EQ(s.title, "Update https://sub.example/[redacted] failed");
  EXPECT_EQ(s.description, std::string(8000, 'x'));
  EXPECT_EQ(s.details, "password=[redacted]");
  EXPECT_EQ(s.code, std::string(300, 'c'));
  // The cut id still finds the notice again.
  EXPECT_EQ(c.push(N(K::Error).id(long_id)), s.id);
  // Merged, not added: the second push cuts its id in the same way before it looks for a match.
  EXPECT_EQ(c.s.notices.size(), 1u);
}

// ---- status-menu codes and resolving --------------------------------------------------------

TEST(NoticeStore, StatusMenuCodes) {
  {  // a success resolves the operation's open problems and is not stored
    Center c;
    const std::string err = c.push(N(K::Error).source("tray-proxy").op("tray-proxy").title("failed"));
    // Another operation but the same source. The success below uses the key "tray-proxy", which
    // resolve_notices compares with the source as well, so this warning is resolved too.
    c.push(N(K::Warning).source("tray-proxy").op("other").title("w"));
    c.now += 10;
    EXPECT_EQ(c.push(N(K::Success).code("tray.proxy").op("tray-proxy")), err);
    EXPECT_EQ(c.s.notices.size(), 2u);
    // Two pushes and one resolving step. Resolving two notices in one call moves the revision
    // once, and the success itself is not stored.
    EXPECT_EQ(c.s.revision, 3u);
    for (const Notice& n : c.s.notices) {  // matched by operation id and by source
      EXPECT_EQ(n.resolved_at, kStart + 10);
      EXPECT_EQ(n.read_at, kStart + 10);
      EXPECT_EQ(n.updated_at, kStart + 10);
      EXPECT_TRUE(n.dismissed);
    }
  }
  {  // nothing to match: empty answer, nothing moves
    Center c;
    c.push(N(K::Info).op("x"));
    // No stored notice shares the operation, so there is no id to answer with and the revision
    // stays at 1.
    EXPECT_EQ(c.push(N(K::Success).code("tray.profile").op("tray-profile")), "");
    EXPECT_EQ(c.push(N(K::Progress).code("tray.tun").op("tray-tun")), "");
    EXPECT_EQ(c.s.notices.size(), 1u);
    EXPECT_EQ(c.s.revision, 1u);
  }
  {  // a progress notice marks the match as retrying; the next notice of it is new again
    Center c;
    const std::string err = c.push(N(K::Error).code("tray.tun").op("tray-tun").title("TUN failed"));
    // Dismissed by hand, so that the check further down can tell whether the failed retry brings
    // the toast back.
    c.s.notices.front().dismissed = true;
    EXPECT_EQ(c.push(N(K::Progress).code("tray.tun").op("tray-tun")), err);
    EXPECT_TRUE(c.at(0).retrying);
    EXPECT_EQ(c.at(0).kind, K::Error);
    // The retry mark alone does not move the revision.
    EXPECT_EQ(c.s.revision, 1u);
    // The same kind, code and title would make this a plain repeat, and a dismissed repeat stays
    // dismissed. The retry mark prevents that, so the toast returns with stamp 2 and a cleared
    // mark.
    c.push(N(K::Error).code("tray.tun").op("tray-tun").title("TUN failed"));
    EXPECT_FALSE(c.at(0).dismissed);
    EXPECT_FALSE(c.at(0).retrying);
    EXPECT_EQ(c.at(0).revision_stamp, 2u);
  }
  {  // other kinds with these codes are stored as usual
    Center c;
    // Only success and progress take the special path; an info with such a code falls through to
    // the normal push.
    c.push(N(K::Info).code("core.mode").op("tray-mode"));
    EXPECT_EQ(c.s.notices.size(), 1u);
  }
}

TEST(NoticeStore, ResolveByKeyAndCode) {
  Center c;
  // Every notice has an operation of its own, so none of the six merge. "s" is the source of four
  // and the dedupe key of one, while the last is out of reach of that key.
  c.push(N(K::Info).code("core.restarting").source("s").op("op-a"));
  c.push(N(K::Info).code("other").source("s").op("op-b"));
  c.push(N(K::Warning).source("s").op("op-c"));
  c.push(N(K::Error).source("x").dedupe("s").op("op-d"));
  c.push(N(K::Success).source("s").op("op-e"));
  c.push(N(K::Error).source("elsewhere").op("op-f"));
  const std::uint64_t rev = c.s.revision;

  // A code other than "core.restarting" selects nothing, even though the key fits several notices.
  EXPECT_EQ(resolve_notices(c.s, "s", "core.mode"), 0u);
  EXPECT_EQ(c.s.revision, rev);

  EXPECT_EQ(resolve_notices(c.s, "s", "core.restarting"), 1u);
  EXPECT_EQ(c.s.revision, rev + 1);
  // The second info has the same source but another code, and the warning and errors are not
  // touched when a code is given.
  for (const Notice& n : c.s.notices) EXPECT_EQ(n.resolved_at.has_value(), n.operation_id == "op-a") << n.operation_id;

  EXPECT_EQ(resolve_notices(c.s, "s", std::nullopt), 2u);  // the warning by source, the error by dedupe key
  EXPECT_EQ(c.s.revision, rev + 2);
  // Resolved notices are skipped, so the same call changes nothing the second time and the
  // revision stays.
  EXPECT_EQ(resolve_notices(c.s, "s", std::nullopt), 0u);  // already resolved
  EXPECT_EQ(c.s.revision, rev + 2);
  for (const Notice& n : c.s.notices) {
    const bool expected = n.operation_id == "op-a" || n.operation_id == "op-c" || n.operation_id == "op-d";
    EXPECT_EQ(n.resolved_at.has_value(), expected) << n.operation_id;
  }
}

TEST(NoticeStore, EmptyKeyResolvesNothing) {
  Center c;
  // Open problems without operation, source or dedupe key: an empty key would name them all.
  c.push(N(K::Error).title("a"));
  c.push(N(K::Warning).title("b"));
  // Covers the branch with a code: this notice would qualify by kind and code, so only the check
  // for an empty key keeps it open.
  c.push(N(K::Info).code("core.restarting"));
  const std::uint64_t rev = c.s.revision;
  EXPECT_EQ(resolve_notices(c.s, "", std::nullopt), 0u);
  EXPECT_EQ(resolve_notices(c.s, "", "core.restarting"), 0u);
  resolve_notices_by_source(&c.s, "");
  // A status-menu success without an operation id resolves nothing and stores nothing.
  EXPECT_EQ(c.push(N(K::Success).code("tray.proxy")), "");
  EXPECT_EQ(c.s.revision, rev);
  EXPECT_EQ(c.s.notices.size(), 3u);
  for (const Notice& n : c.s.notices) {
    EXPECT_FALSE(n.resolved_at);
    EXPECT_FALSE(n.dismissed);
  }
}

// ---- caps -----------------------------------------------------------------------------------

TEST(NoticeStore, CapOfThirtyUndismissed) {
  struct Case {
    const char* what;
    std::vector<NoticeKind> kinds;       // pushed oldest first
    std::vector<std::size_t> dismissed;  // indexes into `kinds`
  };
  // Expands runs into a flat list: {Error, 5}, {Warning, 1}, {Error, 25} becomes 31 kinds with the
  // warning at index 5.
  auto many = [](std::initializer_list<std::pair<NoticeKind, int>> runs) {
    std::vector<NoticeKind> out;
    for (auto [k, n] : runs) out.insert(out.end(), static_cast<std::size_t>(n), k);
    return out;
  };
  // The cap acts with the 31st waiting notice. In the third case the warning at index 5 is
  // dismissed although five errors are older, because errors go only when nothing else waits.
  const std::vector<Case> cases = {
      {"30 fit", many({{K::Info, 30}}), {}},
      {"the 31st dismisses the oldest", many({{K::Info, 31}}), {0}},
      {"the oldest non-error goes first", many({{K::Error, 5}, {K::Warning, 1}, {K::Error, 25}}), {5}},
      {"with 30 errors a new info goes at once", many({{K::Error, 30}, {K::Info, 1}}), {30}},
      {"only errors: the oldest error goes", many({{K::Error, 31}}), {0}},
      {"progress counts too", many({{K::Progress, 2}, {K::Error, 29}}), {0}},
  };
  for (const Case& c : cases) {
    Center center;
    // Distinct ids and no other keys keep the notices from merging, so each push adds one.
    for (std::size_t i = 0; i < c.kinds.size(); ++i) center.push(N(c.kinds[i]).id("n" + std::to_string(i)));
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      // The list runs newest first while `kinds` runs oldest first, so push i sits at size - 1 -
      // i. At most 31 are pushed, so the history limit of 50 does not disturb the positions.
      const Notice& n = center.at(c.kinds.size() - 1 - i);
      ASSERT_EQ(n.id, "n" + std::to_string(i));
      const bool expected = std::find(c.dismissed.begin(), c.dismissed.end(), i) != c.dismissed.end();
      EXPECT_EQ(n.dismissed, expected) << c.what << " #" << i;
    }
  }
}

TEST(NoticeStore, HistoryOfFiftyDropsOldestCompletedFirst) {
  struct Case {
    const char* what;
    std::vector<Notice> oldest;  // pushed first
    std::size_t fill;            // then this many info notices
    std::vector<std::string> gone;
  };
  // The first two cases push 51 notices, one too many: 3 + 48 and 2 + 49. The progress notice is
  // the oldest in both, yet it survives because a completed notice exists.
  const std::vector<Case> cases = {
      {"oldest completed goes, not the progress or open error before it",
       {N(K::Progress).id("p"), N(K::Error).id("e"), N(K::Info).id("i")},
       48,
       {"i"}},
      {"a resolved error counts as completed", {N(K::Progress).id("p"), N(K::Error).id("r").op("op-r")}, 49, {"r"}},
      {"only progress and open problems: the oldest goes", {}, 0, {"x0"}},
  };
  for (const Case& c : cases) {
    Center center;
    if (c.fill == 0) {
      // Alternates progress and open warnings, so none is completed and the trim falls back to the
      // very oldest, x0.
      for (int i = 0; i < 51; ++i) center.push(N(i % 2 ? K::Warning : K::Progress).id("x" + std::to_string(i)));
    } else {
      for (const Notice& n : c.oldest) center.push(n);
      // In the first case no notice has this key, so the call does nothing there and its error
      // stays open.
      resolve_notices(center.s, "op-r", std::nullopt);
      for (std::size_t i = 0; i < c.fill; ++i) center.push(N(K::Info).id("f" + std::to_string(i)));
    }
    ASSERT_EQ(center.s.notices.size(), 50u) << c.what;
    for (const std::string& id : c.gone) {
      for (const Notice& n : center.s.notices) EXPECT_NE(n.id, id) << c.what;
    }
  }
}

// ---- toasts ---------------------------------------------------------------------------------

TEST(NoticeStore, ActiveNoticesByRank) {
  Center c;
  c.push(N(K::Info).id("info"));
  c.push(N(K::Error).id("error"));
  c.push(N(K::Warning).id("warning"));
  // Pushed as info, error, warning but ranked 3, 0 and 1, so the cut to two drops the info.
  auto active = active_notices(c.s);
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].id, "error");
  EXPECT_EQ(active[1].id, "warning");

  Center d;  // within a rank the newer comes first; dismissed ones never show
  d.push(N(K::Success).id("s1"));
  d.push(N(K::Info).id("i2"));
  d.push(N(K::Progress).id("p"));
  // Progress ranks before success and info and would otherwise take the first place.
  dismiss_notice(d.s, "p");
  active = active_notices(d.s);
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].id, "i2");
  EXPECT_EQ(active[1].id, "s1");
}

TEST(NoticeStore, ToastExpiryOnTheClock) {
  Center c;
  // Host and readiness are both needed; without either of them the ticks would count nothing down.
  c.s.toast_host = "main";
  c.s.ready_windows.insert("main");
  c.push(N(K::Success).id("ok"));   // 3000 ms, shown
  c.push(N(K::Error).id("err"));    // no time: stays
  c.push(N(K::Info).id("hidden"));  // third: not on screen, keeps its time
  std::chrono::nanoseconds reference = c.uptime;
  // Moves the uptime by 250 ms, hands over the difference and makes the new reading the next
  // reference, so no time is counted twice.
  auto tick = [&] {
    c.uptime += 250ms;
    expire_toasts(c.s, tick_elapsed_ms(reference, c.uptime));
    reference = c.uptime;
  };
  // On screen: the error, then the newest of the success and info notices.
  ASSERT_EQ(active_notices(c.s)[1].id, "hidden");
  // 19 ticks take 4750 ms of the 5000 ms, so 250 ms are left and the toast still shows.
  for (int i = 0; i < 19; ++i) tick();
  EXPECT_FALSE(c.at(0).dismissed);
  EXPECT_EQ(c.at(0).remaining, 250u);
  EXPECT_EQ(c.at(2).remaining, 3000u);  // "ok" waited off screen
  const std::uint64_t rev = c.s.revision;
  // The remaining 250 ms equal the elapsed time, which is enough to expire the toast.
  tick();
  EXPECT_TRUE(c.at(0).dismissed);
  EXPECT_EQ(c.at(0).remaining, 0u);
  // The 19 ticks before moved nothing but the timer; only the dismissal raises the revision.
  EXPECT_EQ(c.s.revision, rev + 1);
  EXPECT_EQ(active_notices(c.s)[1].id, "ok");
  // 11 ticks take 2750 of the 3000 ms, which leaves "ok" exactly one tick.
  for (int i = 0; i < 11; ++i) tick();
  EXPECT_FALSE(c.at(2).dismissed);
  c.s.notices[2].paused = true;  // held by the UI: no countdown
  // Ten seconds pass, far more than the 250 ms left, so a countdown during the pause would show.
  for (int i = 0; i < 40; ++i) tick();
  EXPECT_FALSE(c.at(2).dismissed);
  c.s.notices[2].paused = false;
  // After the release the last 250 ms run out with this single tick.
  tick();
  EXPECT_TRUE(c.at(2).dismissed);
  EXPECT_FALSE(c.at(1).dismissed);  // the error stays until dismissed by hand
}

TEST(NoticeStore, ToastCountdownNeedsAReadyHostAndCapsElapsedTime) {
  Center c;
  c.push(N(K::Info).id("i"));
  c.s.toast_host = "notifications";
  expire_toasts(c.s, 1000);  // host has not fetched a snapshot yet
  c.s.toast_host = "";
  c.s.ready_windows.insert("main");
  expire_toasts(c.s, 1000);  // no host
  // Neither call above may count down: the first had a host that was not ready, the second a ready
  // window but no host.
  EXPECT_EQ(c.at(0).remaining, 5000u);
  c.s.toast_host = "main";
  // After the machine slept an hour the first tick takes at most one second off.
  expire_toasts(c.s, tick_elapsed_ms(1h, 2h));
  EXPECT_EQ(c.at(0).remaining, 4000u);
  // A reading before the reference gives 0 and not a huge unsigned number.
  EXPECT_EQ(tick_elapsed_ms(2h, 1h), 0u);
  // The fraction of a millisecond is dropped, not rounded: 249.999999 ms gives 249.
  EXPECT_EQ(tick_elapsed_ms(1h, 1h + 249999999ns), 249u);
}

TEST(NoticeStore, ClosingTheOverlayDismissesExactlyItsToasts) {
  Center c;
  c.push(N(K::Warning).id("w"));
  c.push(N(K::Error).id("e1"));
  // With two errors the warning is third and so not on screen when the overlay closes.
  c.push(N(K::Error).id("e2"));
  c.s.toast_host = "main";
  // When the main window hosts the toasts there is no overlay to close, so nothing is dismissed.
  EXPECT_FALSE(dismiss_shown_toasts(c.s));
  c.s.toast_host = "notifications";
  const std::uint64_t rev = c.s.revision;
  EXPECT_TRUE(dismiss_shown_toasts(c.s));
  // Two toasts were dismissed but the revision moves once.
  EXPECT_EQ(c.s.revision, rev + 1);
  auto active = active_notices(c.s);
  ASSERT_EQ(active.size(), 1u);
  // The warning was not shown, so it survives and now moves up.
  EXPECT_EQ(active[0].id, "w");
}

// ---- commands -------------------------------------------------------------------------------

TEST(NoticeStore, DismissPauseReadAndNavigation) {
  Center c;
  c.push(N(K::Info).id("a"));
  c.push(N(K::Info).id("b"));
  std::uint64_t rev = c.s.revision;
  dismiss_notice(c.s, "nope");
  EXPECT_EQ(c.s.revision, ++rev);  // moves all the same
  dismiss_notice(c.s, "a");
  EXPECT_TRUE(c.at(1).dismissed);
  EXPECT_EQ(c.s.revision, ++rev);

  c.s.toast_host = "notifications";
  // The toasts are hosted by another window, so this request is ignored.
  pause_notice(c.s, "main", "b", true);
  EXPECT_FALSE(c.at(0).paused);
  pause_notice(c.s, "notifications", "b", true);
  EXPECT_TRUE(c.at(0).paused);
  // Pausing is not part of a snapshot, so no window has to fetch a new one.
  EXPECT_EQ(c.s.revision, rev);

  c.now += 5;
  mark_notices_read(c.s, "b");
  EXPECT_EQ(c.at(0).read_at, kStart + 5);
  EXPECT_EQ(c.at(1).read_at, std::nullopt);
  c.now += 5;
  mark_notices_read(c.s, std::nullopt);  // dismissed ones too, earlier marks rewritten
  EXPECT_EQ(c.at(0).read_at, kStart + 10);
  EXPECT_EQ(c.at(1).read_at, kStart + 10);
  // One step for each of the two calls; the number of notices marked plays no part.
  EXPECT_EQ(c.s.revision, rev + 2);

  c.s.navigate_to = R"({"page":"logs"})";
  acknowledge_navigation(c.s);
  EXPECT_EQ(c.s.navigate_to, std::nullopt);
  EXPECT_EQ(c.s.revision, rev + 3);

  // Fetching a snapshot registers the window but leaves the revision as it is.
  EXPECT_EQ(take_notice_snapshot(c.s, "main").revision, rev + 3);
  EXPECT_TRUE(c.s.ready_windows.contains("main"));
}

TEST(NoticeStore, ClearAndRestoreWithinTenSeconds) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds wait;
    bool republish;  // a cleared notice's operation is published again meanwhile
    std::size_t restored;
    std::vector<std::string> ids;  // the list afterwards, newest first
  };
  // Updated times after the start: e 1, i 2, s 3, p 4, new 14, and r 4 because resolving moved it.
  // Sorted from the newest this gives new, p, r, s, i, e. In the third case i2 took over operation
  // op-i, so i is not put back.
  const std::vector<Case> cases = {
      // r was resolved last, at p's time: equal times keep the list's notices ahead.
      {"restored, ordered by updatedAt", 3s, false, 3, {"new", "p", "r", "s", "i", "e"}},
      {"exactly ten seconds still counts", 10s, false, 3, {"new", "p", "r", "s", "i", "e"}},
      {"a notice that reappeared is not restored twice", 3s, true, 2, {"i2", "new", "p", "r", "s", "e"}},
      {"too late: gone for good", 10s + 1ns, false, 0, {"new", "p", "e"}},
  };
  for (const Case& c : cases) {
    Center center;
    center.push(N(K::Error).id("r").op("op-r"));
    // One millisecond between pushes gives each notice its own updatedAt, so the order after the
    // restore is determined.
    center.now += 1;
    center.push(N(K::Error).id("e").op("op-e"));
    center.now += 1;
    center.push(N(K::Info).id("i").op("op-i"));
    center.now += 1;
    center.push(N(K::Success).id("s").op("op-s"));
    center.now += 1;
    center.push(N(K::Progress).id("p").op("op-p"));
    resolve_notices(center.s, "op-r", std::nullopt);  // resolved: completed, updatedAt moved to now
    const std::uint64_t rev = center.s.revision;

    EXPECT_EQ(clear_completed_notices(center.s), 3u) << c.what;  // i, s, r
    EXPECT_EQ(center.s.revision, rev + 1) << c.what;
    EXPECT_EQ(center.s.notices.size(), 2u) << c.what;
    // An empty clear must neither replace the batch nor restart its ten seconds; the restore below
    // depends on that.
    EXPECT_EQ(clear_completed_notices(center.s), 0u) << c.what;  // nothing left: the batch stays
    EXPECT_EQ(center.s.revision, rev + 1) << c.what;

    center.now += 10;
    center.push(N(K::Info).id("new").op("op-new"));
    if (c.republish) {
      center.now += 1;
      center.push(N(K::Info).id("i2").op("op-i"));
    }
    // The undo window is measured in uptime, so the steps of the wall clock above do not use any
    // of it up.
    center.uptime += c.wait;
    const std::uint64_t before = center.s.revision;
    EXPECT_EQ(restore_completed_notices(center.s), c.restored) << c.what;
    // A restore that comes too late leaves the list as it is and does not move the revision.
    EXPECT_EQ(center.s.revision, before + (c.restored > 0 ? 1 : 0)) << c.what;
    std::vector<std::string> ids;
    for (const Notice& n : center.s.notices) ids.push_back(n.id);
    EXPECT_EQ(ids, c.ids) << c.what;
    EXPECT_EQ(restore_completed_notices(center.s), 0u) << c.what;  // the batch was taken
  }
}

TEST(NoticeStore, RestoreKeepsTheCapOfThirty) {
  Center c;
  for (int i = 0; i < 10; ++i) {
    // Distinct times let the sort put the restored notices in a known order, which decides which
    // five are the oldest.
    c.now += 1;
    c.push(N(K::Info).id("old" + std::to_string(i)));
  }
  ASSERT_EQ(clear_completed_notices(c.s), 10u);
  for (int i = 0; i < 25; ++i) {
    c.now += 1;
    c.push(N(K::Warning).id("new" + std::to_string(i)));
  }
  // 25 waiting warnings and 10 restored infos make 35 toasts, five above the cap. Without errors
  // in the list, the oldest five go: old0 to old4.
  EXPECT_EQ(restore_completed_notices(c.s), 10u);
  EXPECT_EQ(c.s.notices.size(), 35u);
  EXPECT_EQ(c.undismissed(), 30u);
  // The five oldest restored notices step back; every newer one still shows.
  for (const Notice& n : c.s.notices) {
    // Picks old0 to old4: the name has four characters and its last digit is below 5. The "new"
    // ones fail the prefix test.
    const bool oldest_five = n.id.size() == 4 && n.id.starts_with("old") && n.id[3] < '5';
    EXPECT_EQ(n.dismissed, oldest_five) << n.id;
  }
}

TEST(NoticeStore, RestoreKeepsTheBoundOfFifty) {
  Center c;
  for (int i = 0; i < 20; ++i) {
    c.now += 1;
    c.push(N(K::Success).id("old" + std::to_string(i)));
  }
  ASSERT_EQ(clear_completed_notices(c.s), 20u);
  for (int i = 0; i < 40; ++i) {
    c.now += 1;
    // Progress notices do not count as completed. The cap dismisses ten of the 40 as toasts, but
    // the trim keeps them in the history.
    c.push(N(K::Progress).id("p" + std::to_string(i)));
  }
  // The answer counts the notices put back before the trim, so it is 20 although only ten of them
  // remain.
  EXPECT_EQ(restore_completed_notices(c.s), 20u);
  ASSERT_EQ(c.s.notices.size(), 50u);
  // 40 progress notices fill places 0 to 39, followed by old19 down to old10, which makes 50.
  EXPECT_EQ(c.at(40).id, "old19");  // the ten oldest completed ones were dropped
  EXPECT_EQ(c.at(49).id, "old10");
}

// ---- snapshot -------------------------------------------------------------------------------

TEST(NoticeStore, SnapshotJsonByteForByte) {
  Center c;
  Notice info = N(K::Info).id("n-1").title("Hello \"world\"").source("ui").op("ui-1");
  // Given against the order of the enumeration, to show that the actions are written in the order
  // the publisher chose.
  info.actions = {NoticeAction::Logs, NoticeAction::Settings};
  c.push(info);
  c.now += 250;
  c.push(
      N(K::Progress).id("n-2").code("update.download").source("update-download").op("update-download").progress(42.5));
  c.now += 250;
  c.push(N(K::Success).id("n-3").title("Done").source("s").op("s"));
  // A dismissed notice leaves `active` but stays in `history`, so the expected text holds it only
  // once.
  dismiss_notice(c.s, "n-3");
  c.s.navigate_to = R"({"control":"vl-log-search","page":"logs"})";

  const std::string info_json =
      R"({"id":"n-1","kind":"info","code":"","title":"Hello \"world\"","titleKey":"","description":"","details":"",)"
      R"("source":"ui","operationId":"ui-1","dedupeKey":"","duration":5000,"actions":["logs","settings"],)"
      R"("progress":null,"createdAt":1700000000000,"updatedAt":1700000000000,"readAt":null,"resolvedAt":null,)"
      R"("count":1,"dismissed":false})";
  const std::string progress_json =
      R"({"id":"n-2","kind":"progress","code":"update.download","title":"","titleKey":"","description":"",)"
      R"("details":"","source":"update-download","operationId":"update-download","dedupeKey":"","duration":null,)"
      R"("actions":[],"progress":42.5,"createdAt":1700000000250,"updatedAt":1700000000250,"readAt":null,)"
      R"("resolvedAt":null,"count":1,"dismissed":false})";
  const std::string success_json =
      R"({"id":"n-3","kind":"success","code":"","title":"Done","titleKey":"","description":"","details":"",)"
      R"("source":"s","operationId":"s","dedupeKey":"","duration":3000,"actions":[],"progress":null,)"
      R"("createdAt":1700000000500,"updatedAt":1700000000500,"readAt":null,"resolvedAt":null,"count":1,)"
      R"("dismissed":true})";
  // Revision 4 is three pushes and one dismissal. Progress stands before info in `active` by rank,
  // while `history` runs from newest to oldest. The navigation target appears as an escaped
  // string, not as a nested object.
  EXPECT_EQ(notice_snapshot_json(build_notice_snapshot(c.s)),
            R"({"revision":4,"active":[)" + progress_json + "," + info_json + R"(],"history":[)" + success_json + "," +
                progress_json + "," + info_json +
                R"(],"navigateTo":"{\"control\":\"vl-log-search\",\"page\":\"logs\"}"})");

  // With nothing stored the lists are still written as empty arrays and the target as null, so the
  // four keys are present in any case.
  Center empty;
  EXPECT_EQ(notice_snapshot_json(build_notice_snapshot(empty.s)),
            R"({"revision":0,"active":[],"history":[],"navigateTo":null})");
}

// ---- publishing services --------------------------------------------------------------------

TEST(NoticePublishing, NewNoticeAndResultNotices) {
  // The source also becomes the operation id, which is why later notices from the same source
  // replace this one.
  const Notice made = new_notice(K::Warning, "core.crashed", "engine");
  Notice expected;
  expected.kind = K::Warning;
  expected.code = "core.crashed";
  expected.source = "engine";
  expected.operation_id = "engine";
  // Compares whole notices, the fields held only in memory included, so anything set beyond these
  // four would fail here.
  EXPECT_EQ(made, expected);

  Center c;
  // A failure text makes an error with a button for the diagnostics, and the text passes through
  // the store's redaction on its way into the details.
  publish_result_notice(&c.s, "profile-update-1", "profile.updateFailed", "HTTP 403 at https://a.example/x?t=1");
  ASSERT_EQ(c.s.notices.size(), 1u);
  EXPECT_EQ(c.at(0).kind, K::Error);
  EXPECT_EQ(c.at(0).actions, std::vector<NoticeAction>{NoticeAction::Diagnostics});
  EXPECT_EQ(c.at(0).details, "HTTP 403 at https://a.example/[redacted]");
  const std::string id = c.at(0).id;
  c.now += 7;
  // Without a failure text the call publishes a success. It shares the operation, so it replaces
  // the error, keeps the id, is marked resolved and inherits the details.
  publish_result_notice(&c.s, "profile-update-1", "profile.updateFailed", std::nullopt);
  ASSERT_EQ(c.s.notices.size(), 1u);
  EXPECT_EQ(c.at(0).id, id);
  EXPECT_EQ(c.at(0).kind, K::Success);
  EXPECT_TRUE(c.at(0).actions.empty());
  EXPECT_EQ(c.at(0).resolved_at, kStart + 7);
  EXPECT_EQ(c.at(0).details, "HTTP 403 at https://a.example/[redacted]");
}

TEST(NoticePublishing, SameSourceMergesAndResolves) {
  Center c;
  auto info = [](std::string title) {
    Notice n = new_notice(K::Info, "profile.imported", "import");
    n.title = std::move(title);
    return n;
  };
  publish_notice(&c.s, info("same"));
  publish_notice(&c.s, info("same"));
  ASSERT_EQ(c.s.notices.size(), 1u);
  EXPECT_EQ(c.at(0).count, 2u);
  // Same source but another title: the entry is replaced and its count starts again at 1.
  publish_notice(&c.s, info("other"));
  ASSERT_EQ(c.s.notices.size(), 1u);
  EXPECT_EQ(c.at(0).count, 1u);
  EXPECT_EQ(c.at(0).title, "other");

  const std::uint64_t rev = c.s.revision;
  resolve_notices_by_source(&c.s, "import");  // no open problem there
  // An info is not an open problem, so nothing was resolved and the revision did not move.
  EXPECT_EQ(c.s.revision, rev);
  publish_notice(&c.s, new_notice(K::Error, "x", "import"));
  resolve_notices_by_source(&c.s, "import");
  EXPECT_TRUE(c.at(0).resolved_at);
  // One step for publishing the error, which replaced the info, and one for resolving it.
  EXPECT_EQ(c.s.revision, rev + 2);

  // Before the center exists nothing happens and nothing fails.
  publish_notice(nullptr, info("lost"));
  publish_result_notice(nullptr, "s", "c", "d");
  resolve_notices_by_source(nullptr, "s");
}

TEST(NoticePublishing, ConcurrentPublishersAllCount) {
  Notifications s;  // the system clock
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value, since the loop changes it while the threads are running; `s` is
    // shared by reference on purpose.
    threads.emplace_back([&s, t] {
      // Each thread and round has a source of its own, so no two notices merge and each
      // publication has to show up in the revision.
      for (int i = 0; i < 25; ++i) publish_notice(&s, new_notice(K::Info, "c", fmt::format("src-{}-{}", t, i)));
    });
  }
  for (auto& th : threads) th.join();
  std::lock_guard lock(s.mu);
  // 8 threads with 25 notices each make 200 steps; a lost update would leave fewer.
  EXPECT_EQ(s.revision, 200u);
  // The history limit holds under concurrent pushes too: 150 of the 200 have been trimmed.
  EXPECT_EQ(s.notices.size(), 50u);
}

}  // namespace
}  // namespace velmoran::core::notices
