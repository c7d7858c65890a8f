// test-label: engine
// The core manager's status, its notification, its path helpers and the decision log.
#include "app/engine/manager.h"

#include <gtest/gtest.h>

#include "app/engine/manager_internal.h"

#include "app/data/decision_log.h"
#include "app/engine/descriptor.h"
#include "app/engine/test_support.h"

using namespace velmoran::app::engine;
using namespace velmoran::app::engine::test;

// The message key depends on the Crashed state, not on the text: an empty message is still
// written, while Stopped and Running carry the state alone. Quotes, line feeds and tabs come out
// escaped in both the JSON and the debug form. A start error always shows its port key, with null
// when no port is involved.
TEST(CoreStatus, JsonFormPutsStateFirstAndMessageOnlyForCrashed) {
  EXPECT_EQ(CoreStatus::stopped().to_json(), R"({"state":"Stopped"})");
  EXPECT_EQ(CoreStatus::running().to_json(), R"({"state":"Running"})");
  EXPECT_EQ(CoreStatus::crashed("").to_json(), R"({"state":"Crashed","message":""})");
  EXPECT_EQ(CoreStatus::crashed("a \"b\"\n").to_json(), R"({"state":"Crashed","message":"a \"b\"\n"})");
  EXPECT_EQ(CoreStatus::crashed("x\ty").debug_text(), R"(Crashed("x\ty"))");
  EXPECT_EQ(CoreStatus::starting().debug_text(), "Starting");
  EXPECT_EQ((StartError{velmoran::core::Message::verbatim("m"), "portUnavailable", 7890}).to_json(),
            R"({"kind":"portUnavailable","message":"m","port":7890})");
  EXPECT_EQ(start_error(velmoran::core::Message::verbatim("m")).to_json(),
            R"({"kind":"startFailed","message":"m","port":null})");
}

// Collects each announcement as JSON, so both the number and the order of callback runs can be
// compared.
TEST(CoreManager, OnlyTheStatusStillStoredIsAnnounced) {
  auto m = core_manager_new("", "");
  std::vector<std::string> seen;
  set_core_status_callback(m, [&](const CoreStatus& s) { seen.push_back(s.to_json()); });
  // A status replaced before its announcement ran is never announced.
  {
    // Writes the cell directly, which stores Starting without announcing it. The braces end the
    // hold before the calls below, because the status lock is a plain std::mutex that one thread
    // must not take twice.
    const auto cell = hold_cell(*m);
    cell->status = CoreStatus::starting();
  }
  set_core_status(*m, CoreStatus::running());
  // The cell holds Running by now, so this late announcement of Starting finds a different stored
  // status and is dropped. That leaves exactly one entry in the list.
  notify_core_status(*m, CoreStatus::starting());
  EXPECT_EQ(seen, std::vector<std::string>{R"({"state":"Running"})"});
  // A Crashed status equal to the stored one still reaches the callback once per setting.
  set_core_status(*m, CoreStatus::crashed("boom"));
  set_core_status(*m, CoreStatus::crashed("boom"));
  // One Running plus two Crashed announcements make three; dropping the repeated crash would leave
  // two.
  EXPECT_EQ(seen.size(), 3u);
  // The callback may read the status again: no manager lock is held while it runs.
  set_core_status_callback(m, [&](const CoreStatus&) { seen.push_back(core_manager_status(*m).debug_text()); });
  set_core_status(*m, CoreStatus::stopped());
  EXPECT_EQ(seen.back(), "Stopped");
}

// The name must equal the whole last component. A trailing slash is ignored, "." and ".." never
// count as names, and an extension is not stripped, so mihomo.exe is not mihomo.
TEST(CoreManager, PathHelpers) {
  struct Case {
    const char* path;
    const char* name;
    bool is;
  } cases[] = {
      {"/a/b/mihomo", "mihomo", true},
      {"/a/b/mihomo/", "mihomo", true},
      {"/a/sing-box", "sing-box", true},
      {"/a/sing-box", "mihomo", false},
      {"/a/..", "..", false},
      {"/a/.", ".", false},
      {"/a/mihomo.exe", "mihomo", false},
      {"", "mihomo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(binary_name_is(c.path, c.name), c.is) << c.path;
  // The byte FF can't occur in UTF-8, and a path holding it matches no name instead of being
  // repaired first.
  EXPECT_FALSE(binary_name_is(std::string("/a/mih\xFFomo"), "mihomo"));
  // Both spellings lead to the file name sing-box; an unknown engine name falls back to mihomo, as
  // the last case shows.
  EXPECT_EQ(core_executable_name("singbox"), "sing-box");
  EXPECT_EQ(core_executable_name("sing-box"), "sing-box");
  EXPECT_EQ(core_executable_name("mihomo"), "mihomo");
  EXPECT_EQ(core_executable_name("other"), "mihomo");
}

TEST(CoreManager, SidecarLookupPrefersTheExecutableBesideTheApplication) {
  velmoran::app::test_support::TempHome home;
  const fs::path data = home.root() / "data";
  // Needs a directory without a sing-box beside the test executable, since that place is searched
  // too.
  EXPECT_FALSE(sidecar_binary_lookup(data, "sing-box"));
  write_file(data / "binaries" / "sing-box", "x");
  EXPECT_EQ(sidecar_binary_lookup(data, "sing-box"), data / "binaries" / "sing-box");
  // The directory of the running test executable stands for the application's own directory.
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "sing-box";
  write_file(beside, "x");
  auto found = sidecar_binary_lookup(data, "sing-box");
  // Removed before the result is compared: a file left here would be found by the first lookup of
  // the next run and fail it.
  fs::remove(beside);
  EXPECT_EQ(found, beside);
}

TEST(DecisionLog, LinesAreAppendedPrivatelyAndLostThroughALink) {
  velmoran::app::test_support::TempHome home;
  const fs::path runtime = home.root() / "runtime";
  fs::create_directories(runtime);
  velmoran::app::append_core_decision_log(runtime, "first");
  velmoran::app::append_core_decision_log(runtime, "second");
  const std::string text = read_text(runtime / "core-decision.log");
  // The leading space shows that something precedes the message on its line; the second check also
  // proves that the later line was appended at the end.
  EXPECT_NE(text.find(" first\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(" second\n"));
  EXPECT_EQ(velmoran::app::test_support::mode_of(runtime / "core-decision.log"), 0600);
  fs::remove(runtime / "core-decision.log");
  write_file(home.root() / "elsewhere", "");
  // The log's name now links to an empty file elsewhere. The append must not follow the link, so
  // the line is lost and the target stays empty.
  fs::create_symlink(home.root() / "elsewhere", runtime / "core-decision.log");
  velmoran::app::append_core_decision_log(runtime, "lost");
  EXPECT_EQ(read_text(home.root() / "elsewhere"), "");
}

TEST(Descriptor, WrittenCompactWithSortedKeysAndReadLeniently) {
  velmoran::app::test_support::TempHome home;
  const fs::path runtime = home.root() / "runtime";
  fs::create_directories(runtime);
  auto m = core_manager_new("/x/mihomo", runtime);
  // An older file with wider permissions is already there, so the write has to replace the content
  // and also narrow the mode from 0644 to 0600.
  write_file(descriptor_path(runtime), "old", 0644);
  // The tick count doesn't fit in 32 bits, so a narrower type on the way out or back would change
  // it. No configuration is recorded yet, hence the null config and profile fields below.
  ASSERT_TRUE(write_core_descriptor(*m, {42, 9090, "s3cr3t", "/x/mihomo", 123456789012ULL, m->running()}));
  EXPECT_EQ(
      read_text(descriptor_path(runtime)),
      R"({"binary_path":"/x/mihomo","config":null,"pid":42,"port":9090,"profile_id":null,"profile_revision":null,"secret":"s3cr3t","start_ticks":123456789012})");
  EXPECT_EQ(velmoran::app::test_support::mode_of(descriptor_path(runtime)), 0600);
  auto d = read_core_descriptor(runtime);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->pid, 42u);
  EXPECT_EQ(d->start_ticks, 123456789012ULL);
  EXPECT_FALSE(d->config);
  // With a configuration it names the profile the configuration was rendered from.
  RunningConfig value;
  value.profile_id = "p1";
  value.profile_revision = "abc";
  record_running_config(*m, "mixed-port: 1\n", value);
  // The path ends in a byte that is not UTF-8, which JSON can't carry. It is read back as the
  // replacement character, bytes EF BF BD, and the write still succeeds.
  ASSERT_TRUE(write_core_descriptor(*m, {42, 9090, "s", std::string("/x/bad\xFF"), std::nullopt, m->running()}));
  d = read_core_descriptor(runtime);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->start_ticks);
  EXPECT_EQ(d->config, "mixed-port: 1\n");
  EXPECT_EQ(d->profile_id, "p1");
  EXPECT_EQ(d->profile_revision, "abc");
  EXPECT_EQ(d->binary_path, fs::path("/x/bad\xEF\xBF\xBD"));

  // Port, pid and secret are required; the other keys may be absent or null, and unknown keys are
  // ignored. A known key of the wrong type, a repeated key or trailing data rejects the whole
  // text.
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {R"(  {"secret":"s","extra":[1,{"a":2}],"port":1,"pid":2,"binary_path":null}  )", true},
      {R"({"port":1,"pid":2,"secret":"s","start_ticks":null})", true},  // an engine whose start was not read
      {R"({"port":1,"pid":2,"secret":"s","start_ticks":-1})", false},   // not a tick count
      {R"({"port":1,"pid":2,"secret":"s","start_ticks":"9"})", false},
      {R"({"port":1,"pid":2})", false},                          // no secret
      {R"({"port":1,"pid":2,"secret":"s"} {})", false},          // a second value
      {R"({"port":1,"pid":2,"secret":"s","port":3})", false},    // a key twice
      {R"({"port":65536,"pid":2,"secret":"s"})", false},         // not a port
      {R"({"port":1,"pid":-2,"secret":"s"})", false},            // not a pid
      {R"({"port":1,"pid":2,"secret":"s","config":7})", false},  // wrong type
      {R"({"port":1,"pid":2,"secret":"s","profile_id":7})", false},
      {R"({"port":1,"pid":2,"secret":"s","profile_id":null,"profile_revision":"r"})", true},
      {R"([1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_core_descriptor(c.text).has_value(), c.valid) << c.text;
}

// A manager replaced by an engine switch goes away after its successor started: without an engine
// of its own it must leave the successor's descriptor in the shared runtime directory alone.
TEST(CoreManager, AManagerWithoutAnEngineLeavesTheDescriptorAlone) {
  velmoran::app::test_support::TempHome home;
  const fs::path runtime = home.root() / "runtime";
  fs::create_directories(runtime);
  // Stands for the successor's descriptor; the replaced manager below shares the directory but
  // never started an engine.
  write_file(descriptor_path(runtime), R"({"pid":1,"port":2,"secret":"s"})", 0600);
  {
    // The manager is destroyed at the closing brace, and that destruction is the step under test.
    auto replaced = core_manager_new("/nonexistent/mihomo", runtime);
  }
  EXPECT_TRUE(fs::exists(descriptor_path(runtime)));
}
