// test-label: backup
// Backup and restore over real store files: a package exported from one installation and imported
// into another, the refusals of bad packages, the preview's lifecycle, the merge and its target
// checks, and the snapshot list and restore, all through the configuration-change transaction.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/language/result.h"
#include "app/state/config_change.h"
#include "app/platform/clock/clock.h"
#include "app/workflow/commands.h"
#include "app/workflow/package.h"
#include "app/workflow/snapshots.h"
#include "core/config_package/package.h"
#include "core/config_package/test_support.h"
#include "core/fs/fault.h"
#include "core/store/store_test_support.h"

namespace velmoran::app::workflow {
namespace {

namespace stdfs = std::filesystem;
namespace pkg = core::package;
using core::StoreSchema;
using core::testing::mode_of;
using core::testing::names_in;
using core::testing::put;
using core::testing::slurp;
using core::testing::TempDir;
using pkg::testing::fixture_store;
using pkg::testing::profile;

// The time the test clock shows, in Unix seconds. Imported rule sets are expected to carry it as
// their `updated_at`.
constexpr std::int64_t kNow = 1'750'000'000;

// A mediator without windows or a real renderer. The dialogs answer with the path a test has put
// in, or with none, as if closed, when it has put in nothing. The counters let a test prove that a
// call was made, or that it was not.
struct FakeApp final : Mediator {
  std::optional<stdfs::path> open_answer, save_answer;
  std::optional<std::string> render_failure;
  int renders = 0, clears = 0, tray = 0, save_dialogs = 0;
  std::optional<stdfs::path> choose_package_file() override { return open_answer; }
  std::optional<stdfs::path> choose_package_target(const std::string& name) override {
    EXPECT_EQ(name, "velmoran-config-package.json");
    ++save_dialogs;
    return save_answer;
  }
  // The active profile's content stands in for the rendered configuration.
  [[nodiscard]] Result<std::string> render_with_overrides(const StoreSchema& s) override {
    // Counted before the failure is looked at, so a render that fails counts too.
    ++renders;
    if (render_failure) return fail(core::Message::verbatim(*render_failure));
    for (const auto& p : s.profiles)
      if (s.active_profile && p.id == *s.active_profile) return p.content;
    return fail(core::Message::verbatim("no active profile"));
  }
  void clear_update_statuses() override { ++clears; }
  void refresh_tray_menu() override { ++tray; }
};

// Keeps the events in the order they were sent, for comparison with an expected list. An event
// sent to one target lands in the same list, without the target's name.
struct Events final : platform::EventEmitter {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sent;
  std::expected<void, std::string> emit(const std::string& event, const std::string& payload) override {
    std::lock_guard lock(mu);
    sent.emplace_back(event, payload);
    return {};
  }
  std::expected<void, std::string> emit_to(const std::string&, const std::string& event,
                                           const std::string& payload) override {
    return emit(event, payload);
  }
};

// One installation: its data directory and store, the transaction over it, and the workflow.
struct Installation {
  explicit Installation(const StoreSchema& initial = StoreSchema{}) : store(opened(dir, initial)) {}
  std::string store_text() { return slurp(store.snapshot()->path); }
  StoreSchema live() { return core::clone_store_schema(store.snapshot()->schema); }
  // Saves the document as the next current one.
  void save(const StoreSchema& doc) {
    // ASSERT_TRUE works here because the function returns void. When it fails it leaves this
    // function alone, and the test that called it goes on.
    ASSERT_TRUE(store.commit([&](StoreSchema& s) -> Result<> {
      s = core::clone_store_schema(doc);
      return {};
    }));
  }

  // Static because it runs while the members are still being built. The initial document is saved
  // before the service takes the store over, so the file and the live store agree from the start.
  static core::Store opened(const TempDir& dir, const StoreSchema& initial) {
    core::Store s = core::open_store(dir.path()).value();
    s.schema = core::clone_store_schema(initial);
    EXPECT_TRUE(core::save_store(s));
    return s;
  }

  // The order of the members matters. The store is opened in `dir`, `changes` refers to the store
  // and the phase, and `ctx` refers to the members it is built from, so each must be declared
  // after what it needs. Destruction runs the other way round, and the directory goes last.
  TempDir dir;
  state::StoreService store;
  state::WorkflowLock workflow;
  state::AppPhase phase;
  state::ConfigChangeService changes{store, phase};
  FakeApp app;
  Events events;
  platform::ManualClock clock{true, std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  Context ctx{store, workflow, changes, events, clock, app};

  // The pending preview and the import generation, read under the workflow lock.
  std::optional<pkg::PendingPackage> pending() {
    // `current` returns a copy and leaves the slot as it is, so looking at the preview does not
    // use it up as `take` would.
    const auto held = workflow.acquire();
    return ctx.pending.current(held);
  }
  // The token is a temporary that lives to the end of the return expression, so the number is read
  // while it exists.
  std::uint64_t import_generation() { return workflow.acquire().import_generation(); }
};

// A failure in the language of the moment (a package error key is the same in every language).
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "ok" : localized(r.error());
}

// The package of `store` as a file in `dir`.
stdfs::path exported(const StoreSchema& store, const TempDir& dir) {
  // This installation ends with the function, but the package lies in the caller's directory and
  // stays for as long as that does.
  Installation source(store);
  const stdfs::path path = dir.path() / "pkg.json";
  EXPECT_EQ(error_of(write_config_package(source.ctx, path)), "ok");
  return path;
}

TEST(Workflow, ExportThenImportIntoAFreshInstallationGivesTheSameConfiguration) {
  StoreSchema source_store = fixture_store();
  source_store.engine.mixed_port = 7999;  // device-bound: never travels
  source_store.ui.theme = "dark";
  TempDir out;
  Installation source(source_store);
  const stdfs::path path = out.path() / "velmoran-config-package.json";
  // An export to the same file killed halfway left its temporary copy: it goes with this one.
  const pid_t gone = ::fork();
  // The child ends at once and is reaped below, which gives a process id that is no longer
  // running. The leftover file is named after it, so it looks like the work of a dead exporter and
  // not of one still writing. `_exit` keeps the child from running the test program's exit
  // handlers.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  put(out.path() / (".velmoran-config-package.json." + std::to_string(gone) + ".1.1.tmp"), "{\"profiles\":[]}");
  ASSERT_EQ(error_of(write_config_package(source.ctx, path)), "ok");
  EXPECT_EQ(mode_of(path), 0600u);
  // A single name shows two things: the old leftover was removed, and the new write left no
  // temporary file of its own.
  EXPECT_EQ(names_in(out.path()), std::vector<std::string>{"velmoran-config-package.json"});
  EXPECT_EQ(source.live(), source_store) << "the export changes nothing";

  Installation target;
  const StoreSchema before = target.live();
  auto preview = read_config_package(target.ctx, path);
  ASSERT_TRUE(preview) << error_of(preview);
  // The text form of a version 4 UUID has 36 characters. The version digit follows eight digits, a
  // dash, four digits and another dash, which is index 14.
  EXPECT_EQ(preview->id.size(), 36u);
  EXPECT_EQ(preview->id[14], '4');
  EXPECT_EQ(preview->report.added_profiles, 2u);
  EXPECT_TRUE(preview->report.selects_profile);
  EXPECT_EQ(preview->report.script_overrides, std::vector<std::string>{"Script"});
  EXPECT_EQ(target.live(), before) << "the preview changes nothing";

  ASSERT_EQ(error_of(commit_config_package(target.ctx, preview->id)), "ok");
  // Built on the target's own earlier store, so the comparison also proves that the source's port
  // 7999 and its dark theme did not come along.
  StoreSchema want = before;
  pkg::ConfigPayload payload = pkg::payload_from_store(source_store);
  // The exported file goes without the runtime state, so the expected payload has to lose it as
  // well before the two can be equal.
  pkg::strip_package_runtime_state(payload);
  want.profiles = payload.profiles;
  want.overrides = payload.overrides;
  want.active_profile = payload.active_profile;
  want.process_rules = payload.process_rules;
  want.rule_sets = payload.rule_sets;
  for (auto& set : want.rule_sets) set.updated_at = kNow;  // the moment of the import
  EXPECT_EQ(target.live(), want);
  EXPECT_EQ(core::parse_store_json(target.store_text()).value(), want) << "saved as merged";
  EXPECT_EQ(target.import_generation(), 1u);
  EXPECT_EQ(target.app.clears, 1);
  EXPECT_FALSE(target.pending());
  // The payloads are JSON text, so the quotes belong to them: an empty string for the update, then
  // the id of the profile that is now active.
  EXPECT_EQ(target.events.sent, (std::vector<std::pair<std::string, std::string>>{{"profile://updated", R"("")"},
                                                                                  {"profile://switched", R"("p1")"}}));
}

TEST(Workflow, BadPackagesAreRefusedWithTheirKeyAndChangeNothing) {
  const StoreSchema good = fixture_store();
  // The temporary directory lives to the end of this statement, long enough for slurp to read the
  // file into a string that outlasts it.
  const std::string good_text = slurp(exported(good, TempDir{}));  // a valid file to bend
  // Replaces the first match only. If the fixture no longer contains the pattern, the expectation
  // fails and `replace` then throws for the position past the end, so a case cannot pass on text
  // that was never changed.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good_text;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    const char* what;
    std::string text;  // none: a directory
    const char* key;
  };
  // The first case is one byte over the limit. In the profile cases a doubled backslash is meant:
  // the profile's content sits inside a JSON string, so its line breaks appear in the file as a
  // backslash and an n, and the replacement has to be written the same way.
  const Case cases[] = {
      {"over 8 MiB", std::string(pkg::kMaxPackageBytes + 1, ' '), "pkg.errorSize"},
      {"empty file", "", "pkg.errorFormat"},
      {"not JSON", "{\"package_version\": 2", "pkg.errorFormat"},
      {"format version 3", with("\"package_version\": 2", "\"package_version\": 3"), "pkg.errorVersion"},
      {"newer store schema", with("\"schema_version\": 2", "\"schema_version\": 3"), "pkg.errorSchema"},
      {"remote profile with a file URL", with("https://sub.example/x?token=a/b", "file:///etc/passwd"),
       "pkg.errorProfiles"},
      {"rule-set URL with credentials", with("https://rules.example/r1.yaml", "https://u:p@rules.example/r1.yaml"),
       "pkg.errorPolicies"},
      // A profile whose content is not YAML in the ways a parser can mishandle worst: a tab inside an
      // explicit key, a control character there.
      {"a profile with a tab inside an explicit key", with("proxy-groups:\\n", "? a:\\t?\\nproxy-groups:\\n"),
       "pkg.errorProfiles"},
      {"a profile with a control character in an explicit key",
       with("proxy-groups:\\n", "? \\u0002:\\t?\\nproxy-groups:\\n"), "pkg.errorProfiles"},
      {"a directory", "", "pkg.errorRead"},
  };
  Installation target(fixture_store());
  // A good preview goes in first, so that each refusal below can be shown to leave it pending.
  auto earlier = read_config_package(target.ctx, exported(good, TempDir{}));
  ASSERT_TRUE(earlier);
  const std::string store_before = target.store_text();
  for (const Case& c : cases) {
    TempDir dir;
    const stdfs::path path = dir.path() / "p.json";
    // The empty file and the directory both have an empty text, so the expected key decides which
    // of the two is made.
    if (std::string_view(c.key) == "pkg.errorRead")
      stdfs::create_directory(path);
    else
      put(path, c.text);
    EXPECT_EQ(error_of(read_config_package(target.ctx, path)), c.key) << c.what;
    ASSERT_TRUE(target.pending()) << c.what;
    EXPECT_EQ(target.pending()->id, earlier->id) << c.what << ": the pending preview stays";
    EXPECT_EQ(target.store_text(), store_before) << c.what;
  }
}

TEST(Workflow, APreviewIsUsedUpByItsImportAndReplacedByTheNext) {
  TempDir dir;
  const stdfs::path path = exported(fixture_store(), dir);
  Installation target;
  auto first = read_config_package(target.ctx, path);
  auto second = read_config_package(target.ctx, path);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);
  // The second read took the slot, so the first id is stale although both previews came from the
  // same file. The failed attempt does not use up the second one, as the checks below show.
  EXPECT_EQ(error_of(commit_config_package(target.ctx, first->id)), "pkg.errorStale");

  cancel_config_package(target.ctx, first->id);  // not pending: nothing happens
  ASSERT_TRUE(target.pending());
  cancel_config_package(target.ctx, second->id);
  EXPECT_FALSE(target.pending());
  EXPECT_EQ(error_of(commit_config_package(target.ctx, second->id)), "pkg.errorStale");

  // A change of the store between preview and import makes the preview stale, and uses it up.
  auto third = read_config_package(target.ctx, path);
  ASSERT_TRUE(third);
  // The setting changed here is not part of a package, yet the preview goes stale: the fingerprint
  // is taken over the store and not just over what an import would replace.
  target.store.write([](state::StoreWriter& w) {
    w.replace([](core::Store& s) { s.schema.engine.allow_lan = !s.schema.engine.allow_lan; });
  });
  // The id still matches, so the preview is taken from the slot first; the fingerprint is compared
  // later, inside the change. That is why this refusal leaves nothing pending.
  EXPECT_EQ(error_of(commit_config_package(target.ctx, third->id)), "pkg.errorStale");
  EXPECT_FALSE(target.pending());
  EXPECT_TRUE(target.live().profiles.empty());
  EXPECT_TRUE(target.events.sent.empty());

  // While the application prepares to exit: pkg.errorCommit, nothing merged, the preview gone.
  auto fourth = read_config_package(target.ctx, path);
  ASSERT_TRUE(fourth);
  // The transaction refuses before the merge has run, so no package key has been recorded. Its own
  // text is not a key, and the import answers with the general commit key instead.
  target.phase.set_exit_phase(state::ExitPhase::Preparing);
  EXPECT_EQ(error_of(commit_config_package(target.ctx, fourth->id)), "pkg.errorCommit");
  EXPECT_FALSE(target.pending());
  EXPECT_TRUE(target.live().profiles.empty());
  // The generation is counted after a change has gone through, so none of the failed attempts
  // above has moved it.
  EXPECT_EQ(target.import_generation(), 0u);
}

TEST(Workflow, MergeKeepsLocalEntriesFirstAndChecksTargetsAgainstWhatWillRun) {
  StoreSchema local;
  local.profiles = {profile("A", "a"), profile("B", "b"), profile("C", "c")};
  local.active_profile = "A";
  pkg::ConfigPayload payload;
  // B exists on both sides and is replaced, D is new, and A and C are known to the local store
  // alone. A, the active profile, is not in the package, so the payload by itself does not affect
  // what is running.
  payload.profiles = {profile("B", "b2"), profile("D", "d")};

  struct Case {
    const char* what;
    std::function<void(pkg::ConfigPayload&, StoreSchema&, FakeApp&)> setup;
    const char* outcome;
    int renders;
  };
  // The number of renders matters as much as the outcome. The first case sets a render failure and
  // still succeeds, because inactive profiles never lead to a render. A rule or a selection in the
  // package does lead to one while a profile is active.
  const Case cases[] = {
      {"only inactive profiles: no render", [](auto&, auto&, FakeApp& app) { app.render_failure = "broken"; }, "ok", 0},
      {"a process rule to a group of the active profile",
       [](pkg::ConfigPayload& p, auto&, auto&) { p.process_rules = {{"r1", "curl", "G"}}; }, "ok", 1},
      {"a process rule to a single proxy",
       [](pkg::ConfigPayload& p, auto&, auto&) { p.process_rules = {{"r1", "curl", "P1"}}; }, "pkg.errorPolicies", 1},
      {"selection whose render fails",
       [](pkg::ConfigPayload& p, auto&, FakeApp& app) {
         // D arrives with the same package, so the selection points to a profile that exists after
         // the merge. What fails is the render alone, and the renderer's own message gives way to
         // the key.
         p.active_profile = "D";
         app.render_failure = "override failed";
       },
       "pkg.errorActive", 1},
      {"no active profile: only DIRECT and REJECT",
       [](pkg::ConfigPayload& p, StoreSchema& s, auto&) {
         // Without an active profile the targets are checked against an empty list of proxy
         // groups. DIRECT passes, Proxy is refused, and nothing needs to be rendered.
         s.active_profile.reset();
         p.process_rules = {{"r1", "curl", "DIRECT"}, {"r2", "ssh", "Proxy"}};
       },
       "pkg.errorPolicies", 0},
      {"500 local rules and 13 new ones",
       [](pkg::ConfigPayload& p, StoreSchema& s, auto&) {
         // 500 + 13 = 513 rules are over the limit. The count is checked before the merge, so no
         // render takes place.
         for (int i = 0; i < 500; ++i)
           s.process_rules.push_back({"l" + std::to_string(i), "p" + std::to_string(i), "G"});
         for (int i = 0; i < 13; ++i)
           p.process_rules.push_back({"n" + std::to_string(i), "q" + std::to_string(i), "G"});
       },
       "pkg.errorPolicies", 0},
      {"500 local rules and 13, one of them replacing",
       [](pkg::ConfigPayload& p, StoreSchema& s, auto&) {
         for (int i = 0; i < 500; ++i)
           s.process_rules.push_back({"l" + std::to_string(i), "p" + std::to_string(i), "G"});
         // Twelve new ids bring the total to 500 + 12 = 512, which is still accepted.
         for (int i = 0; i < 12; ++i)
           p.process_rules.push_back({"n" + std::to_string(i), "q" + std::to_string(i), "G"});
         // Has the id of the local rule l0 and therefore replaces it. The package holds 13 rules
         // but adds 12, and the count goes by what is added.
         p.process_rules.push_back({"l0", "p0", "DIRECT"});
       },
       "ok", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreSchema s = core::clone_store_schema(local);
    pkg::ConfigPayload p = payload;
    Installation target;
    c.setup(p, s, target.app);
    StoreSchema w = core::clone_store_schema(s);
    // Fingerprinted after the setup has edited the store. Taken earlier, it would differ from the
    // working copy and the cases with an edited store would end as stale before reaching their own
    // check.
    pkg::PendingPackage record{"id", p, pkg::store_fingerprint(w).value()};
    std::optional<velmoran::core::Message> slot;
    const auto merged = merge_config_package(target.ctx, w, record, slot);
    EXPECT_EQ(error_of(merged), c.outcome);
    // The key must be in the slot as well as in the result, because the import answers from the
    // slot when the transaction fails.
    EXPECT_EQ(slot ? localized(*slot) : "ok", c.outcome);
    EXPECT_EQ(target.app.renders, c.renders);
    if (merged) {
      // Local entries that stay come first in their own order, A and C. The package's follow in
      // theirs, so B moves behind C and carries its new name b2.
      std::vector<std::string> order;
      for (const auto& x : w.profiles) order.push_back(x.id + ":" + x.name);
      EXPECT_EQ(order, (std::vector<std::string>{"A:a", "C:c", "B:b2", "D:d"}));
    }
  }
}

TEST(Workflow, ExportRefusesWhatAnImportWouldRefuseAndNeverLeavesAPartialFile) {
  struct Case {
    const char* what;
    std::function<void(StoreSchema&)> edit;
    const char* key;
  };
  // Each edit spoils one thing in a store that could otherwise be exported, except the first,
  // which leaves nothing but a selection: that alone still counts as empty.
  const Case cases[] = {
      {"empty store with a selection", [](StoreSchema& s) { s = StoreSchema{}, s.active_profile = "x"; },
       "pkg.errorEmpty"},
      {"a rule set never downloaded", [](StoreSchema& s) { s.rule_sets[0].payload.clear(); }, "pkg.errorPolicies"},
      // An enabled merge override that no profile uses still blocks the export: it is named.
      {"an invalid enabled merge override no profile uses",
       [](StoreSchema& s) {
         s.overrides.push_back(
             core::OverrideDef{"o9", "Broken", core::OverrideKind::Merge, true, "- a list\n", std::nullopt});
       },
       "pkg.errorOverrideNamed:Broken"},
  };
  for (const Case& c : cases) {
    StoreSchema s = fixture_store();
    c.edit(s);
    Installation source(s);
    TempDir out;
    // An earlier file at the target shows that the refusal comes before anything is written over
    // it.
    put(out.path() / "p.json", "earlier");
    EXPECT_EQ(error_of(write_config_package(source.ctx, out.path() / "p.json")), c.key) << c.what;
    EXPECT_EQ(slurp(out.path() / "p.json"), "earlier") << c.what;
  }
  Installation source(fixture_store());
  TempDir out;
  const stdfs::path target = out.path() / "p.json";
  put(target, "earlier");
  // One fault for each of three stages of the atomic write: creating the temporary file, filling
  // it, and renaming it over the target. After each of them the directory must hold the earlier
  // file and nothing else.
  for (auto [op, err] : {std::pair{core::fs::FsOp::CreateTemp, EACCES}, std::pair{core::fs::FsOp::Write, ENOSPC},
                         std::pair{core::fs::FsOp::Rename, EIO}}) {
    core::fs::ScopedFsFaults faults;
    faults.arm({op, err, target});
    EXPECT_EQ(error_of(write_config_package(source.ctx, target)), "pkg.errorWrite") << err;
    EXPECT_EQ(names_in(out.path()), std::vector<std::string>{"p.json"}) << "no temporary file stays";
    EXPECT_EQ(slurp(target), "earlier");
  }
  EXPECT_EQ(error_of(write_config_package(source.ctx, out.path())), "pkg.errorWrite") << "a directory";
}

TEST(Workflow, CancelledDialogsAnswerFalseAndNullAndKeepThePendingPreview) {
  Installation target(fixture_store());
  ipc::Slot<Context> slot;
  // The test goes on using `target.ctx` directly, so what the commands do to the pending preview
  // can be seen there.
  slot.set(target.ctx);
  auto family = backup_commands(slot);
  // Calls the bound handler on this thread, whatever kind the command was declared with.
  auto call = [&](const char* name) {
    ipc::CommandContext c{name, std::nullopt, {}};
    return family.handlers.at(name)(c);
  };
  // Put into the slot without reading a package, since just the id matters here. The token is a
  // temporary and is gone at the end of the statement; the export below takes the same lock.
  target.ctx.pending.replace(target.workflow.acquire(), pkg::PendingPackage{"kept", {}, {}});
  EXPECT_EQ(call("export_config_package").value(), "false");
  EXPECT_EQ(call("preview_config_package").value(), "null");
  EXPECT_EQ(target.pending()->id, "kept");

  EXPECT_EQ(target.app.save_dialogs, 1);

  // What the export refuses is told before the save dialog: nothing is asked, nothing written.
  TempDir out;
  // With an answer ready, a save dialog opened too early would show up twice: as a second count
  // and possibly as a file.
  target.app.save_answer = out.path() / "p.json";
  target.save(StoreSchema{});
  EXPECT_EQ(call("export_config_package").error(), R"("pkg.errorEmpty")") << "an empty store";
  target.save([] {
    StoreSchema s = fixture_store();
    s.overrides.push_back(
        core::OverrideDef{"o9", "Broken", core::OverrideKind::Merge, true, "- a list\n", std::nullopt});
    return s;
  }());
  EXPECT_EQ(call("export_config_package").error(), R"("pkg.errorOverrideNamed:Broken")");
  // Still the one dialog of the first export, although two more exports have been tried since.
  EXPECT_EQ(target.app.save_dialogs, 1);
  EXPECT_FALSE(stdfs::exists(out.path() / "p.json"));
  // A chosen path may name a file that is not there. That is a read error, unlike the null for a
  // closed dialog.
  target.app.open_answer = out.path() / "missing.json";
  EXPECT_EQ(call("preview_config_package").error(), R"("pkg.errorRead")");
}

// An import holds the workflow lock across its whole change (render, reload or restart), and so
// does a subscription update's commit; the page cancels its preview from the window's thread, which
// must not wait for either.
TEST(Workflow, ACancelAnswersWhileAnotherHolderHasTheWorkflowLock) {
  Installation target;
  ipc::Slot<Context> slot;
  slot.set(target.ctx);
  auto family = backup_commands(slot);
  target.ctx.pending.replace(target.workflow.acquire(), pkg::PendingPackage{"shown", {}, {}});

  // `held` tells the test that the lock is taken, and `answered` tells the holder that the cancel
  // has returned. Together they make sure that the cancel runs while the other thread has the
  // lock, without relying on sleeps.
  std::promise<void> held, answered;
  std::atomic<bool> released{false};
  std::thread holder([&] {
    auto token = target.workflow.acquire();
    held.set_value();
    // Kept until the cancel has answered; a cancel that waits for the lock gets it after a minute.
    (void)answered.get_future().wait_for(std::chrono::minutes(1));
    // Set while the token is still alive. A cancel that had waited for the lock could return only
    // after this, and would find it true.
    released = true;
  });
  held.get_future().wait();
  ipc::CommandContext call{"cancel_config_package", std::nullopt, {}};
  call.args.set("id", std::string("shown"));
  const auto reply = family.handlers.at("cancel_config_package")(call);
  // Read before `answered` is set, because from then on the holder is free to set `released`
  // whatever the cancel did.
  const bool while_held = !released;
  answered.set_value();
  // Joined before the expectations: destroying a thread that is still joinable would end the whole
  // test program.
  holder.join();
  EXPECT_TRUE(while_held) << "the cancel waited for the workflow lock";
  EXPECT_EQ(reply.value(), "null");
  EXPECT_FALSE(target.pending());
  EXPECT_EQ(error_of(commit_config_package(target.ctx, "shown")), "pkg.errorStale");
}

// Snapshots ---------------------------------------------------------------------------------------

StoreSchema named(const std::string& active_name, std::size_t profiles) {
  // Profiles get the ids p0, p1 and so on. The first carries the given name and is selected; with
  // a count of 0 there is neither a profile nor a selection.
  StoreSchema s;
  for (std::size_t i = 0; i < profiles; ++i)
    s.profiles.push_back(profile("p" + std::to_string(i), i == 0 ? active_name : "other"));
  if (profiles > 0) s.active_profile = "p0";
  return s;
}

TEST(Snapshots, ListNewestFirstLeavingOutWhatCannotBeLoaded) {
  Installation inst;
  EXPECT_EQ(config_snapshots_json(config_snapshots(inst.ctx).value()), "[]") << "no snapshots directory";
  const stdfs::path snaps = inst.dir.path() / "snapshots";
  stdfs::create_directories(snaps);
  put(snaps / "store-100.json", core::testing::text_of(named("Home", 2)));
  // Named like a snapshot but not readable as one. `notes.json` below is the opposite, a readable
  // store under another kind of name. Neither may appear in the list.
  put(snaps / "store-200.json", "{ not json");
  StoreSchema dangling = named("Home", 1);
  // The selection names a profile that the snapshot does not have. It is still listed, with null
  // for the active name.
  dangling.active_profile = "gone";
  put(snaps / "store-300.json", core::testing::text_of(dangling));
  put(snaps / "notes.json", core::testing::text_of(named("Home", 1)));
  // UTIME_OMIT leaves the access time alone. A modification time of -86400, one day before the
  // epoch, must be listed as 0.
  struct timespec old_times[2] = {{0, UTIME_OMIT}, {-86400, 0}};  // modified before 1970
  ASSERT_EQ(::utimensat(AT_FDCWD, (snaps / "store-100.json").c_str(), old_times, 0), 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (snaps / "store-300.json").c_str(), times, 0), 0);

  EXPECT_EQ(config_snapshots_json(config_snapshots(inst.ctx).value()),
            R"([{"id":"store-300.json","at":1700000000,"profiles":1,"overrides":0,"active":null},)"
            R"({"id":"store-100.json","at":0,"profiles":2,"overrides":0,"active":"Home"}])");

  // The unlisted and the unreadable, by their ids.
  EXPECT_TRUE(error_of(restore_config_snapshot(inst.ctx, "store-200.json")).starts_with("json: "));
  // Several of these would lead to an existing file if they were joined to a directory as a path.
  // They are refused because an id has to equal a listed file name exactly.
  for (const char* id : {"notes.json", "../snapshots/store-100.json", "snapshots/store-100.json", "store-100.json/"})
    EXPECT_EQ(error_of(restore_config_snapshot(inst.ctx, id)), "io: Snapshot not found") << id;
}

TEST(Snapshots, RestoreTakesTheConfigurationSectionsAndCanItselfBeUndone) {
  StoreSchema current = fixture_store();
  // The port, the theme and the DNS mode belong to sections that a restore leaves alone, so these
  // values have to survive it.
  current.engine.mixed_port = 7999;
  current.ui.theme = "dark";
  current.dns.mode = core::DnsMode::Custom;
  Installation inst(current);
  // Two more saves, so that a snapshot holds the earlier configuration.
  StoreSchema earlier = core::clone_store_schema(current);
  earlier.profiles = {profile("old", "Old one")};
  earlier.overrides.clear();
  earlier.active_profile = "old";
  earlier.process_rules.clear();
  earlier.rule_sets.clear();
  earlier.ui.theme = "light";  // not restored
  // A save keeps the store it replaces as a snapshot. Saving `earlier` and then `current`
  // therefore makes `earlier` the newest snapshot.
  inst.save(earlier);
  inst.save(current);
  const std::string before_restore = inst.store_text();
  const auto listed = config_snapshots(inst.ctx).value();
  // Stops the test here if the list is empty, since the lines below read its first entry.
  ASSERT_GE(listed.size(), 1u);
  ASSERT_EQ(listed[0].active, std::optional<std::string>("Old one"));

  ASSERT_EQ(error_of(restore_config_snapshot(inst.ctx, listed[0].id)), "ok");
  // The current store with the five restored sections taken from `earlier`. The theme is not among
  // them, so it stays dark although the snapshot says light.
  StoreSchema want = core::clone_store_schema(current);
  apply_snapshot_sections(want, earlier);
  EXPECT_EQ(inst.live(), want);
  EXPECT_EQ(inst.live().ui.theme, "dark");
  EXPECT_EQ(inst.app.clears, 1);
  // One event, where an import sends two: the restore does not announce a switched profile, even
  // though the active one is now another.
  EXPECT_EQ(inst.events.sent, (std::vector<std::pair<std::string, std::string>>{{"profile://updated", R"("")"}}));

  // The store as it was before the restore is now the newest snapshot: restoring it undoes it.
  const auto after = config_snapshots(inst.ctx).value();
  EXPECT_EQ(slurp(inst.dir.path() / "snapshots" / after[0].id), before_restore);
  // The restore went through the same saving transaction, so undoing it is just another restore,
  // and the whole document is equal to the first one again.
  ASSERT_EQ(error_of(restore_config_snapshot(inst.ctx, after[0].id)), "ok");
  EXPECT_EQ(inst.live(), current);

  // While the application prepares to exit: the refusal, nothing changed.
  const std::string text = inst.store_text();
  // Loading the snapshot needs no transaction; it is the change that is refused. The transaction's
  // own text reaches the caller here, where an import would replace it by a package key.
  inst.phase.set_exit_phase(state::ExitPhase::Preparing);
  EXPECT_EQ(error_of(restore_config_snapshot(inst.ctx, listed[0].id)), state::preparing_to_exit_text());
  EXPECT_EQ(inst.store_text(), text);
}

}  // namespace
}  // namespace velmoran::app::workflow
