// Resident memory over many updates of a large active profile. The application is composed as the
// entry composes it (its wiring, setup and command table, a headless shell, the status menu in
// process) over a data directory whose active profile is a 17,000-node subscription served by a
// loopback server; the engine is the stand-in. Each round updates the profile through the command
// table (the server's text differs by one node's port each time, so every update is a real change
// that the engine reloads and the status menu reloads and tests), while this thread runs the main
// thread's tasks. The resident size of this process after the first update and after the last (each
// after the same rest) are printed, and their ratio is the figure (the goal is 1.5 or less).
//
//   update_memory_bench [--rounds N] [--nodes N]   (default 60 updates of 17,000 nodes)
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

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/ipc/command_table.h"
#include "app/language/message_language.h"
#include "app/platform/clock/clock.h"
#include "app/platform/shell/headless/headless_shell.h"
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
namespace app = velmoran::app;
namespace core = velmoran::core;

namespace {

const fs::path kEngine = fs::path(STANDIN_ENGINE_DIR) / "velmoran_standin_engine";

// The resident size of this process, in MiB.
double resident_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 60;
  int nodes = 17000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--nodes") nodes = std::max(1, std::atoi(argv[i + 1]));
  }

  const fs::path home = fs::temp_directory_path() / fmt::format("velmoran-update-memory-{}", ::getpid());
  const fs::path data = home / "Library/Application Support/com.norvale.velmoran";
  fs::create_directories(data / "binaries");
  ::setenv("HOME", home.c_str(), 1);
  ::chmod(data.c_str(), 0700);
  fs::copy_file(kEngine, data / "binaries" / "mihomo", fs::copy_options::overwrite_existing);
  ::chmod((data / "binaries" / "mihomo").c_str(), 0755);

  const std::uint16_t port = velmoran::standin::test::free_port();
  std::string base = velmoran::bench::make_sample_profile(
      {.regions = {"HK", "JP", "SG", "US"}, .proxies = nodes, .name_suffix = "", .dns = false, .rules = 2000});
  const std::string from = "mixed-port: 7890";
  base.replace(base.find(from), from.size(), fmt::format("mixed-port: {}", port));
  // The subscription's text of round `r`: one node's port moves.
  std::atomic<int> round{0};
  const std::string port_line = "    port: 10000\n";
  auto text_of = [&](int r) {
    std::string t = base;
    t.replace(t.find(port_line), port_line.size(), fmt::format("    port: {}\n", 20000 + r));
    return t;
  };
  velmoran::standin::test::LoopbackHttpServer server([&](const velmoran::standin::test::HttpRequest&) {
    return velmoran::standin::test::engine_reply::raw(200, {"Content-Type: text/plain"}, text_of(round.load()));
  });
  auto schema = core::default_store_schema();
  schema.engine.mixed_port = port;
  core::Profile p;
  p.id = p.name = "p1";
  p.kind = core::ProfileKind::Remote;
  p.url = server.url("/sub");
  p.content = text_of(0);
  schema.profiles = {p};
  schema.active_profile = "p1";
  {
    std::ofstream(data / "store.json") << *core::serialize_store_pretty(schema);
    ::chmod((data / "store.json").c_str(), 0600);
  }

  int status = 0;
  {
    velmoran::platform::HeadlessShell shell;
    app::Wiring wiring{shell, velmoran::platform::system_clock(), nullptr};
    app::ipc::CommandTable table{wiring.command_families()};
    shell.set_ipc_handler([&](velmoran::platform::IpcCall& call) { return table.dispatch(call); });
    auto call = [&](const std::string& command, const json& args = json::object()) {
      auto f = shell.invoke("main", command, args.dump());
      while (f.wait_for(1ms) != std::future_status::ready) shell.drain_main();
      return f.get();
    };
    // Runs the main thread's tasks for a while: the status menu's rows and menus land there.
    auto rest = [&](std::chrono::milliseconds d) {
      const auto end = std::chrono::steady_clock::now() + d;
      while (std::chrono::steady_clock::now() < end) {
        shell.drain_main();
        std::this_thread::sleep_for(5ms);
      }
    };
    app::SetupOptions o;
    o.data_dir = data;
    o.wiring = &wiring;
    o.start_background = false;
    if (auto r = app::setup_app(shell, o); !r) {
      std::fprintf(stderr, "setup failed: %s\n", app::localized(r.error()).c_str());
      return 1;
    }
    if (auto r = wiring.status_menu()->install(std::nullopt); !r) {
      std::fprintf(stderr, "status menu: %s\n", app::localized(r.error()).c_str());
      return 1;
    }
    if (auto r = call("core_start"); !r.ok) {
      std::fprintf(stderr, "core_start failed: %s\n", r.json.c_str());
      return 1;
    }
    wiring.status_menu()->spawn_proxy_groups_refresh(false);
    rest(3s);
    std::printf("started: %.1f MiB resident\n", resident_mib());

    double first = 0, last = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 1; r <= rounds && status == 0; ++r) {
      round = r;
      if (auto reply = call("update_profile", {{"id", "p1"}}); !reply.ok) {
        std::fprintf(stderr, "update %d failed: %s\n", r, reply.json.c_str());
        status = 1;
        break;
      }
      if (r == 1 || r == rounds) {
        rest(8s);
        const double now = resident_mib();
        if (r == 1) first = now;
        last = now;
        std::printf("after update %d: %.1f MiB resident\n", r, now);
      } else if (r % 10 == 0) {
        std::printf("after update %d: %.1f MiB resident (%.0f s)\n", r, resident_mib(),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
      std::fflush(stdout);
    }
    (void)call("core_stop");
    if (status == 0) std::printf("update memory ratio: %.2f\n", first > 0 ? last / first : 0.0);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return status;
}
