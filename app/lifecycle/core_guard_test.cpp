// test-label: guard
// The core guard's parts: the session record's format and matching, the launch agent's property list
// and registration through the launchctl stand-in, the result notice, the restore of the services
// that still point at the dead engine, and the guard's passes over a manual clock.
#include "app/lifecycle/core_guard.h"
#include "app/lifecycle/texts.h"
#include "core/random/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/data/test_home.h"
#include "app/engine/processes.h"
#include "app/language/message_language.h"
#include "app/network/sysproxy/restore.h"
#include "app/platform/tools/tool_paths.h"
#include "core/notices/notice.h"
#include "core/sysproxy/journal.h"

namespace velmoran::app::lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The fixture points the tool table at this build directory, so launchctl and networksetup calls
// run the programs found here instead of the system's.
const fs::path kStandins = fs::path(VELMORAN_BINARY_DIR) / "standins/macos";

// Polls in real time, not on a manual clock, because the agent's script runs in a process of its
// own and finishes at a moment the test cannot control.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last call after the deadline, so a condition that came true during the final sleep still
  // counts; a zero limit also gets one test this way.
  return done();
}

// Values must lie in 0 to 255: the cast wraps silently, so 256 would become 0.
Digest bytes(std::initializer_list<int> v) {
  Digest d;
  for (int x : v) d.push_back(static_cast<std::uint8_t>(x));
  return d;
}

TEST(GuardSession, UuidTextAndTheCompactRecord) {
  std::array<std::uint8_t, 16> u{};
  // Sixteen different bytes, a0 to af, so a swapped or dropped byte shows in the text; the hyphens
  // fall after bytes 4, 6, 8 and 10.
  for (int i = 0; i < 16; ++i) u[i] = static_cast<std::uint8_t>(0xa0 + i);
  const std::string text = uuid_to_string(u);
  EXPECT_EQ(text, "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");

  // 0 and 255 are the ends of the byte range, and 16 shows that digests are written as decimal
  // numbers rather than hex.
  const Session s{"id-1", bytes({0, 255, 16}), bytes({7}), true};
  EXPECT_EQ(serialize_session(s).value(),
            R"({"id":"id-1","journal_hash":[0,255,16],"descriptor_hash":[7],"english":true})");
  EXPECT_EQ(parse_session(serialize_session(s).value()), s);
}

// The accepted rows all describe the same record, so one expected value serves them. Each refused
// row breaks one rule: english missing, id given twice, id a number, a digest element of 256 or -2
// outside a byte, english a string, text after the closing brace, or an array of three elements.
TEST(GuardSession, ReadingAcceptsMoreThanTheWriterProducesButEachKeyOnce) {
  const Session s{"x", bytes({1, 2}), bytes({}), false};
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"english":false,"descriptor_hash":[],"id":"x","journal_hash":[1,2]})", true},
      {" { \"id\" : \"x\" , \"journal_hash\" : [ 1 , 2 ] "
       ",\n\"descriptor_hash\":[],\"english\":false,\"extra\":{\"a\":[1]} } ",
       true},
      {R"(["x",[1,2],[],false])", true},
      {R"({"id":"x","journal_hash":[1,2],"descriptor_hash":[]})", false},
      {R"({"id":"x","id":"x","journal_hash":[1,2],"descriptor_hash":[],"english":false})", false},
      {R"({"id":1,"journal_hash":[1,2],"descriptor_hash":[],"english":false})", false},
      {R"({"id":"x","journal_hash":[1,256],"descriptor_hash":[],"english":false})", false},
      {R"({"id":"x","journal_hash":[1,-2],"descriptor_hash":[],"english":false})", false},
      {R"({"id":"x","journal_hash":[1,2],"descriptor_hash":[],"english":"no"})", false},
      {R"({"id":"x","journal_hash":[1,2],"descriptor_hash":[],"english":false} x)", false},
      {R"(["x",[1,2],[]])", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_session(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    // Tests the optional as well, so a row that wrongly fails to parse is reported by the check
    // above instead of dereferencing an empty value.
    if (c.ok && parsed) {
      EXPECT_EQ(*parsed, s) << c.text;
    }
  }
}

class GuardFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several tests compare localized errors with their English text, which depends on this
    // setting.
    set_message_language("en");
    fs::create_directories(data() / "runtime");
    ::setenv("VELMORAN_STANDIN_STATE_DIR", (home.root() / "standins").c_str(), 1);
    platform::set_tool_paths(platform::ToolPaths::in_directory(kStandins));
  }
  void TearDown() override {
    platform::set_tool_paths(platform::ToolPaths::platform_default());
    ::unsetenv("VELMORAN_STANDIN_STATE_DIR");
    set_message_language("zh");
  }
  fs::path data() const { return home.data_dir(); }
  fs::path standins() const { return home.root() / "standins"; }
  // Replaces the whole file. The temporary stream closes at the end of its statement, so the bytes
  // are on disk before the caller's next line reads them.
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Builds a handoff that holds: the digests are taken from the very strings written to the two
  // files. Rewriting either file with other bytes afterwards breaks the match, and a caller that
  // changes a field of the returned session must write the record again itself.
  Session session_for(const std::string& journal, const std::string& descriptor) {
    write(data() / "sysproxy-journal.json", journal);
    write(data() / "runtime/core-descriptor.json", descriptor);
    Session s{core::random::uuid_v4(), sha256_bytes(journal), sha256_bytes(descriptor), false};
    write(data() / kSessionFile, serialize_session(s).value());
    return s;
  }
  // Constructed before SetUp and destroyed after TearDown, so both can use its paths.
  test_support::TempHome home;
};

TEST_F(GuardFiles, TheSessionMatchesOnlyWhileBothFilesKeepTheirBytes) {
  const std::string journal = R"({"port":7890,"snapshot":{}})";
  const Session s = session_for(journal, "{\"pid\":1}");
  EXPECT_TRUE(session_still_matches(s, data()));
  write(data() / "sysproxy-journal.json", journal);  // the same bytes again
  EXPECT_TRUE(session_still_matches(s, data()));
  // The same JSON with its two keys swapped: equal in meaning but different in bytes, so the
  // digest no longer matches.
  write(data() / "sysproxy-journal.json", R"({"snapshot":{},"port":7890})");
  EXPECT_FALSE(session_still_matches(s, data()));
  // Puts the journal right again, so that only the missing descriptor can make the next check
  // fail.
  write(data() / "sysproxy-journal.json", journal);
  fs::remove(data() / "runtime/core-descriptor.json");
  EXPECT_FALSE(session_still_matches(s, data()));
  // With both files back in place, the id is the only thing left that can differ.
  write(data() / "runtime/core-descriptor.json", "{\"pid\":1}");
  Session other = s;
  other.id = "another";
  EXPECT_FALSE(session_still_matches(other, data()));
  // A record without "english" is unreadable.
  write(data() / kSessionFile, fmt::format(R"({{"id":"{}","journal_hash":[],"descriptor_hash":[]}})", s.id));
  EXPECT_FALSE(read_session(data()));
}

// The comparison is case-sensitive and takes no regional variants. A lang that is not a string, a
// store that does not parse and a missing store all answer false rather than raising an error.
TEST_F(GuardFiles, OnlyTheExactLanguageEnCountsAsEnglish) {
  struct Case {
    const char* store;
    bool english;
  } cases[] = {{R"({"ui":{"lang":"en"}})", true},  {R"({"ui":{"lang":"en-US"}})", false},
               {R"({"ui":{"lang":"EN"}})", false}, {R"({"ui":{"lang":"zh"}})", false},
               {R"({"ui":{"lang":1}})", false},    {"{broken", false}};
  for (const auto& c : cases) {
    write(data() / "store.json", c.store);
    EXPECT_EQ(store_language_is_english(data()), c.english) << c.store;
  }
  fs::remove(data() / "store.json");
  EXPECT_FALSE(store_language_is_english(data()));
}

// The two paths together hold all five characters that XML escapes. The expected &amp;&lt;&gt;
// also catches escaping in the wrong order: replacing the ampersand after the angle brackets would
// turn &lt; into &amp;lt;.
TEST(GuardAgent, ThePropertyListIsOneLineWithItsArgumentsEscaped) {
  EXPECT_EQ(guard_plist_text("/Apps/V&<>.app/velmoran", "/d/a'\"b", "id", "/d/logs/kernel-guard.log"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist version=\"1.0\"><dict>"
            "<key>Label</key><string>com.norvale.velmoran.kernel-guard</string>"
            "<key>ProgramArguments</key><array><string>/Apps/V&amp;&lt;&gt;.app/velmoran</string>"
            "<string>--kernel-guard</string><string>/d/a&apos;&quot;b</string><string>id</string></array>"
            "<key>StandardOutPath</key><string>/d/logs/kernel-guard.log</string>"
            "<key>StandardErrorPath</key><string>/d/logs/kernel-guard.log</string></dict></plist>");
}

// Registration through the launchctl stand-in, which really starts the program arguments: a script
// that records what it was given stands in for the guard.
TEST_F(GuardFiles, RegistrationStartsTheAgentWithTheUnescapedArguments) {
  // A directory name with XML characters: it must be escaped in the property list yet reach the
  // started program as it was.
  const fs::path dir = home.root() / "a&b<c";
  fs::create_directories(dir);
  const fs::path script = home.root() / "fake-guard";
  // The script gets the switch, the data directory and the id as its arguments, so $2 is the data
  // directory. It writes one argument per line there, and its echo goes to standard output, which
  // the property list sends to the guard log.
  write(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$2/args.txt\"\necho started\n");
  fs::permissions(script, fs::perms::owner_all);
  // Old content that registration must clear; the later comparison with exactly "started\n" fails
  // if it is kept.
  write(dir / "logs/kernel-guard.log", "old lines\n");
  ASSERT_TRUE(register_guard_agent(dir, "the-id", script));
  const fs::path plist = home.root() / "Library/LaunchAgents/com.norvale.velmoran.kernel-guard.plist";
  EXPECT_NE(test_support::read_file(plist).find("a&amp;b&lt;c"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "args.txt"); }, 60s));
  // Polled separately from the file's existence, because the shell creates args.txt for the
  // redirection before printf has filled it.
  EXPECT_TRUE(eventually(
      [&] { return test_support::read_file(dir / "args.txt") == "--kernel-guard\n" + dir.string() + "\nthe-id\n"; },
      60s));
  EXPECT_TRUE(eventually([&] { return test_support::read_file(dir / "logs/kernel-guard.log") == "started\n"; }, 60s));
  // The log must end up as mode 0600, readable and writable by its owner alone.
  EXPECT_EQ(fs::status(dir / "logs/kernel-guard.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A second registration boots the first out before it loads again.
  ASSERT_TRUE(register_guard_agent(dir, "the-id", script));
  // The temporary copy of a registration killed halfway goes with the agent; another agent's stays,
  // though its name has the same pattern.
  const pid_t gone = ::fork();
  // _exit leaves the child at once, without running exit handlers or flushing buffers copied from
  // the test process. Once waitpid has collected it, its pid serves as that of a writer that has
  // ended.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // The name carries the ended child's pid, marking the temporary copy as one whose writer can no
  // longer finish it.
  const fs::path leftover = plist.parent_path() / fmt::format(".{}.{}.1.1.tmp", plist.filename().string(), gone);
  const fs::path foreign = plist.parent_path() / fmt::format(".com.example.agent.plist.{}.1.1.tmp", gone);
  write(leftover, "<plist/>");
  write(foreign, "<plist/>");
  unregister_guard_agent();
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(foreign));
  const std::string calls = test_support::read_file(standins() / "launchctl.calls");
  const std::string service = fmt::format("gui/{}/com.norvale.velmoran.kernel-guard", ::getuid());
  // Seven calls in order: bootout, bootstrap and kickstart for each of the two registrations, then
  // the bootout of unregister_guard_agent. The first bootout runs although no agent was loaded
  // yet. bootstrap takes the user's domain and the property list, while the other two take the
  // service's full name.
  EXPECT_EQ(calls, fmt::format("[\"bootout\",\"{0}\"]\n[\"bootstrap\",\"gui/{1}\",\"{2}\"]\n[\"kickstart\",\"{0}\"]\n"
                               "[\"bootout\",\"{0}\"]\n[\"bootstrap\",\"gui/{1}\",\"{2}\"]\n[\"kickstart\",\"{0}\"]\n"
                               "[\"bootout\",\"{0}\"]\n",
                               service, ::getuid(), plist.string()));
}

TEST_F(GuardFiles, RegistrationFailures) {
  // A program path that is not UTF-8 could never start: refused before anything is written.
  EXPECT_TRUE(
      register_guard_agent(data(), "id", fs::path("/opt/v\xff/velmoran")).error().is(texts::program_path_not_utf8));
  // This holds only because no earlier step in this test has registered an agent; a successful
  // start of registration would have created the folder for the log.
  EXPECT_FALSE(fs::exists(data() / "logs"));
  // bootstrap fails: its status is the error, and kickstart is not run.
  write(standins() / "launchctl.control.json", R"({"fail_status":5,"only":"bootstrap"})");
  // The control file makes only bootstrap fail, so the preceding bootout does not decide the
  // result, and status 5 reaches the caller inside the message.
  EXPECT_EQ(localized(register_guard_agent(data(), "id", "/bin/true").error()), "launchctl exited exit status: 5");
  EXPECT_EQ(test_support::read_file(standins() / "launchctl.calls").find("kickstart"), std::string::npos);
  // A symbolic link at the guard log is not written through.
  fs::remove(data() / "logs/kernel-guard.log");
  // The link's target does not exist, so opening the log through the link would create it; the
  // check below looks for exactly that.
  fs::create_symlink(data() / "elsewhere", data() / "logs/kernel-guard.log");
  EXPECT_FALSE(register_guard_agent(data(), "id", "/bin/true"));
  EXPECT_FALSE(fs::exists(data() / "elsewhere"));
  // HOME unset: nothing written.
  const std::string old_home = ::getenv("HOME");
  ::unsetenv("HOME");
  EXPECT_TRUE(register_guard_agent(data(), "id", "/bin/true").error().is(texts::home_missing));
  ::setenv("HOME", "relative", 1);
  // A relative HOME would make the property list's place depend on the working directory, so it is
  // treated like a missing one.
  EXPECT_FALSE(guard_plist_path());
  ::setenv("HOME", old_home.c_str(), 1);
}

TEST_F(GuardFiles, ALaunchctlThatNeverEndsIsKilledAtItsDeadline) {
  write(standins() / "launchctl.control.json", R"({"hang_seconds":60})");
  // The deadline is measured on this clock, so the test can check the elapsed time to within a few
  // polling steps without depending on real time.
  platform::ManualClock clock{true};
  const auto start = clock.monotonic();
  auto r = run_launchctl({"bootout", "gui/1/x"}, clock);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(texts::launchctl_timed_out));
  EXPECT_GE(clock.monotonic() - start, 5s);
  // The margin of 40 ms is two polling steps of 20 ms: the run may notice the deadline slightly
  // late but must not go on waiting.
  EXPECT_LT(clock.monotonic() - start, 5s + 40ms);
}

TEST_F(GuardFiles, TheResultNoticeIsWrittenRedactedAndPostedInTheSessionsLanguage) {
  std::vector<platform::SystemNotification> posted;
  auto post = [&](const platform::SystemNotification& n) { posted.push_back(n); };
  // The process language is English here, yet the notice must come out in Chinese, because the
  // false passed as english decides and not set_message_language. The URL carries a user name and
  // password to show that details are redacted before they reach the file.
  guard_result_notice(data(), false, false, "fetch https://user:pw@example.com/x failed", post);
  auto first = core::notices::parse_notice(test_support::read_file(data() / kResultFile));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, core::notices::NoticeKind::Error);
  EXPECT_EQ(first->title, "Velmoran 内核守护");
  EXPECT_EQ(first->details.find("pw@"), std::string::npos);
  // Writes over the first notice. With restored true the kind becomes a warning and the details
  // passed in are dropped, which the empty details below confirm.
  guard_result_notice(data(), true, true, "ignored", post);
  auto second = core::notices::parse_notice(test_support::read_file(data() / kResultFile));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, core::notices::NoticeKind::Warning);
  EXPECT_EQ(second->code, "kernel.guard");
  EXPECT_EQ(second->source, "kernel-guard");
  EXPECT_EQ(second->title, "Velmoran core guard");
  EXPECT_EQ(second->description,
            "The retained core stopped responding. Owned proxy settings were restored from the saved snapshot. "
            "Reopen Velmoran to manage the core.");
  EXPECT_EQ(second->details, "");
  // One notification for each call, whether the restore succeeded or failed.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].title, "Velmoran core guard");
}

// The restore of the guard against the networksetup stand-in.
class GuardRestoreTest : public GuardFiles {
 protected:
  static json ep(const std::string& host, int port) { return {{"enabled", true}, {"server", host}, {"port", port}}; }
  // A service counts as owned when its endpoints point at the loopback address on the journal's
  // port; this sets all three that way.
  static json owned(int port) {
    return {{"web", ep("127.0.0.1", port)}, {"secure", ep("127.0.0.1", port)}, {"socks", ep("127.0.0.1", port)}};
  }
  void services(const json& list) { write(standins() / "networksetup.state.json", json{{"services", list}}.dump()); }
  // Reads the state file again at each call, so it shows what the restore really left there; a
  // name that is not listed gives null.
  json live(const std::string& name) {
    const json state = json::parse(test_support::read_file(standins() / "networksetup.state.json"));
    for (const auto& s : state["services"])
      if (s["name"] == name) return s;
    return nullptr;
  }
  // Keys in extra win over the defaults, since update replaces those already present.
  static json svc(const std::string& name, json extra) {
    json s = {{"name", name}, {"enabled", true}, {"hardware_port", name}, {"device", "en0"}};
    s.update(extra);
    return s;
  }
};

// Uses the program's own serializer, so the tests follow the journal's real format. value() throws
// if serializing fails.
std::string journal_of(std::uint16_t port, const core::sysproxy::SnapshotMap& m) {
  return core::sysproxy::serialize_sysproxy_journal({port, m}).value();
}

// A port that nothing listened on a moment ago.
std::uint16_t dead_port() { return engine::free_loopback_port().value(); }

TEST_F(GuardRestoreTest, RestoresOwnedServicesOnlyAndSwitchesOffADeadLocalProxy) {
  json auto_on = owned(7890);
  auto_on["auto_discovery"] = true;
  // Three cases against a journal with port 7890: A is owned, B points at another proxy, and C has
  // owned endpoints but automatic discovery on, which clears them when its state is read. All
  // three have a snapshot, so only ownership can tell them apart, and the restored count is 1.
  services(json::array({svc("A", owned(7890)), svc("B", {{"web", ep("10.1.1.1", 80)}}), svc("C", auto_on)}));
  core::sysproxy::ServiceSnapshot saved;
  saved.web = core::sysproxy::ProxyEndpoint{"proxy.corp.example", 3128};
  // A saved proxy on this machine whose port nobody serves: putting it back as it was would leave
  // the service pointing at another dead endpoint.
  saved.socks = core::sysproxy::ProxyEndpoint{"127.0.0.1", dead_port()};
  saved.bypass = "";
  write(data() / "sysproxy-journal.json", journal_of(7890, {{"A", saved}, {"B", saved}, {"C", saved}}));
  GuardRestore r = guard_restore_system_proxy(data());
  ASSERT_TRUE(r.outcome) << localized(r.outcome.error());
  EXPECT_EQ(r.restored, 1);
  EXPECT_EQ(live("A")["web"], ep("proxy.corp.example", 3128));
  // The saved SOCKS proxy comes back switched off, while the remote web proxy is restored in full.
  // A missing enabled key counts as off.
  EXPECT_FALSE(live("A")["socks"].value("enabled", false));
  EXPECT_EQ(live("B")["web"], ep("10.1.1.1", 80));
  EXPECT_EQ(live("C")["web"], ep("127.0.0.1", 7890));
  EXPECT_FALSE(fs::exists(data() / "sysproxy-journal.json"));
}

TEST_F(GuardRestoreTest, WithoutASnapshotNothingIsTouchedAndTheJournalStays) {
  services(json::array({svc("A", owned(7890)), svc("B", json::object())}));
  // A JSON null carries neither port nor snapshot, so ownership cannot be told and the error names
  // every service, even B, which has no proxy at all.
  write(data() / "sysproxy-journal.json", "null");
  GuardRestore r = guard_restore_system_proxy(data());
  ASSERT_FALSE(r.outcome);
  // The literal is split before "B:" on purpose: a hex escape takes as many hex digits as follow,
  // so in one piece \x9B would swallow the B.
  EXPECT_EQ(localized(r.outcome.error()),
            "Failed to restore system proxy: A: guard requires a valid snapshot\xEF\xBC\x9B"
            "B: guard requires a valid snapshot");
  EXPECT_EQ(live("A")["web"], ep("127.0.0.1", 7890));
  EXPECT_TRUE(fs::exists(data() / "sysproxy-journal.json"));
  // A port and an empty snapshot: only the owned services are named.
  write(data() / "sysproxy-journal.json", journal_of(7890, {}));
  r = guard_restore_system_proxy(data());
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(localized(r.outcome.error()), "Failed to restore system proxy: A: guard requires a valid snapshot");
  // Nothing owned any more: the journal goes, nothing is restored.
  services(json::array({svc("A", json::object())}));
  r = guard_restore_system_proxy(data());
  EXPECT_TRUE(r.outcome);
  EXPECT_EQ(r.restored, 0);
  EXPECT_FALSE(fs::exists(data() / "sysproxy-journal.json"));
}

// The guard reads the journal through the journals' bound: one byte past it is unreadable and
// kept with every service untouched; the same journal padded to exactly the bound is restored.
TEST_F(GuardRestoreTest, AJournalPastTheBoundIsRefusedAndKept) {
  core::sysproxy::ServiceSnapshot saved;
  saved.web = core::sysproxy::ProxyEndpoint{"proxy.corp.example", 3128};
  saved.bypass = "";
  for (const std::uint64_t size : {core::sysproxy::kJournalMaxBytes + 1, core::sysproxy::kJournalMaxBytes}) {
    SCOPED_TRACE(size);
    services(json::array({svc("A", owned(7890))}));
    // The padding is trailing spaces, which JSON allows, so both rounds hold the same journal and
    // the size alone decides the outcome.
    std::string text = journal_of(7890, {{"A", saved}});
    text.resize(size, ' ');
    write(data() / "sysproxy-journal.json", text);
    GuardRestore r = guard_restore_system_proxy(data());
    if (size > core::sysproxy::kJournalMaxBytes) {
      ASSERT_FALSE(r.outcome);
      EXPECT_EQ(r.outcome.error(), sysproxy::unreadable_journal_text());
      EXPECT_EQ(live("A")["web"], ep("127.0.0.1", 7890));
      // The refused file must stay at its full length, neither deleted nor cut down to the bound.
      EXPECT_EQ(fs::file_size(data() / "sysproxy-journal.json"), size);
    } else {
      ASSERT_TRUE(r.outcome) << localized(r.outcome.error());
      EXPECT_EQ(live("A")["web"], ep("proxy.corp.example", 3128));
      EXPECT_FALSE(fs::exists(data() / "sysproxy-journal.json"));
    }
  }
}

TEST_F(GuardRestoreTest, TheGuardRecoversOnTheSecondGonePassAndStandsDownForARunningApplication) {
  EXPECT_EQ(run_core_guard({"velmoran", "--kernel-guard"}, {}), 2);
  EXPECT_EQ(run_core_guard({"velmoran", "--kernel-guard", "relative", "id"}, {}), 2);
  // The command line is usable, but there is no session record for this id, so the guard ends at
  // once with 0 rather than 2.
  EXPECT_EQ(run_core_guard({"velmoran", "--kernel-guard", data().string(), "id"}, {}), 0);

  // An engine that is gone: a pid that ran /bin/true and has ended.
  pid_t dead = ::fork();
  // Ends the child at once; after waitpid its pid goes into the descriptor as that of an engine
  // that is no longer running.
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  services(json::array({svc("A", owned(7890))}));
  core::sysproxy::ServiceSnapshot saved;
  saved.web = core::sysproxy::ProxyEndpoint{"proxy.corp.example", 3128};
  const std::string descriptor =
      fmt::format(R"({{"binary_path":"/bin/true","config":null,"pid":{},"port":9090,"secret":"s"}})", dead);
  Session s = session_for(journal_of(7890, {{"A", saved}}), descriptor);
  // Only the flag changes, so the digests stay valid, but the record must be written again for the
  // guard to read it.
  s.english = true;
  write(data() / kSessionFile, serialize_session(s).value());

  platform::ManualClock clock{true};
  GuardOptions o;
  o.clock = &clock;
  EXPECT_EQ(run_core_guard({"velmoran", "--kernel-guard", data().string(), s.id}, o), 0);
  // The first pass finds the engine gone and sleeps once; the second confirms it and recovers.
  // Recovering on the first pass would give 0 sleeps, waiting for a third would give 2.
  EXPECT_EQ(clock.sleeps(), 1u);  // recovery on the second pass, not the first
  EXPECT_EQ(live("A")["web"], ep("proxy.corp.example", 3128));
  // The handoff is used up: with the record deleted, a guard started again with this id has
  // nothing to act on.
  EXPECT_FALSE(fs::exists(data() / kSessionFile));
  auto result = core::notices::parse_notice(test_support::read_file(data() / kResultFile));
  ASSERT_TRUE(result);
  // The English title comes from the flag in the session record, which the guard process reads
  // from disk.
  EXPECT_EQ(result->title, "Velmoran core guard");
  EXPECT_EQ(result->kind, core::notices::NoticeKind::Warning);

  // The application runs again: the guard stands down at its first pass and touches nothing.
  services(json::array({svc("A", owned(7890))}));
  // Clears the first run's notice, so the last check speaks for the second run alone.
  fs::remove(data() / kResultFile);
  // The first run deleted both the journal and the session record, so a complete handoff with a
  // new id is needed; otherwise the guard would stand down for that reason instead.
  s = session_for(journal_of(7890, {{"A", saved}}), descriptor);
  // The test's own pid is certain to name a live process, which is what makes the application
  // count as running.
  write(data() / "app.pid", std::to_string(::getpid()));
  EXPECT_EQ(run_core_guard({"velmoran", "--kernel-guard", data().string(), s.id}, o), 0);
  // The engine in the descriptor is still gone, so the owned proxy left in place shows that the
  // running application takes precedence over recovery.
  EXPECT_EQ(live("A")["web"], ep("127.0.0.1", 7890));
  EXPECT_FALSE(fs::exists(data() / kSessionFile));
  EXPECT_FALSE(fs::exists(data() / kResultFile));
}

}  // namespace
}  // namespace velmoran::app::lifecycle
