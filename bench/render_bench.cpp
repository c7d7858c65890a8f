// Render of a large subscription for mihomo: a merge override, a custom group, a user rule, the
// application's DNS section and the runtime settings, each step reading and writing the whole
// text again as the pipeline does.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "bench/figure_reporter.h"
#include "bench/sample_profile.h"
#include "core/render/render.h"
#include "core/runtime/runtime_settings.h"

namespace {

using namespace velmoran::core;

std::string make_profile() {
  return velmoran::bench::make_sample_profile({{"HK", "JP", "SG", "US", "TW"}, 4000, "", false, 0, 2'500'000});
}

// Scripts are not part of this measure.
class NoScripts : public render::ScriptRunner {
 public:
  std::expected<std::string, render::ScriptError> run(std::string_view, std::string_view,
                                                      render::Deadline) const override {
    return std::unexpected(render::ScriptError{render::ScriptError::Kind::WorkerFailed, {}});
  }
};

StoreSchema make_store() {
  StoreSchema store;
  Profile p;
  p.id = "p1";
  p.content = make_profile();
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
  group.filter = "HK";
  store.custom_groups.push_back(group);
  store.user_rules.push_back({"u1", UserRuleKind::DomainSuffix, "user.example", "DIRECT", true});
  store.dns = {DnsMode::Custom, {"https://dns.example/dns-query"}, {"192.0.2.53"}, {}};
  store.engine.flag_emoji = false;
  return store;
}

void BM_render(benchmark::State& state) {
  const StoreSchema store = make_store();
  const NoScripts scripts;
  const render::RenderEnv env{scripts};
  runtime::RuntimeSettings settings;
  settings.secret = "secret";
  settings.mixed_port = 7890;
  settings.controller_port = 9090;
  for (auto _ : state) {
    auto rendered = render::render_engine_config(store, true, env);
    if (!rendered) {
      state.SkipWithError(render::render_error_message(rendered.error()).in(Language::English).c_str());
      return;
    }
    auto text = runtime::apply_runtime_settings(rendered->config, settings);
    if (!text) {
      state.SkipWithError(text.error().in(Language::English).c_str());
      return;
    }
    benchmark::DoNotOptimize(text->data());
  }
}

BENCHMARK(BM_render)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  fmt::print("profile: {} bytes\n", make_store().profiles.front().content.size());
  velmoran::bench::FigureReporter reporter;
  velmoran::bench::run_benchmarks(argc, argv, reporter);
  const double ms = reporter.time_of("BM_render");
  if (reporter.failed || ms <= 0) {
    fmt::print("render: unavailable (the run failed)\n");
    return 1;
  }
  fmt::print("render: {:.0f} ms\n", ms);
  return 0;
}
