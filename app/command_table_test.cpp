// test-label: shell
// The application's command table as the entry builds it: every family over the wiring.
#include "app/ipc/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/engine/manager.h"
#include "app/ipc/events.h"
#include "app/language/message_language.h"
#include "app/network/sysproxy/controller.h"
#include "app/notifications/center.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/platform/tasks/task_pool.h"
#include "app/platform/tasks/user_action.h"
#include "app/wiring.h"

using namespace velmoran::app;
using namespace velmoran::app::ipc;
using velmoran::platform::HeadlessShell;
using velmoran::platform::IpcReply;
using json = nlohmann::json;
using namespace std::chrono_literals;
using velmoran::core::notices::Notifications;

// A headless shell whose page calls are dispatched into a command table built from the real
// wiring. At first no application state is attached, so a well-formed call to a command that needs
// it ends in the "not registered yet" error; a test that wants real answers calls register_state()
// first.
class CommandTableTest : public ::testing::Test {
 protected:
  CommandTableTest() {
    shell_.set_ipc_handler([this](velmoran::platform::IpcCall& call) { return table_.dispatch(call); });
    // The expected error texts below are English. The language is set through a free function and
    // so outlasts the fixture, which is why the destructor sets "zh" for whatever test runs next
    // in the process.
    set_message_language("en");
  }
  ~CommandTableTest() override { set_message_language("zh"); }
  // Calls a command as a page would and waits for its reply. By default it comes from the main
  // window with an empty argument object; a window of std::nullopt stands for a call that has no
  // window.
  IpcReply call(const std::string& command, std::optional<std::string> payload = "{}",
                std::optional<std::string> window = "main") {
    auto f = shell_.invoke(std::move(window), command, std::move(payload));
    // A reply later than ten seconds is recorded as a failure with the command's name, but get()
    // below still waits for it, so a command that never answers hangs the test.
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready) << command;
    return f.get();
  }
  // Unwraps the text of a refused call. An error reply is itself JSON, here a quoted string; a
  // refusal whose body is an object, as core_start can give, would make get<std::string>() throw.
  std::string error(const IpcReply& r) {
    EXPECT_FALSE(r.ok) << r.json;
    return json::parse(r.json).get<std::string>();
  }
  // Gives the wiring a state whose paths lie under /nonexistent. The state must be managed before
  // attach_state(), because the lookup result is dereferenced at once and is null while nothing is
  // registered.
  void register_state() {
    auto manager = engine::core_manager_new("", "/nonexistent/runtime");
    auto state = std::make_unique<AppState>(InstanceLock(), velmoran::core::Store(), manager,
                                            std::make_unique<sysproxy::SysproxyController>("/nonexistent/j.json"),
                                            "/nonexistent", &shell_);
    // A second shared reference to the supervisor the state holds, so that a test can change the
    // engine's status from outside and see it in the command's answer.
    manager_ = manager;
    manage_app_state(shell_, std::move(state));
    wiring_.attach_state(*app_state_lookup(shell_));
  }
  // The notice center must be managed by the shell before the wiring is given a reference to it.
  // It runs on clock_, the fixture's manual clock.
  void attach_notices() {
    shell_.manage(std::make_unique<Notifications>(notifications::notice_clock_from(clock_)));
    wiring_.attach_notice_center(*shell_.state<Notifications>());
  }

  // The order of these members matters: wiring_ is built from shell_ and clock_, and table_ from
  // wiring_'s families. Destruction runs backwards, so the table is gone before the wiring, and
  // the wiring before the shell.
  velmoran::platform::ManualClock clock_;
  HeadlessShell shell_;
  Wiring wiring_{shell_, clock_};
  CommandTable table_{wiring_.command_families()};
  std::shared_ptr<engine::CoreManager> manager_;
};

// Pins the size and shape of the whole table, so adding or removing a command means changing these
// numbers. The row count and the set of names are compared with the same 129: a name listed twice
// would still give 129 rows but only 128 names.
TEST_F(CommandTableTest, TableHoldsEveryCommandOnceWithItsKind) {
  const auto& rows = table_.rows();
  EXPECT_EQ(rows.size(), 129u);
  std::set<std::string> names;
  int sync = 0;
  for (const auto& r : rows) {
    names.insert(r.name);
    // The comparison adds 1 for a synchronous row and 0 for another.
    sync += r.kind == CommandKind::Sync;
    // Both bounds are inclusive: "set_tun", with exactly 7 characters, is still accepted.
    EXPECT_GE(std::string(r.name).size(), 7u);
    EXPECT_LE(std::string(r.name).size(), 30u);
  }
  EXPECT_EQ(names.size(), 129u);
  EXPECT_EQ(sync, 39);
  // The names of rows without a handler. A family may bring rows only, as backup_commands() does,
  // and its bodies must then be bound by the time the table is built. The size check covers the
  // whole table; the named checks after it tell which command of which family lost its body.
  const auto unbound = table_.unbound();
  EXPECT_EQ(unbound.size(), 0u);
  // Every row of the profiles and of backup and restore answers for real.
  for (const char* name :
       {"list_profiles", "active_profile_id", "profile_statuses", "import_profile_url", "import_profile_content",
        "import_profile_file", "inspect_profile_import", "check_profile_import", "update_profile",
        "set_profile_interval", "rename_profile", "remove_profile", "set_active_profile", "export_config_package",
        "preview_config_package", "cancel_config_package", "import_config_package", "config_snapshots",
        "restore_config_snapshot"})
    EXPECT_EQ(std::count(unbound.begin(), unbound.end(), name), 0) << name;
  // So does the network guard's and the diagnosis' family.
  for (const char* name : {"run_diagnosis", "diagnose_dns", "sysproxy_fault_evidence", "open_diagnosis_guide"})
    EXPECT_EQ(std::count(unbound.begin(), unbound.end(), name), 0) << name;
  // So does every row of the routing rules and custom groups.
  for (const char* name : {"rule_sets_get", "rule_set_save", "rule_set_update", "rule_set_change", "user_rules_get",
                           "user_rules_set", "process_rules_get", "process_rule_set", "process_rule_remove",
                           "custom_groups_get", "custom_groups_set", "preview_custom_group"})
    EXPECT_EQ(std::count(unbound.begin(), unbound.end(), name), 0) << name;
  // So does every row of the engine supervisor.
  for (const char* name : {"core_status", "core_mode", "set_core_mode", "core_start", "core_stop", "core_restart",
                           "engine_preflight", "set_engine", "core_install", "core_binary_info_for"})
    EXPECT_EQ(std::count(unbound.begin(), unbound.end(), name), 0) << name;
  // Every row of the monitor answers for real.
  for (const char* name : {"subscribe_traffic",
                           "unsubscribe_traffic",
                           "subscribe_connections",
                           "unsubscribe_connections",
                           "subscribe_logs",
                           "unsubscribe_logs",
                           "clear_logs",
                           "traffic_history",
                           "traffic_stats",
                           "traffic_stats_control",
                           "traffic_stats_set_paused",
                           "traffic_stats_clear",
                           "current_outbound",
                           "close_connection",
                           "logs_settings",
                           "set_logs_save",
                           "set_logs_retention",
                           "open_logs_dir",
                           "redact_log_lines",
                           "export_log_lines"})
    EXPECT_EQ(std::count(unbound.begin(), unbound.end(), name), 0) << name;
}

// The page's side of the contract (ui/src/ipc/commands.ts) is checked against this file by the page's
// own test; this one keeps the file equal to the table and the event list. VELMORAN_WRITE_CONTRACT=1
// writes it anew.
TEST_F(CommandTableTest, TheContractFileIsTheTableAndTheEvents) {
  // The switch has no default, so a compiler that warns about unhandled enumerators points here
  // when a kind is added. Until it is given a name, such a kind comes out as "?" and shows up as a
  // difference from the stored file.
  auto kind = [](CommandKind k) {
    switch (k) {
      case CommandKind::Sync: return "sync";
      case CommandKind::Async: return "async";
      case CommandKind::Blocking: return "blocking";
      case CommandKind::InOrder: return "in-order";
    }
    return "?";
  };
  // Names the argument types as the contract file spells them, with the same "?" for a type not
  // listed. Changing a spelling here changes the line of each command that uses the type.
  auto type = [](ArgType t) {
    switch (t) {
      case ArgType::String: return "string";
      case ArgType::Boolean: return "boolean";
      case ArgType::U16: return "u16";
      case ArgType::U32: return "u32";
      case ArgType::U64: return "u64";
      case ArgType::Number: return "number";
      case ArgType::Array: return "array";
      case ArgType::StringArray: return "string[]";
      case ArgType::Object: return "object";
      case ArgType::Json: return "json";
    }
    return "?";
  };
  // ordered_json keeps keys in the order they are inserted, while plain json sorts them. The
  // comparison below is by text, so reordering the keys here would make the stored file differ
  // although its meaning is the same.
  nlohmann::ordered_json commands = nlohmann::ordered_json::array();
  for (const auto& r : table_.rows()) {
    nlohmann::ordered_json args = nlohmann::ordered_json::array();
    // Each argument becomes an object such as {"key":"port","type":"u16","required":true}, in the
    // row's own order, which is also the order in which arguments are checked.
    for (const auto& a : r.args) args.push_back({{"key", a.key}, {"type", type(a.type)}, {"required", a.required}});
    commands.push_back({{"name", r.name}, {"kind", kind(r.kind)}, {"args", args}, {"callingWindow", r.calling_window}});
  }
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const char* e : events::kPageEvents) events.push_back(e);
  // A command a line, so that a change reads as the lines of the commands it changes.
  std::string produced = "{\n \"commands\": [\n";
  // Every command but the last gets a comma, so the result stays valid JSON: with three commands,
  // the first two lines end in "," and the third does not.
  for (std::size_t i = 0; i < commands.size(); ++i)
    produced += "  " + commands[i].dump() + (i + 1 < commands.size() ? ",\n" : "\n");
  // The events share a single line, so a changed event shows as one differing line that holds the
  // whole list.
  produced += " ],\n \"events\": " + events.dump() + "\n}\n";
  // VELMORAN_SOURCE_DIR must be a string literal, since it is joined to the rest at compile time.
  // The file is written and read in binary mode, so that no platform translates the line ends and
  // the texts compare byte for byte.
  const std::string path = VELMORAN_SOURCE_DIR "/ui/src/ipc/native-contract.json";
  // Only the exact value "1" writes the file; an unset variable, "0" or "true" leaves it alone and
  // the test just compares.
  if (const char* w = std::getenv("VELMORAN_WRITE_CONTRACT"); w && std::string(w) == "1") {
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before it is opened again for reading below.
    std::ofstream(path, std::ios::binary) << produced;
  }
  // A file that can't be opened is not an error of its own: the stored text stays empty, and each
  // line of the table is then reported against "(none)".
  std::ifstream in(path, std::ios::binary);
  std::stringstream stored;
  stored << in.rdbuf();
  // The lines that differ, not the whole file.
  std::istringstream want(produced), have(stored.str());
  std::string w, h;
  std::vector<std::string> differences;
  // Lines are paired by position, not by command name. A command inserted in the middle shifts all
  // that follow, so many differences may be collected; the message prints only the first, which is
  // where the two texts part.
  while (std::getline(want, w)) {
    if (!std::getline(have, h)) h = "(none)";
    if (w != h) differences.push_back("table: " + w + "\nfile:  " + h);
  }
  // Reached with the table's lines used up: one surplus line is enough to fail, and the rest of
  // the file is not read.
  if (std::getline(have, h)) differences.push_back("file has more: " + h);
  EXPECT_TRUE(differences.empty()) << path
                                   << " is not the command table and the event list: run this test with "
                                      "VELMORAN_WRITE_CONTRACT=1, then make the page's declarations agree. First "
                                      "difference:\n"
                                   << (differences.empty() ? "" : differences.front());
}

// Fixes the wording of argument errors, since they are compared as whole strings. The table has no
// state here, so the outcome also shows how far a call got: an "invalid args" text means the
// arguments were refused, the unregistered text that they were accepted and the command itself was
// reached.
TEST_F(CommandTableTest, ArgumentErrorsCarryTheExactTexts) {
  const std::string p = "invalid args `port` for command `set_mixed_port`: ";
  const std::string unregistered = "managed state `state` is not registered yet (command `set_mixed_port`)";
  // The numbers sit around the limits of their types: 70000 is above 65535, the largest u16, and
  // 4294967296 is exactly one above the largest u32. 7890.0 passes as an integer while 1.5 does
  // not. A payload that is no object, such as 5 or null, counts as one without keys, so a required
  // argument is reported missing.
  struct Case {
    const char* command;
    std::optional<std::string> payload;
    std::string want;
  } cases[] = {
      {"set_mixed_port", R"({"port":70000})", p + "invalid value: integer `70000`, expected u16"},
      {"set_mixed_port", R"({"port":-1})", p + "invalid value: integer `-1`, expected u16"},
      {"set_mixed_port", R"({"port":"7890"})", p + "invalid type: string \"7890\", expected u16"},
      {"set_mixed_port", R"({"port":1.5})", p + "invalid type: floating point `1.5`, expected u16"},
      {"set_mixed_port", R"({"port":null})", p + "invalid type: null, expected u16"},
      {"set_mixed_port", "{}", p + "command set_mixed_port missing required key port"},
      {"set_mixed_port", "5", p + "command set_mixed_port missing required key port"},
      {"set_mixed_port", "null", p + "command set_mixed_port missing required key port"},
      {"set_tun", R"({"enabled":true})",
       "invalid args `enable` for command `set_tun`: command set_tun missing required key enable"},
      {"set_profile_interval", R"({"id":"a","intervalMin":4294967296})",
       "invalid args `intervalMin` for command `set_profile_interval`: invalid value: integer `4294967296`, expected "
       "u32"},
      {"set_proxy_bypass", R"({"entries":["a",1]})",
       "invalid args `entries` for command `set_proxy_bypass`: invalid type: integer `1`, expected a string"},
      {"user_rules_set", R"({"expected":{},"rules":[]})",
       "invalid args `expected` for command `user_rules_set`: invalid type: map, expected a sequence"},
      {"set_dns_settings", R"({"settings":[]})",
       "invalid args `settings` for command `set_dns_settings`: invalid type: sequence, expected a map"},
      {"notification_pause", R"({"id":"x","paused":"yes"})",
       "invalid args `paused` for command `notification_pause`: invalid type: string \"yes\", expected a boolean"},
      {"notification_resize", R"({"height":true})",
       "invalid args `height` for command `notification_resize`: invalid type: boolean `true`, expected f64"},
      // Arguments are checked in declaration order: the first failure answers.
      {"toggle_override_binding", R"({"overrideId":1})",
       "invalid args `profileId` for command `toggle_override_binding`: command toggle_override_binding missing "
       "required key profileId"},
      // Well-formed calls reach the command, which needs the application state this table lacks.
      {"set_mixed_port", R"({"port":7890,"extra":1})", unregistered},
      {"set_mixed_port", R"({"port":7890.0})", unregistered},
      // An argument given twice counts with its last value.
      {"set_mixed_port", R"({"port":"7890","port":7890})", unregistered},
      {"traffic_stats", R"({"days":null})", "managed state `state` is not registered yet (command `traffic_stats`)"},
      {"clear_logs", "[1,2]", "managed state `state` is not registered yet (command `clear_logs`)"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.payload);
    EXPECT_FALSE(r.ok) << c.command << " " << c.payload.value_or("<bytes>");
    EXPECT_EQ(json::parse(r.json).get<std::string>(), c.want) << c.command << " " << c.payload.value_or("");
  }
}

// A bytes payload has no named arguments. set_mixed_port needs one and is refused at its first
// key, while core_status takes none and answers whatever the bytes are.
TEST_F(CommandTableTest, BytesPayloadsOnlySuitCommandsWithoutArguments) {
  auto r = shell_.invoke_bytes("main", "set_mixed_port", "\x01\x02").get();
  EXPECT_EQ(
      error(r),
      "invalid args `port` for command `set_mixed_port`: command set_mixed_port expected a value for key port but "
      "the IPC call used a bytes payload");
  // Registered only now: the refusal above comes before the state is needed, but core_status
  // without state would fail for that reason and prove nothing about the payload.
  register_state();
  auto ok = shell_.invoke_bytes("main", "core_status", "\x01").get();
  EXPECT_TRUE(ok.ok);
}

// No trimming, case folding or prefix matching: a changed letter case, a trailing space, the empty
// name and a bare prefix are all unknown commands, and the error repeats the name as it was sent.
TEST_F(CommandTableTest, NamesMatchExactly) {
  for (const char* name : {"core_Status", "core_status ", "", "core"}) {
    auto r = call(name);
    EXPECT_EQ(error(r), std::string("Command ") + name + " not found");
  }
}

// Replaces two bodies with probes. bind() changes only what runs; the row's kind and argument list
// stay, so the probes see arguments the table has already checked and may dereference them
// directly.
TEST_F(CommandTableTest, BoundHandlersGetTypedArgumentsSyncAndAsync) {
  std::thread::id async_thread;
  // A page's command serves the user's own action (it alone may ask for administrator rights),
  // on the pool as on the dispatching thread, and only while it runs.
  bool async_user = false, sync_user = false;
  // The probe writes to the test's locals from a pool thread. That is sound because call() returns
  // only after taking the reply from the future, so the writes are complete before the test reads
  // them.
  table_.bind("import_profile_url", [&](CommandContext& ctx) {
    async_thread = std::this_thread::get_id();
    async_user = velmoran::platform::serves_user_action();
    // An optional argument sent as null counts as absent, so has("name") is false for the call
    // below.
    json out = {{"url", *ctx.args.string("url")}, {"has_name", ctx.args.has("name")}};
    return reply_json(out.dump());
  });
  table_.bind("begin_node_delay_test", [&](CommandContext& ctx) {
    sync_user = velmoran::platform::serves_user_action();
    // An argument of JSON type arrives as text and has to be parsed here before it is nested; put
    // in as it is, it would become a quoted string in the reply.
    json out = {{"context", json::parse(*ctx.args.json("context"))}, {"count", *ctx.args.integer("nodeCount")}};
    return reply_json(out.dump());
  });
  // profile_id is no argument of this command; an unknown key is ignored and does not fail the
  // call.
  auto a = call("import_profile_url", R"({"url":"https://x","name":null,"profile_id":"stray"})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(json::parse(a.json), json::parse(R"({"url":"https://x","has_name":false})"));
  EXPECT_NE(async_thread, std::this_thread::get_id());  // async commands run on the pool

  // A sync command is answered before the dispatcher returns.
  auto f = shell_.invoke("main", "begin_node_delay_test",
                         R"({"context":{"pid":1,"revision":2},"nodeCount":18446744073709551615})");
  // Waits for no time at all: the future must already be ready when invoke() returns.
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  auto b = f.get();
  ASSERT_TRUE(b.ok) << b.json;
  EXPECT_EQ(json::parse(b.json)["count"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(json::parse(b.json)["context"]["revision"], 2);
  EXPECT_TRUE(async_user);
  EXPECT_TRUE(sync_user);
  // The test's own thread no longer counts as serving a user action once the commands are done.
  EXPECT_FALSE(velmoran::platform::serves_user_action());
}

// Commands that take seconds (a network check, a whole-tree copy, a diagnosis, a native dialog the
// user keeps open: the package dialogs, the log export's save panel), and every command whose body
// waits for a blocking worker (a download, the engine, the system's tools), leave the asynchronous
// commands answering: as many of one kind as the async pool has workers are held mid-body, and a
// quick asynchronous command still gets its answer. Which pool runs a command is the table's
// choice, so each row keeps its real kind and only its body is held.
TEST_F(CommandTableTest, LongCommandsLeaveQuickAsynchronousCommandsAnswering) {
  const std::size_t workers = velmoran::platform::async_pool().size();
  // A row on the blocking pool is held once for each async worker. With fewer blocking workers
  // than that, not all bodies could start, and the wait below would time out without saying
  // anything about the quick command.
  ASSERT_LE(workers, velmoran::platform::blocking_pool().size());
  // Each payload carries the arguments its row requires, because a call refused for its arguments
  // would never reach the held body. A new command with a long or waiting body belongs in this
  // list.
  const std::pair<const char*, const char*> commands[] = {
      // Work that takes seconds, or a native dialog.
      {"update_check_now", "{}"},
      {"update_install", "{}"},
      {"run_diagnosis", R"({"runId":"r"})"},
      {"diagnose_dns", R"({"domain":"a.example","recordType":"A"})"},
      {"sysproxy_fault_evidence", "{}"},
      {"export_config_package", "{}"},
      {"preview_config_package", "{}"},
      {"import_config_package", R"({"id":"p"})"},
      {"export_log_lines", R"({"lines":["[info] a"]})"},
      // Bodies that wait for a blocking worker: the command waits with them.
      {"import_profile_url", R"({"url":"https://a.example/s"})"},
      {"import_profile_content", R"({"name":"n","content":"c"})"},
      {"import_profile_file", R"({"path":"/p"})"},
      {"inspect_profile_import", R"({"content":"c"})"},
      {"update_profile", R"({"id":"p"})"},
      {"set_profile_interval", R"({"id":"p","intervalMin":5})"},
      {"rename_profile", R"({"id":"p","name":"n"})"},
      {"remove_profile", R"({"id":"p"})"},
      {"set_active_profile", R"({"id":"p"})"},
      {"sysproxy_toggle", "{}"},
      {"set_proxy_bypass", R"({"entries":[]})"},
      {"set_mixed_port", R"({"port":7890})"},
      {"set_allow_lan", R"({"enabled":true})"},
      {"tun_status", "{}"},
      {"set_tun", R"({"enable":true})"},
      {"set_linux_wireguard_coexist", R"({"enabled":true})"},
      {"coexist_detect", "{}"},
      {"diagnosis_enable_sysproxy", "{}"},
      {"diagnosis_disable_sysproxy", "{}"},
      {"notification_action", R"({"action":"retrySystemProxy"})"},
      {"set_core_mode", R"({"mode":"rule"})"},
      {"core_start", "{}"},
      {"core_stop", "{}"},
      {"core_restart", "{}"},
      {"engine_preflight", R"({"engine":"mihomo"})"},
      {"set_engine", R"({"engine":"mihomo"})"},
      {"core_install", "{}"},
      {"core_binary_info_for", R"({"engine":"mihomo"})"},
      // Bodies that render, run scripts, reload the engine, call its controller or wait for an opener.
      {"list_overrides", "{}"},
      {"create_override", R"({"name":"n","kind":"merge"})"},
      {"update_override", R"({"id":"o"})"},
      {"remove_override", R"({"id":"o"})"},
      {"set_override_enabled", R"({"id":"o","enabled":true})"},
      {"toggle_override_binding", R"({"profileId":"p","overrideId":"o","enabled":true})"},
      {"validate_overrides", "{}"},
      {"apply_overrides", "{}"},
      {"set_unified_delay", R"({"enabled":true})"},
      {"set_dns_settings", R"({"settings":{}})"},
      {"traffic_stats_clear", "{}"},
      // A forced save of the statistics, or a store commit with its flush to the device.
      {"traffic_stats_set_paused", R"({"paused":true})"},
      {"set_logs_save", R"({"enabled":true})"},
      {"set_logs_retention", R"({"days":7})"},
      {"current_outbound", "{}"},
      {"close_connection", R"({"id":"c"})"},
      {"open_logs_dir", "{}"},
      {"open_diagnosis_guide", R"({"url":"https://a.example/guide"})"},
      {"open_feedback_page", "{}"},
      {"set_activity_reporting", R"({"enabled":true})"},
  };
  for (const auto& [name, args] : commands) {
    SCOPED_TRACE(name);
    std::mutex mu;
    std::condition_variable cv;
    std::size_t started = 0;
    bool released = false;
    // The held body counts itself in and then sleeps until released. Waiting on cv gives the mutex
    // up, so the other bodies can get in and count themselves as well.
    ASSERT_TRUE(table_.bind(name, [&](CommandContext&) {
      std::unique_lock lock(mu);
      ++started;
      // notify_all, because the test thread and the bodies already held wait on the same cv;
      // waking just one might pick a held body and leave the test thread asleep.
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return reply_null();
    }));
    std::vector<std::future<IpcReply>> held;
    // With 4 async workers, 4 calls are made. If their bodies ran on the async pool they would
    // fill it, and the quick command would find no worker.
    for (std::size_t i = 0; i < workers; ++i) held.push_back(shell_.invoke("main", name, args));
    {
      std::unique_lock lock(mu);
      // The quick command is sent only after all bodies are known to be running. Sent earlier, it
      // could slip in before the workers were taken and the check would prove nothing.
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return started == workers; })) << started << " of " << workers;
    }
    // Every held command has a worker; the quick one must find another.
    auto quick = shell_.invoke("main", "set_update_auto_check", R"({"enabled":true})");
    // The outcome is kept and asserted only after the release. Leaving the test here would strand
    // the held bodies, which wait without a time limit.
    const bool answered = quick.wait_for(30s) == std::future_status::ready;
    {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
    // The bodies refer to this iteration's mu, cv and released, so every reply is awaited before
    // those go out of scope and before the assertion below can leave the test.
    for (auto& f : held) f.wait();
    ASSERT_TRUE(answered) << "the quick command waited behind the long ones";
    // The quick command keeps its real body, and its refusal for want of a state is answer enough:
    // it shows that the body got a worker.
    EXPECT_EQ(error(quick.get()), "managed state `state` is not registered yet (command `set_update_auto_check`)");
  }
}

// The reply is compared as text, so key order counts too: message appears only for a crashed
// engine, between state and running.
TEST_F(CommandTableTest, CoreStatusAnswersTheSupervisorsStatus) {
  EXPECT_EQ(error(call("core_status")), "managed state `state` is not registered yet (command `core_status`)");
  register_state();
  auto r = call("core_status");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json, R"({"state":"Stopped","running":null})");
  // Goes through the reference kept by the fixture; the command sees the change because the
  // registered state shares the same supervisor.
  engine::set_core_status(*manager_, engine::CoreStatus::crashed("exit 1"));
  EXPECT_EQ(call("core_status").json, R"({"state":"Crashed","message":"exit 1","running":null})");
}

// Changes the state directly and reads it back through the commands, which shows that they answer
// from the live state object and not from a copy taken at registration.
TEST_F(CommandTableTest, TakeoverAndEngineSettingsAnswerTheState) {
  EXPECT_EQ(error(call("sysproxy_status")), "managed state `state` is not registered yet (command `sysproxy_status`)");
  EXPECT_EQ(call("platform_capabilities").json, R"({"system_proxy":true,"tun":true,"app_update":true})");
  register_state();
  auto& state = *app_state_lookup(shell_);
  EXPECT_EQ(call("sysproxy_status").json, R"({"enabled":false,"port":0})");
  state.sysproxy->set_enabled_port(7897);
  EXPECT_EQ(call("sysproxy_status").json, R"({"enabled":true,"port":7897})");
  // Writes the list straight into the store without going through set_proxy_bypass, so this part
  // depends only on how get_engine_config reads it.
  state.store->write([](velmoran::app::state::StoreWriter& w) {
    w.replace([](velmoran::core::Store& s) { s.schema.engine.proxy_bypass = {"a.example", "<local>"}; });
  });
  auto config = call("get_engine_config");
  ASSERT_TRUE(config.ok) << config.json;
  EXPECT_EQ(config.json,
            R"({"engine":"mihomo","mixed_port":7897,"allow_lan":false,"flag_emoji":true,"unified_delay":true,)"
            R"("linux_wireguard_coexist":false,"proxy_bypass":["a.example","<local>"],"core_installed":false})");
  // A list the native rules refuse never reaches the store.
  EXPECT_EQ(error(call("set_proxy_bypass", R"({"entries":["ok","a b"]})")), "Invalid system proxy bypass rule: a b");
}

// register_state() is deliberately not called: the answer must not depend on the state, nor change
// from one call to the next.
TEST_F(CommandTableTest, PlatformCapabilitiesAreTheSameEveryTimeWithoutState) {
  for (int i = 0; i < 2; ++i) {
    auto r = call("platform_capabilities");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.json, R"({"system_proxy":true,"tun":true,"app_update":true})");
  }
}

// Rights go by window and command together: the notifications window may read the UI settings and
// clear notices, but may neither query the engine nor change the theme.
TEST_F(CommandTableTest, WindowRightsAndOrigin) {
  // With the state in place, a refusal below can only come from the window or the origin, not from
  // a missing state.
  register_state();
  EXPECT_EQ(error(call("core_status", "{}", "notifications")),
            "Command core_status is not allowed from the window notifications");
  EXPECT_EQ(error(call("set_theme", R"({"theme":"dark"})", "notifications")),
            "Command set_theme is not allowed from the window notifications");
  EXPECT_TRUE(call("get_ui_settings", "{}", "notifications").ok);
  attach_notices();
  EXPECT_TRUE(call("notification_clear_completed", "{}", "notifications").ok);
  // A call that belongs to no window is refused with a text of its own, different from that for a
  // window lacking the right.
  EXPECT_EQ(error(call("notification_ack_navigation", "{}", std::nullopt)), "current webview is not a WebviewWindow");
  // The last argument marks the call as not coming from the application's own pages. The same
  // command from the same window would otherwise be answered, so the origin alone decides here.
  auto foreign = shell_.invoke("main", "core_status", "{}", false).get();
  EXPECT_EQ(error(foreign), "IPC calls are accepted only from the application's own pages");
}
