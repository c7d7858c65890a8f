// The asset packer: turns the UI's build output into the C++ source of the executable's asset table.
//   velmoran_asset_packer --out <file.cpp> --config <app.conf.json> [--dist <dir>] [--release] [--quality <0-11>]
// Without a built UI (no index.html in the folder) a placeholder page is packed, so that the native
// build never depends on the web build having run.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/asset_pack.h"

namespace fs = std::filesystem;
using velmoran::tools::pack_directory;
using velmoran::tools::pack_files;

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "asset packer: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, dist, config;
  bool release = false;
  int quality = 11;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--out")
      out = value();
    else if (a == "--dist")
      dist = value();
    else if (a == "--config")
      config = value();
    else if (a == "--release")
      release = true;
    else if (a == "--quality")
      quality = std::atoi(value().c_str());
    else
      return fail("unknown argument " + a);
  }
  if (out.empty() || config.empty()) return fail("--out and --config are required");

  std::ifstream cin_(config, std::ios::binary);
  std::stringstream cbuf;
  cbuf << cin_.rdbuf();
  if (!cin_) return fail("cannot read " + config);
  auto conf = nlohmann::ordered_json::parse(cbuf.str(), nullptr, false);
  if (!conf.is_object()) return fail(config + " is not a JSON object");
  // The development policy and server never ship in a release build.
  if (release) {
    if (conf.contains("security")) conf["security"].erase("devCsp");
    conf.erase("devUrl");
  }

  std::error_code ec;
  auto table = !dist.empty() && fs::is_regular_file(fs::path(dist) / "index.html", ec)
                   ? pack_directory(dist, quality)
                   : pack_files({{"/index.html", velmoran::tools::placeholder_page()}}, quality);
  if (!table) return fail(table.error());
  if (dist.empty() || !fs::is_regular_file(fs::path(dist) / "index.html", ec))
    std::fprintf(stderr, "asset packer: no built UI in %s; packing a placeholder page\n", dist.c_str());

  const std::string source = velmoran::tools::table_source(*table, conf.dump());
  // An unchanged table keeps its file and its time, so nothing that is built from it is built again.
  {
    std::ifstream current(out, std::ios::binary);
    std::stringstream bytes;
    bytes << current.rdbuf();
    if (current && bytes.str() == source) return 0;
  }
  const std::string tmp = out + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << source;
    if (!f) return fail("cannot write " + tmp);
  }
  fs::rename(tmp, out, ec);
  if (ec) return fail("cannot write " + out + ": " + ec.message());
  return 0;
}
