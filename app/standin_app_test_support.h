#pragma once
// Tests of the composed application over the stand-in engine: a profile both engines run, and the
// stand-in installed in the data directory's `binaries` under an engine's name.
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace velmoran::app::test_support {

// One Shadowsocks node named `node` in a selector group PROXY, everything direct.
inline std::string standin_profile_text(std::uint16_t port, const std::string& node) {
  return "mixed-port: " + std::to_string(port) + "\nmode: rule\nproxies:\n  - {name: " + node +
         ", type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: p}\nproxy-groups:\n  - {name: "
         "PROXY, type: select, proxies: [" +
         node + "]}\nrules:\n  - MATCH,DIRECT\n";
}

// The stand-in engine copied to `<data>/binaries/<name>`, executable.
inline void install_standin_engine(const std::filesystem::path& data, const std::string& name) {
  const std::filesystem::path target = data / "binaries" / name;
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(std::filesystem::path(STANDIN_ENGINE_DIR) / "velmoran_standin_engine", target,
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod(target.c_str(), 0755);
}

}  // namespace velmoran::app::test_support
