// Import of two subscriptions into stored profiles: a Base64 body of 4,096 share links and a
// 2.5 MB Clash configuration, each recognised, converted, checked against the engine and saved
// with the store. The figure is the import time over one bare YAML parse and emit of the same
// profile content, measured in the same run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "app/state/config_change.h"
#include "app/platform/clock/clock.h"
#include "app/platform/shell/headless/headless_shell.h"
#include "app/profiles/context.h"
#include "app/profiles/import.h"
#include "app/language/message_language.h"
#include "bench/figure_reporter.h"
#include "bench/sample_profile.h"
#include "core/render/render.h"
#include "core/share_links/subscription.h"
#include "core/text/base64.h"
#include "core/yaml/yaml.h"

namespace {

using namespace velmoran;
namespace fs = std::filesystem;

std::string make_base64_subscription() {
  std::string links;
  for (int i = 0; i < 4096; ++i) {
    links += fmt::format(
        "vless://b831381d-6324-4d53-ad4f-{:012x}@node{}.example.net:{}?security=tls&sni=node{}.example.net&type=ws&"
        "path=%2Fws%2F{}&host=cdn{}.example.net#HK%20{:04d}\n",
        i, i, 10000 + i % 50000, i, i, i % 7, i);
  }
  return core::text::base64_encode(links, core::text::Base64Alphabet::standard, core::text::Base64Padding::required);
}

std::string make_clash_subscription() {
  return bench::make_sample_profile({{"HK", "JP", "SG", "US", "TW"}, 4000, "", false, 0, 2'500'000});
}

class NoScripts final : public core::render::ScriptRunner {
 public:
  std::expected<std::string, core::render::ScriptError> run(std::string_view, std::string_view,
                                                            core::render::Deadline) const override {
    return std::unexpected(core::render::ScriptError{});
  }
};

// The profiles subsystem with a real store in a temporary directory; the engine is not running.
class Mediator final : public app::profiles::Mediator {
 public:
  app::engine::CoreStatus engine_status() override { return {}; }
  bool stop_core() override { return true; }
  app::Result<void> start_core() override { return {}; }
  std::optional<std::uint16_t> recorded_sysproxy_port() override { return std::nullopt; }
  app::Result<void> restore_network_proxy() override { return {}; }
  std::expected<void, app::profiles::RuleSetRefreshFailure> refresh_rule_set(const std::string&) override { return {}; }
  std::optional<std::string> ask(const std::string&, const std::string&, const std::string&,
                                 const std::string&) override {
    return std::nullopt;
  }
};

// Nobody listens, and no window is shown.
class Silent final : public app::state::Events, public app::window::Presenter {
 public:
  void emit(std::string_view, const std::string&) override {}
  void publish(core::notices::Notice) override {}
  void refresh_status_menu() override {}
  void present_main_window(std::optional<std::string>) override {}
};

struct Importer {
  Importer()
      : dir(make_dir()),
        store(*core::open_store(dir)),
        changes(store, phase),
        renderer(scripts),
        ctx{store,  workflow, changes,  dir / "runtime", table,    app::notifications::Publisher(),
            silent, silent,   renderer, clock,           mediator, {}} {}
  ~Importer() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static fs::path make_dir() {
    char tmpl[] = "/tmp/velmoran-import-bench-XXXXXX";
    return ::mkdtemp(tmpl);
  }
  // Back to an empty store, so that every import meets the same document.
  void reset() {
    store.write([](app::state::StoreWriter& w) {
      w.replace([](core::Store& s) {
        s.schema.profiles.clear();
        s.schema.active_profile.reset();
      });
    });
  }

  fs::path dir;
  app::state::WorkflowLock workflow;
  app::state::StoreService store;
  app::state::AppPhase phase;
  app::state::ConfigChangeService changes;
  app::profiles::UpdateStatusTable table;
  Silent silent;
  platform::ManualClock clock;
  NoScripts scripts;
  app::render::RenderService renderer;
  Mediator mediator;
  app::profiles::Context ctx;
};

void import_into_store(benchmark::State& state, const std::string& body) {
  Importer importer;
  for (auto _ : state) {
    state.PauseTiming();
    importer.reset();
    state.ResumeTiming();
    auto profile = app::profiles::import_profile_from_content(importer.ctx, "bench", body);
    if (!profile) {
      state.SkipWithError(app::localized(profile.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(profile->content.data());
  }
}

// One bare YAML read and write of the profile content the import stores.
void parse_and_emit(benchmark::State& state, const std::string& body) {
  auto content = core::share_links::parse_subscription_content(body);
  if (!content) {
    state.SkipWithError(content.error().message().in(core::Language::English).c_str());
    return;
  }
  for (auto _ : state) {
    auto doc = core::yaml::read(*content);
    if (!doc) {
      state.SkipWithError(doc.error().text().c_str());
      return;
    }
    auto text = core::yaml::write(*doc);
    benchmark::DoNotOptimize(text->data());
  }
}

const std::string& base64_body() {
  static const std::string body = make_base64_subscription();
  return body;
}
const std::string& clash_body() {
  static const std::string body = make_clash_subscription();
  return body;
}

void BM_ImportBase64(benchmark::State& state) { import_into_store(state, base64_body()); }
void BM_ImportClash(benchmark::State& state) { import_into_store(state, clash_body()); }
void BM_YamlBase64(benchmark::State& state) { parse_and_emit(state, base64_body()); }
void BM_YamlClash(benchmark::State& state) { parse_and_emit(state, clash_body()); }

BENCHMARK(BM_ImportBase64)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_YamlBase64)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ImportClash)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_YamlClash)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  velmoran::bench::FigureReporter reporter;
  velmoran::bench::run_benchmarks(argc, argv, reporter);
  const double reference = reporter.time_of("BM_YamlBase64") + reporter.time_of("BM_YamlClash");
  const double imports = reporter.time_of("BM_ImportBase64") + reporter.time_of("BM_ImportClash");
  if (reporter.failed || reference <= 0) {
    fmt::print("import ratio: failed\n");
    return 1;
  }
  fmt::print("import ratio: {:.2f}\n", imports / reference);
  return 0;
}
