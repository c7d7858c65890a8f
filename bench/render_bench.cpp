// A full render of a large subscription (a merge override, a custom group, a user rule, the
// application's DNS section, the runtime settings and flag emoji) against the parser library's own
// parse and emit of the same text in the same run; and the same render for sing-box, converted.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "bench/figure_reporter.h"
#include "bench/library_roundtrip.h"
#include "bench/sample_profile.h"
#include "core/render/render.h"
#include "core/runtime/runtime_settings.h"

namespace {

using namespace velmoran::core;

// 2.5 MB: 5,000 vmess nodes whose names name a region (so flag emoji rename every one of them),
// one group of them all and 30,000 rules.
const std::string& profile() {
  static const std::string text =
      velmoran::bench::make_sample_profile({{"香港", "日本", "新加坡", "美国", "台湾"}, 5000, "", true, 30000, 0});
  return text;
}

// Scripts are not part of this measure.
class NoScripts : public render::ScriptRunner {
 public:
  std::expected<std::string, render::ScriptError> run(std::string_view, std::string_view,
                                                      render::Deadline) const override {
    return std::unexpected(render::ScriptError{render::ScriptError::Kind::WorkerFailed, {}});
  }
};

StoreSchema make_store(EngineKind engine) {
  StoreSchema store;
  Profile p;
  p.id = "p1";
  p.content = profile();
  p.override_ids = {"o1"};
  store.profiles.push_back(std::move(p));
  store.active_profile = "p1";
  store.overrides.push_back(
      {"o1", "prepend", OverrideKind::Merge, true, "+rules: [\"DOMAIN,a.example,DIRECT\"]\n", {}});
  Group group;
  group.id = "g1";
  group.profile_id = "p1";
  group.name = "Mine";
  group.membership = GroupMembership::Filter;
  group.filter = "香港";
  store.custom_groups.push_back(group);
  store.user_rules.push_back({"u1", UserRuleKind::DomainSuffix, "user.example", "DIRECT", true});
  store.engine.engine = engine;
  store.engine.flag_emoji = true;
  if (engine == EngineKind::Mihomo) {
    store.dns = {DnsMode::Custom, {"https://dns.example/dns-query"}, {"192.0.2.53"}, {}};
  } else {
    // sing-box takes the profile without its own dns section, and one upstream of each kind.
    auto& content = store.profiles.front().content;
    content.erase(content.find("dns:\n"), content.find("proxies:\n") - content.find("dns:\n"));
    store.dns = {DnsMode::Custom, {"https://dns.example/dns-query"}, {"192.0.2.53"}, {}};
  }
  return store;
}

runtime::RuntimeSettings settings(EngineKind engine) {
  runtime::RuntimeSettings s;
  s.secret = "secret";
  s.mixed_port = 7890;
  s.controller_port = 9090;
  s.engine = engine;
  return s;
}

void run_render(benchmark::State& state, EngineKind engine) {
  const StoreSchema store = make_store(engine);
  const NoScripts scripts;
  const render::RenderEnv env{scripts};
  const auto s = settings(engine);
  for (auto _ : state) {
    auto rendered = runtime::render_for_engine(store, true, s, env);
    if (!rendered) {
      const auto& f = rendered.error();
      const auto message = f.final_failure ? *f.final_failure : render::render_error_message(f.error);
      state.SkipWithError(message.in(Language::English).c_str());
      return;
    }
    benchmark::DoNotOptimize(rendered->config.data());
  }
}

void BM_render(benchmark::State& state) { run_render(state, EngineKind::Mihomo); }
void BM_render_singbox(benchmark::State& state) { run_render(state, EngineKind::Singbox); }

// The reference: the parser library builds its document of the profile and emits it again.
void BM_library_roundtrip(benchmark::State& state) {
  const std::string& text = profile();
  std::string out;
  for (auto _ : state) {
    if (!velmoran::bench::library_roundtrip(text, out)) {
      state.SkipWithError("the library refused the text");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// This thread's processor time in milliseconds: time the thread spent off the processor (other work
// of a shared machine) is not counted.
double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Ratios {
  double mihomo = 0;
  double singbox = 0;
};

// The figure: the three are run in turn, round after round, so that each round's renders and its
// library round trip meet the same machine; the median of the rounds' ratios. (The table above runs
// each benchmark apart, seconds from the others, and its times move with the machine's load.)
std::optional<Ratios> interleaved_ratios(int rounds) {
  const NoScripts scripts;
  const render::RenderEnv env{scripts};
  const StoreSchema mihomo_store = make_store(EngineKind::Mihomo);
  const StoreSchema singbox_store = make_store(EngineKind::Singbox);
  const auto mihomo_settings = settings(EngineKind::Mihomo);
  const auto singbox_settings = settings(EngineKind::Singbox);
  std::string out;
  std::vector<double> mihomo, singbox;
  for (int i = 0; i < rounds; ++i) {
    double start = thread_ms();
    if (!velmoran::bench::library_roundtrip(profile(), out)) return std::nullopt;
    const double library = thread_ms() - start;
    start = thread_ms();
    auto m = runtime::render_for_engine(mihomo_store, true, mihomo_settings, env);
    const double mihomo_ms = thread_ms() - start;
    start = thread_ms();
    auto s = runtime::render_for_engine(singbox_store, true, singbox_settings, env);
    const double singbox_ms = thread_ms() - start;
    if (!m || !s || library <= 0) return std::nullopt;
    mihomo.push_back(mihomo_ms / library);
    singbox.push_back(singbox_ms / library);
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  return Ratios{median(mihomo), median(singbox)};
}

BENCHMARK(BM_library_roundtrip)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_render)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_render_singbox)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  fmt::print("profile: {} bytes\n", profile().size());
  // A run of some of the benchmarks (as under a profiler) makes no figure.
  const bool filtered = std::any_of(
      argv + 1, argv + argc, [](const char* a) { return std::string_view(a).starts_with("--benchmark_filter"); });
  velmoran::bench::FigureReporter reporter;
  velmoran::bench::run_benchmarks(argc, argv, reporter);
  if (reporter.failed) {
    fmt::print("render ratio: unavailable (a run failed)\n");
    return 1;
  }
  if (filtered) return 0;
  constexpr int kRounds = 21;
  const auto ratios = interleaved_ratios(kRounds);
  if (!ratios) {
    fmt::print("render ratio: unavailable (a run failed)\n");
    return 1;
  }
  fmt::print("median of {} rounds, each of the library round trip and both renders in turn:\n", kRounds);
  fmt::print("render (sing-box) ratio: {:.2f}\n", ratios->singbox);
  fmt::print("render ratio: {:.2f}\n", ratios->mihomo);
  return 0;
}
