// test-label: render
// The override commands on a store in a temporary directory, with the configuration-change
// transaction as the application runs it today; override scripts run on a clock of the test's own.
#include "app/render/overrides.h"
#include "app/state/recording_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include "app/state/config_change.h"
#include "app/script_worker/runner.h"
#include "app/language/message_language.h"
#include "core/store/store_file.h"

namespace velmoran::app::render {
namespace {

using namespace std::chrono_literals;
using core::OverrideDef;
using core::OverrideKind;
using core::render::Deadline;
using core::render::ScriptError;
using json = nlohmann::json;

// Each script run costs `cost` on the test's clock and answers "<script>: ran"; a script named
// "fail" fails, and a run that would pass its kill time ends there with a timeout. While a script
// runs, the store's writer lock must be free.
class ClockedRunner final : public core::render::ScriptRunner {
 public:
  ClockedRunner(Deadline& now, const state::StoreService& store) : now_(now), store_(store) {}
  std::chrono::milliseconds cost = 0ms;
  mutable std::vector<std::string> configs;
  mutable bool lock_was_free = true;

  std::expected<std::string, ScriptError> run(std::string_view script, std::string_view config,
                                              Deadline kill_at) const override {
    // Another thread probes the store's writer lock while the script runs: it must be free.
    auto other = std::async(std::launch::async, [this] { return !store_.writer_busy(); });
    lock_was_free = lock_was_free && other.get();
    configs.emplace_back(config);
    now_ += cost;
    if (now_ >= kill_at) {
      now_ = kill_at;
      return std::unexpected(ScriptError{ScriptError::Kind::Timeout, {}});
    }
    if (script == "fail") return "\nVELMORAN_SCRIPT_RESULT {\"kind\":\"runtime\",\"ok\":false}\n";
    return "\nVELMORAN_SCRIPT_RESULT {\"ok\":true,\"result\":\"" + std::string(script) + ": ran\\n\"}\n";
  }

 private:
  Deadline& now_;
  const state::StoreService& store_;
};

class OverrideCommands : public ::testing::Test {
 public:
  OverrideCommands() {
    set_message_language("en");
    family_ = override_commands(slot_);
    slot_.set(ctx_);
  }
  ~OverrideCommands() override {
    set_message_language("zh");
    std::filesystem::remove_all(dir_);
  }

  // The configuration changes run so far (the service counts each one it begins).
  std::uint64_t transactions() const { return changes_.revision(); }
  // An in-memory change of the document, as another writer would make it.
  void edit(const std::function<void(core::StoreSchema&)>& change) {
    store_.write([&](state::StoreWriter& w) { w.replace([&](core::Store& s) { change(s.schema); }); });
  }
  core::StoreSchema doc() const { return store_.snapshot()->schema; }

  // Runs one command; answers its reply as JSON, or its error text.
  std::expected<json, std::string> call(const std::string& name,
                                        std::map<std::string, ipc::CommandArgs::Value> args = {}) {
    ipc::CommandContext c;
    c.command = name;
    for (auto& [k, v] : args) c.args.set(k, v);
    auto r = family_.handlers.at(name)(c);
    if (!r) return std::unexpected(json::parse(r.error()).get<std::string>());
    return json::parse(*r);
  }

  void add_profile(std::string id, std::vector<std::string> overrides, bool active = false) {
    core::Profile p;
    p.id = id;
    p.name = id;
    p.content = "a: 1\n";
    p.override_ids = std::move(overrides);
    edit([&](core::StoreSchema& s) {
      s.profiles.push_back(std::move(p));
      if (active) s.active_profile = id;
    });
  }
  void add_override(std::string id, std::string content, bool enabled = true,
                    std::optional<std::string> last_error = std::nullopt) {
    edit([&](core::StoreSchema& s) {
      s.overrides.push_back(
          OverrideDef{id, "name-" + id, OverrideKind::Script, enabled, std::move(content), std::move(last_error)});
    });
  }
  OverrideDef ov(std::string_view id) {
    for (const auto& o : doc().overrides)
      if (o.id == id) return o;
    throw std::runtime_error("no override");
  }
  // What the file holds now.
  core::StoreSchema on_disk() { return core::open_store(dir_)->schema; }

  static std::filesystem::path make_dir() {
    auto dir = std::filesystem::temp_directory_path() /
               ("velmoran-overrides-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir);
    return dir;
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_ = make_dir();
  state::StoreService store_{core::Store{dir_ / "store.json", {}, {}, {}}};
  state::AppPhase phase_;
  state::ConfigChangeService changes_{store_, phase_};
  Deadline now_ = Deadline{} + 1000s;
  ClockedRunner runner_{now_, store_};
  RenderService renderer_{runner_, [this] { return now_; }};
  state::RecordingEvents events_;
  OverridesContext ctx_{store_, changes_, renderer_, events_};
  ipc::Slot<OverridesContext> slot_;
  ipc::CommandFamily family_;
};

TEST_F(OverrideCommands, CreateAppendsEnabledUnboundOverridesWithTheirTemplates) {
  for (const char* kind : {"Script", " script", "MERGE", ""}) {
    EXPECT_EQ(call("create_override", {{"name", "x"}, {"kind", kind}}),
              std::unexpected(fmt::format("unknown kind: {}", kind)));
  }
  EXPECT_TRUE(doc().overrides.empty());
  EXPECT_EQ(events_.status_menu_refreshes(), 0);

  auto a = call("create_override", {{"name", " same "}, {"kind", "script"}});
  auto b = call("create_override", {{"name", " same "}, {"kind", "merge"}});
  ASSERT_TRUE(a && b);
  const std::regex id("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  EXPECT_TRUE(std::regex_match((*a)["id"].get<std::string>(), id)) << *a;
  EXPECT_NE((*a)["id"], (*b)["id"]);
  // The reply is the record in its declared order, without a last error.
  EXPECT_FALSE(a->contains("last_error"));
  EXPECT_EQ((*a)["name"], " same ");
  EXPECT_EQ((*a)["enabled"], true);
  EXPECT_EQ((*a)["content"].get<std::string>().size(), 72u);
  EXPECT_EQ((*b)["content"].get<std::string>().size(), 55u);
  EXPECT_EQ((*b)["content"], "# merge 补丁示例：覆盖端口\n# mixed-port: 7897\n");
  ASSERT_EQ(on_disk().overrides.size(), 2u);
  EXPECT_EQ(on_disk().overrides[1].kind, OverrideKind::Merge);
  EXPECT_EQ(events_.status_menu_refreshes(), 2);
  EXPECT_EQ(transactions(), 0);

  // The list keeps the records' own order of members.
  ipc::CommandContext listing;
  listing.command = "list_overrides";
  auto list = family_.handlers.at("list_overrides")(listing);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->starts_with(R"([{"id":")")) << *list;
  EXPECT_EQ(json::parse(*list).size(), 2u);
}

TEST_F(OverrideCommands, EditsOfWhatTheActiveProfileRunsGoThroughTheTransaction) {
  add_profile("p1", {"o1", "ghost"}, true);
  add_profile("p2", {"o2"});
  add_override("o1", "c1", false);
  add_override("o2", "c2");

  // New content of a bound override: the transaction, whether enabled or not.
  EXPECT_EQ(call("update_override", {{"id", "o1"}, {"content", "new"}}), json(nullptr));
  EXPECT_EQ(transactions(), 1);
  // A new name only, or content of an override the active profile does not run: saved at once.
  EXPECT_EQ(call("update_override", {{"id", "o1"}, {"name", "renamed"}}), json(nullptr));
  EXPECT_EQ(call("update_override", {{"id", "o2"}, {"content", "x"}}), json(nullptr));
  EXPECT_EQ(transactions(), 1);
  EXPECT_EQ(on_disk().overrides[0].content, "new");
  EXPECT_EQ(on_disk().overrides[0].name, "renamed");
  // An id the active profile lists but no override carries: the transaction refuses before writing.
  EXPECT_EQ(call("update_override", {{"id", "ghost"}, {"content", "x"}}),
            std::unexpected(std::string("override not found")));
  EXPECT_EQ(transactions(), 2);
  EXPECT_EQ(call("update_override", {{"id", "nobody"}, {"name", "x"}}),
            std::unexpected(std::string("override not found")));

  // Bindings: only the active profile's change goes through the transaction.
  EXPECT_EQ(call("toggle_override_binding", {{"profileId", "p2"}, {"overrideId", "o1"}, {"enabled", true}}),
            json(nullptr));
  EXPECT_EQ(call("toggle_override_binding", {{"profileId", "p2"}, {"overrideId", "o1"}, {"enabled", true}}),
            json(nullptr));
  EXPECT_EQ(transactions(), 2);
  EXPECT_EQ(doc().profiles[1].override_ids, (std::vector<std::string>{"o2", "o1"}));
  EXPECT_EQ(call("toggle_override_binding", {{"profileId", "p1"}, {"overrideId", "o2"}, {"enabled", true}}),
            json(nullptr));
  EXPECT_EQ(transactions(), 3);
  EXPECT_EQ(call("toggle_override_binding", {{"profileId", "nope"}, {"overrideId", "o2"}, {"enabled", true}}),
            std::unexpected(std::string("profile not found")));

  // Removal takes the override out of every profile in one save.
  edit([](core::StoreSchema& s) {
    s.profiles.push_back(s.profiles[1]);
    s.profiles.back().id = "p3";
  });
  EXPECT_EQ(call("remove_override", {{"id", "o2"}}), json(nullptr));
  EXPECT_EQ(transactions(), 4);
  for (const auto& p : on_disk().profiles)
    EXPECT_EQ(std::count(p.override_ids.begin(), p.override_ids.end(), "o2"), 0) << p.id;
  ASSERT_EQ(on_disk().overrides.size(), 1u);
  const int refreshes = events_.status_menu_refreshes();
  EXPECT_EQ(call("remove_override", {{"id", "nowhere"}}), json(nullptr));
  EXPECT_EQ(events_.status_menu_refreshes(), refreshes + 1);
}

TEST_F(OverrideCommands, SwitchingAnOverride) {
  add_profile("p1", {"bound"}, true);
  add_override("bound", "a");
  add_override("free", "b");
  EXPECT_EQ(call("set_override_enabled", {{"id", "free"}, {"enabled", false}}), json(nullptr));
  EXPECT_EQ(transactions(), 0);
  EXPECT_EQ(call("set_override_enabled", {{"id", "bound"}, {"enabled", false}}), json(nullptr));
  EXPECT_EQ(transactions(), 1);
  EXPECT_FALSE(on_disk().overrides[0].enabled);
  EXPECT_FALSE(on_disk().overrides[1].enabled);
  EXPECT_EQ(call("set_override_enabled", {{"id", "gone"}, {"enabled", true}}),
            std::unexpected(std::string("override not found")));

  // While the application prepares to exit only the path through the transaction is refused.
  phase_.set_exit_phase(state::ExitPhase::Preparing);
  EXPECT_EQ(call("set_override_enabled", {{"id", "free"}, {"enabled", true}}), json(nullptr));
  EXPECT_EQ(call("set_override_enabled", {{"id", "bound"}, {"enabled", true}}),
            std::unexpected(std::string("Application is preparing to exit; retry after canceling exit")));
  EXPECT_FALSE(on_disk().overrides[0].enabled);
  EXPECT_EQ(call("apply_overrides"),
            std::unexpected(std::string("Application is preparing to exit; retry after canceling exit")));
}

TEST_F(OverrideCommands, ApplyClearsSafeModeAndAFailurePutsItBack) {
  add_profile("p1", {}, true);
  phase_.set_safe_mode(true);
  EXPECT_EQ(call("apply_overrides"), json(nullptr));
  EXPECT_FALSE(phase_.safe_mode());

  phase_.set_safe_mode(true);
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto failed = call("apply_overrides");
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  if (::geteuid() != 0) {  // root writes anyway
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Switch failed; restored previous state: Save failed: ")) << failed.error();
    EXPECT_TRUE(phase_.safe_mode());
  }
}

TEST_F(OverrideCommands, ValidationRunsEveryEnabledOverrideAsOneChainWithoutHoldingTheStore) {
  add_profile("p1", {"s1"}, true);
  add_override("s1", "one");
  add_override("off", "never", false, "old error");
  add_override("s2", "fail");
  add_override("s3", "three");  // bound to nothing, still validated
  EXPECT_EQ(call("validate_overrides"), std::unexpected(std::string("1 override(s) failed validation")));
  // s1 ran on the profile, s3 on s1's output: the failed s2 left the text as it was.
  ASSERT_EQ(runner_.configs.size(), 3u);
  EXPECT_EQ(runner_.configs[0], "a: 1\n");
  EXPECT_EQ(runner_.configs[1], "one: ran\n");
  EXPECT_EQ(runner_.configs[2], "one: ran\n");
  EXPECT_TRUE(runner_.lock_was_free);
  const auto saved = on_disk();
  EXPECT_EQ(saved.overrides[0].last_error, std::nullopt);
  EXPECT_EQ(saved.overrides[1].last_error, "old error");
  EXPECT_EQ(saved.overrides[2].last_error, "JS runtime error: Script execution failed (check syntax or config fields)");
  EXPECT_EQ(saved.overrides[3].last_error, std::nullopt);
}

TEST_F(OverrideCommands, ValidationSharesOneBudgetAndNamesWhatItCouldNotRun) {
  // No active profile: the chain starts from "{}".
  add_override("slow", "slow", true, "stale");
  add_override("b", "b");
  add_override("c", "c");
  runner_.cost = 6s;
  set_message_language("zh");
  EXPECT_EQ(call("validate_overrides"), std::unexpected(std::string("3 个覆写校验失败")));
  EXPECT_EQ(runner_.configs, (std::vector<std::string>{"{}"}));
  EXPECT_EQ(ov("slow").last_error, "执行超时（5 秒），脚本已终止");
  EXPECT_EQ(ov("b").last_error, "未校验：覆写处理预算已用尽；请精简脚本或停用较慢的覆写后重试");
  EXPECT_EQ(ov("c").last_error, ov("b").last_error);
}

TEST_F(OverrideCommands, AValidationResultIsNotWrittenOverAnOverrideEditedMeanwhile) {
  add_override("s", "fail");
  // The edit lands while the script runs (the store lock is free then).
  class Editing final : public core::render::ScriptRunner {
   public:
    explicit Editing(OverrideCommands& f) : f_(f) {}
    std::expected<std::string, ScriptError> run(std::string_view, std::string_view, Deadline) const override {
      f_.edit([](core::StoreSchema& s) { s.overrides[0].content = "edited"; });
      return "\nVELMORAN_SCRIPT_RESULT {\"kind\":\"runtime\",\"ok\":false}\n";
    }

   private:
    OverrideCommands& f_;
  } editing(*this);
  RenderService renderer(editing, [this] { return now_; });
  OverridesContext ctx{store_, changes_, renderer, events_};
  slot_.set(ctx);
  EXPECT_EQ(call("validate_overrides"), std::unexpected(std::string("1 override(s) failed validation")));
  EXPECT_EQ(ov("s").content, "edited");
  EXPECT_EQ(ov("s").last_error, std::nullopt);
}

TEST_F(OverrideCommands, ValidationWithTheRealWorkerLeavesTheStoreFreeWhileScriptsRun) {
  // The worker process runs each script; another thread probes the store's writer lock while it does.
  class Watching final : public core::render::ScriptRunner {
   public:
    explicit Watching(const state::StoreService& store) : store_(store) {}
    std::expected<std::string, ScriptError> run(std::string_view script, std::string_view config,
                                                Deadline) const override {
      auto other = std::async(std::launch::async, [this] { return !store_.writer_busy(); });
      // The deadline is the render's business (tested on the test clock above); a loaded machine
      // must not turn these runs into time-outs.
      auto out = worker_.run(script, config, std::chrono::steady_clock::now() + 120s);
      free_while_running = free_while_running && other.get();
      return out;
    }
    mutable bool free_while_running = true;

   private:
    const state::StoreService& store_;
    script_worker::WorkerProcessRunner worker_{std::filesystem::path(VELMORAN_BINARY_DIR) / "app/velmoran"};
  } watching(store_);
  RenderService renderer(watching, [this] { return now_; });
  OverridesContext ctx{store_, changes_, renderer, events_};
  slot_.set(ctx);
  add_profile("p1", {}, true);
  edit([](core::StoreSchema& s) {
    s.overrides.push_back({"m", "m", OverrideKind::Merge, true, "added: 1\n", std::nullopt});
  });
  add_override("s", "function main(c) { if (c.added !== 1) throw 1; c.seen = true; return c; }");
  add_override("loop", "function main(c) { const f = (n) => f(n + 1); return f(0); }");
  add_override("last", "function main(c) { if (!c.seen) throw 1; return c; }");
  EXPECT_EQ(call("validate_overrides"), std::unexpected(std::string("1 override(s) failed validation")));
  EXPECT_TRUE(watching.free_while_running);
  EXPECT_EQ(ov("s").last_error, std::nullopt);
  EXPECT_EQ(ov("loop").last_error,
            "Script exceeded execution budget (input/loop/recursion/memory/output limit) and was terminated");
  EXPECT_EQ(ov("last").last_error, std::nullopt);
}

}  // namespace
}  // namespace velmoran::app::render
