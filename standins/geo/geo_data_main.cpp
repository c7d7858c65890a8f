// Writes the stand-in geo data files into the directory given as the only argument:
//   geoip.metadb  4,000,000 bytes: zeros, then the 14-byte MaxMind DB metadata marker at the end;
//   geosite.dat     500,000 bytes of zeros.
// Their contents never change, so their SHA-256 digests are pinned like those of real releases.
#include <cstdio>
#include <string>

namespace {

bool write(const std::string& path, std::size_t size, const std::string& tail) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const std::string zeros(size - tail.size(), '\0');
  const bool ok = std::fwrite(zeros.data(), 1, zeros.size(), f) == zeros.size() &&
                  std::fwrite(tail.data(), 1, tail.size(), f) == tail.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: velmoran_standin_geo_data DIRECTORY\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string marker =
      "\xAB\xCD\xEF"
      "MaxMind.com";
  if (!write(dir + "/geoip.metadb", 4'000'000, marker) || !write(dir + "/geosite.dat", 500'000, "")) {
    std::perror("velmoran_standin_geo_data");
    return 1;
  }
  return 0;
}
