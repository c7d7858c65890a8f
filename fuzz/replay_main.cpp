// The driver of a fuzz target without libFuzzer. With files or directories as arguments it runs
// every file (a directory's regular files, in name order) through LLVMFuzzerTestOneInput once:
// this is how the normal test run replays the corpus. Without arguments it runs standard input
// once, the form AFL++ and other outside fuzzers drive ("afl-fuzz -i seeds -o out -- ./x_replay").
// A failed check aborts the process with its message and the name of the input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace stdfs = std::filesystem;

void run(const std::string& bytes) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

bool run_file(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  velmoran::fuzz::current_input = file.string();
  run(bytes);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    const std::string bytes((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    velmoran::fuzz::current_input = "<standard input>";
    run(bytes);
    return 0;
  }
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const stdfs::path arg = argv[i];
    std::vector<stdfs::path> files;
    std::error_code ec;
    if (stdfs::is_directory(arg, ec)) {
      for (const auto& e : stdfs::directory_iterator(arg, ec))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      if (files.empty()) {
        std::fprintf(stderr, "%s holds no input\n", arg.c_str());
        return 1;
      }
    } else {
      files.push_back(arg);
    }
    for (const auto& f : files) {
      if (!run_file(f)) return 1;
      ++replayed;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
