// How long the window's synchronous commands wait while configuration changes run. The application
// is composed as the entry composes it (its wiring, setup and command table, a headless shell)
// over a data directory with a 2 MB subscription profile, one bound script override that takes
// about 0.5 s in the real script worker, and a custom group; the engine is the stand-in under both
// engine names. First `list_profiles` is polled through the command table on the main thread with
// nothing else running (after the start has settled, and after the changes); then while another
// thread runs `update_profile` and `set_engine` in turn. The worst reply during the changes over the idle median is the
// figure (the goal is 3 or less).
//
//   ui_latency_bench [--rounds N]   (default 3 rounds of one update and one engine switch)
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/ipc/command_table.h"
#include "app/language/message_language.h"
#include "app/platform/clock/clock.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/script_worker/runner.h"
#include "app/setup.h"
#include "app/wiring.h"
#include "bench/sample_profile.h"
#include "core/store/store_file.h"
#include "core/store/store_schema.h"
#include "standins/engine/test_harness.h"
#include "standins/engine/testing/http_server.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace app = velmoran::app;
namespace core = velmoran::core;

namespace {

const fs::path kEngine = fs::path(STANDIN_ENGINE_DIR) / "velmoran_standin_engine";

// The 2 MB profile with its own mixed port and a group the custom group can sit beside.
std::string profile_text(std::uint16_t port) {
  std::string text = velmoran::bench::make_sample_profile({.regions = {"HK", "JP", "SG", "US"},
                                                           .proxies = 4000,
                                                           .name_suffix = "",
                                                           .dns = false,
                                                           .rules = 0,
                                                           .min_bytes = 2u << 20});
  const std::string from = "mixed-port: 7890";
  text.replace(text.find(from), from.size(), fmt::format("mixed-port: {}", port));
  return text;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));

  const fs::path home = fs::temp_directory_path() / fmt::format("velmoran-ui-latency-{}", ::getpid());
  const fs::path data = home / "data";
  fs::create_directories(data / "binaries");
  ::setenv("HOME", home.c_str(), 1);
  ::chmod(data.c_str(), 0700);
  for (const char* name : {"mihomo", "sing-box"}) {
    fs::copy_file(kEngine, data / "binaries" / name, fs::copy_options::overwrite_existing);
    ::chmod((data / "binaries" / name).c_str(), 0755);
  }

  const std::uint16_t port = velmoran::standin::test::free_port();
  const std::string content = profile_text(port);
  // The subscription's server: the same body for every request.
  velmoran::standin::test::LoopbackHttpServer server([&](const velmoran::standin::test::HttpRequest&) {
    return velmoran::standin::test::engine_reply::raw(200, {"Content-Type: text/plain"}, content);
  });
  auto schema = core::default_store_schema();
  schema.engine.mixed_port = port;
  schema.overrides = {core::OverrideDef{
      "slow", "slow", core::OverrideKind::Script, true,
      "function main(c) { const end = Date.now() + 500; while (Date.now() < end) {} return c; }", std::nullopt}};
  core::Profile p;
  p.id = p.name = "p1";
  p.kind = core::ProfileKind::Remote;
  p.url = server.url("/sub");
  p.content = content;
  p.override_ids = {"slow"};
  schema.profiles = {p};
  schema.active_profile = "p1";
  core::Group group;
  group.id = "g1";
  group.profile_id = "p1";
  group.name = "Mine";
  group.members = {"HK 0000", "JP 0001"};
  group.url = "https://example.com/204";
  group.interval = 300;
  group.tolerance = 50;
  schema.custom_groups = {group};
  {
    std::ofstream(data / "store.json") << *core::serialize_store_pretty(schema);
    ::chmod((data / "store.json").c_str(), 0600);
  }

  int status = 0;
  {
    velmoran::platform::HeadlessShell shell;
    app::script_worker::WorkerProcessRunner scripts{fs::path(VELMORAN_APP)};
    app::Wiring wiring{shell, velmoran::platform::system_clock(), &scripts};
    app::ipc::CommandTable table{wiring.command_families()};
    shell.set_ipc_handler([&](velmoran::platform::IpcCall& call) { return table.dispatch(call); });
    auto call = [&](const std::string& command, const json& args = json::object()) {
      auto f = shell.invoke("main", command, args.dump());
      while (f.wait_for(1ms) != std::future_status::ready) shell.drain_main();
      return f.get();
    };
    app::SetupOptions o;
    o.data_dir = data;
    o.wiring = &wiring;
    o.start_background = false;
    if (auto r = app::setup_app(shell, o); !r) {
      std::fprintf(stderr, "setup failed: %s\n", app::localized(r.error()).c_str());
      return 1;
    }
    if (auto r = call("core_start"); !r.ok) {
      std::fprintf(stderr, "core_start failed: %s\n", r.json.c_str());
      return 1;
    }
    // One list_profiles through the command table, on this (the main) thread.
    auto poll = [&] {
      const auto t0 = Clock::now();
      auto f = shell.invoke("main", "list_profiles", "{}");
      f.wait();
      const auto took = Clock::now() - t0;
      shell.drain_main();
      return took;
    };

    // Nothing else running: after the start has settled, and again after the changes.
    std::vector<double> idle;
    auto poll_idle = [&] {
      for (int i = 0; i < 60; ++i) {
        idle.push_back(ms(poll()));
        std::this_thread::sleep_for(20ms);
      }
    };
    std::this_thread::sleep_for(3s);
    poll_idle();

    std::atomic<bool> done{false};
    std::string failure;
    std::thread changes([&] {
      for (int r = 0; r < rounds && failure.empty(); ++r) {
        for (const auto& [command, args] :
             {std::pair<std::string, json>{"update_profile", {{"id", "p1"}}},
              std::pair<std::string, json>{"set_engine", {{"engine", r % 2 == 0 ? "singbox" : "mihomo"}}}}) {
          auto f = shell.invoke("main", command, args.dump());
          auto reply = f.get();
          if (!reply.ok) failure = command + ": " + reply.json;
        }
      }
      done = true;
    });
    std::vector<double> busy;
    while (!done) {
      busy.push_back(ms(poll()));
      std::this_thread::sleep_for(20ms);
    }
    changes.join();
    std::this_thread::sleep_for(3s);
    poll_idle();
    std::sort(idle.begin(), idle.end());
    const double idle_median = idle[idle.size() / 2];
    if (!failure.empty()) {
      std::fprintf(stderr, "a change failed: %s\n", failure.c_str());
      status = 1;
    }
    std::sort(busy.begin(), busy.end());
    const double worst = busy.empty() ? 0 : busy.back();
    const double busy_median = busy.empty() ? 0 : busy[busy.size() / 2];
    std::printf("list_profiles idle: median %.2f ms, worst %.2f ms (%zu replies)\n", idle_median, idle.back(),
                idle.size());
    std::printf(
        "list_profiles during %d update_profile + set_engine rounds: median %.2f ms, worst %.2f ms (%zu "
        "replies)\n",
        rounds, busy_median, worst, busy.size());
    std::printf("ui latency ratio: %.2f\n", idle_median > 0 ? worst / idle_median : 0.0);
    (void)call("core_stop");
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return status;
}
