#pragma once
// Tests of the composed application over the stand-in engine: a profile both engines run, the
// stand-in installed in the data directory's `binaries` under an engine's name, and the application
// composed over such a data directory and driven through its command table.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "app/data/test_home.h"
#include "app/ipc/command_table.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/setup.h"
#include "app/wiring.h"
#include "core/store/store_file.h"
#include "core/store/store_schema.h"

namespace velmoran::app::test_support {

// One Shadowsocks node named `node` in a selector group PROXY, everything direct.
inline std::string standin_profile_text(std::uint16_t port, const std::string& node) {
  return "mixed-port: " + std::to_string(port) + "\nmode: rule\nproxies:\n  - {name: " + node +
         ", type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: p}\nproxy-groups:\n  - {name: "
         "PROXY, type: select, proxies: [" +
         node + "]}\nrules:\n  - MATCH,DIRECT\n";
}

// The default store with one profile "p1" of `content`, active, on mixed port `port`.
inline core::StoreSchema one_profile_store(std::uint16_t port, const std::string& content) {
  auto schema = core::default_store_schema();
  schema.engine.mixed_port = port;
  core::Profile p;
  p.id = "p1";
  p.name = "p1";
  p.content = content;
  schema.profiles.push_back(p);
  schema.active_profile = "p1";
  return schema;
}

// The stand-in engine copied to `<data>/binaries/<name>`, executable.
inline void install_standin_engine(const std::filesystem::path& data, const std::string& name) {
  const std::filesystem::path target = data / "binaries" / name;
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(std::filesystem::path(STANDIN_ENGINE_DIR) / "velmoran_standin_engine", target,
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod(target.c_str(), 0755);
}

// The application over `data`, whose store is `schema` and whose engine is the stand-in under
// `engine_name`; commands go through the command table as the window sends them.
class StandinApp {
 public:
  StandinApp(const std::filesystem::path& data, const core::StoreSchema& schema, const std::string& engine_name,
             const core::render::ScriptRunner* scripts = nullptr)
      : data_(data), wiring(shell, platform::system_clock(), scripts), table(wiring.command_families()) {
    write_file(data / "store.json", *core::serialize_store_pretty(schema), 0600);
    ::chmod(data.c_str(), 0700);
    install_standin_engine(data, engine_name);
    shell.set_ipc_handler([this](platform::IpcCall& call) { return table.dispatch(call); });
  }

  // The setup over the data directory, nothing started in the background.
  [[nodiscard]] Result<void> set_up() {
    SetupOptions o;
    o.data_dir = data_;
    o.wiring = &wiring;
    o.start_background = false;
    return setup_app(shell, o);
  }
  std::future<platform::IpcReply> invoke(const std::string& command,
                                         const nlohmann::json& args = nlohmann::json::object()) {
    return shell.invoke("main", command, args.dump());
  }
  // The reply's JSON, "ERR <text>" for an error, "TIMEOUT" after 300 s without one.
  static std::string answer(std::future<platform::IpcReply>& f) {
    if (f.wait_for(std::chrono::seconds(300)) != std::future_status::ready) return "TIMEOUT";
    auto r = f.get();
    return r.ok ? r.json : "ERR " + r.json;
  }
  std::string call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    auto f = invoke(command, args);
    return answer(f);
  }

 private:
  std::filesystem::path data_;

 public:
  platform::HeadlessShell shell;
  Wiring wiring;
  ipc::CommandTable table;
};

}  // namespace velmoran::app::test_support
