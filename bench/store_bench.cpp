// Saving the store against the bare cost of putting the same bytes on disk.
//
// The store holds five profiles of 2 MiB each. One save copies the previous store.json into a
// snapshot, prunes the snapshots, serializes the document and writes it atomically; the reference
// writes the serialized bytes with one plain write and fsync. Reopening is measured too. The last
// line is the figure: "store_save ratio: X" (save time / plain write time).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "bench/figure_reporter.h"
#include "core/fs/file_ops.h"
#include "core/store/store_file.h"

namespace {

namespace stdfs = std::filesystem;
using namespace velmoran::core;

// Three benchmarks share one document, and each works in a temporary directory of its own that
// goes away when it returns. The save and reopen benchmarks go through the library's open and save
// calls, while the reference serializes once before its loop and then times open, write, fsync and
// close. main runs them, then looks up two of the times by benchmark name, so those strings must
// match the function names. The reopen time is measured but takes no part in the ratio.
constexpr std::size_t kProfileBytes = 2 * 1024 * 1024;

std::string profile_content(int n) {
  std::string out = "proxies:\n";
  for (int i = 0; out.size() < kProfileBytes; ++i) {
    // The last two octets count entries: i = 300 gives 10.n.1.44.
    out += fmt::format("  - {{name: \"node-{}-{}\", type: ss, server: 10.{}.{}.{}, port: 443, cipher: aes-128-gcm}}\n",
                       n, i, n, (i / 256) % 256, i % 256);
  }
  // The loop ends on the first entry that reaches or passes 2,097,152 bytes, so this only ever
  // cuts, possibly inside the last entry. Each profile therefore has exactly the same size.
  out.resize(kProfileBytes);
  return out;
}

StoreSchema big_document() {
  StoreSchema s = default_store_schema();
  for (int n = 0; n < 5; ++n) {
    Profile p;
    p.id = fmt::format("{:032x}", n + 1);
    p.name = fmt::format("Subscription {}", n + 1);
    p.kind = ProfileKind::Remote;
    p.url = fmt::format("https://sub.example/{}", n + 1);
    p.content = profile_content(n);
    p.update_interval_min = 720;
    p.last_updated = 1700000000u + static_cast<unsigned>(n);
    s.profiles.push_back(std::move(p));
  }
  // Set after the loop, because the id is read from the list the profiles were moved into.
  s.active_profile = s.profiles.front().id;
  return s;
}

struct Scratch {
  stdfs::path dir;
  Scratch() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
    std::string tmpl = (stdfs::temp_directory_path() / "velmoran-store-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    // With the error code a failed removal is ignored instead of throwing out of the destructor.
    stdfs::remove_all(dir, ec);
  }
};

// Built on the first call and kept, since the library may enter a benchmark function several times
// while it settles the number of iterations.
const StoreSchema& document() {
  static const StoreSchema doc = big_document();
  return doc;
}

void BM_SaveStore(benchmark::State& state) {
  Scratch scratch;
  auto opened = open_store(scratch.dir);
  if (!opened) {
    state.SkipWithError(opened.error().message().in(Language::English).c_str());
    return;
  }
  Store store = std::move(*opened);
  store.schema = document();
  if (!save_store(store)) {  // the file a real save snapshots first
    state.SkipWithError("first save failed");
    return;
  }
  for (auto _ : state) {
    if (auto ok = save_store(store); !ok) {
      state.SkipWithError(ok.error().message().in(Language::English).c_str());
      return;
    }
  }
  // The size comes from the file just saved, read after the loop so that the read is not timed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(fs::read_file(store.path)->size()));
}

void BM_PlainWriteFsync(benchmark::State& state) {
  Scratch scratch;
  const std::string bytes = *serialize_store_pretty(document());
  const stdfs::path target = scratch.dir / "store.json";
  for (auto _ : state) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The order matters: nothing is written without a descriptor, and fsync runs only after a
    // complete write. The failure branch closes the descriptor only if open gave one.
    if (fd < 0 || !fs::write_all_fd(fd, bytes) || ::fsync(fd) != 0) {
      state.SkipWithError("plain write failed");
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_ReopenStore(benchmark::State& state) {
  Scratch scratch;
  Store store = *open_store(scratch.dir);
  store.schema = document();
  if (!save_store(store)) {
    state.SkipWithError("save failed");
    return;
  }
  for (auto _ : state) {
    auto reopened = open_store(scratch.dir);
    // This comparison of about 10 MiB of profile text is inside the timed loop, so the reopen time
    // includes it.
    if (!reopened || reopened->recovery || reopened->schema != document()) {
      state.SkipWithError("reopened store differs from the saved one");
      return;
    }
    benchmark::DoNotOptimize(reopened->schema.profiles.data());
  }
}

BENCHMARK(BM_SaveStore)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PlainWriteFsync)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReopenStore)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  velmoran::bench::FigureReporter reporter;
  velmoran::bench::run_benchmarks(argc, argv, reporter);
  const double save = reporter.time_of("BM_SaveStore");
  const double plain = reporter.time_of("BM_PlainWriteFsync");
  // Also keeps the division below from a zero divisor.
  if (reporter.failed || save <= 0 || plain <= 0) {
    fmt::print(stderr, "store_save: a benchmark failed or did not run\n");
    return 1;
  }
  fmt::print("save {:.2f} ms, plain write+fsync {:.2f} ms\n", save, plain);
  fmt::print("store_save ratio: {:.2f}\n", save / plain);
  return 0;
}
