// One frame of the engine's connections stream with 10,000 open connections (several MB of
// JSON) through the payload builder of the connections feed, against a bare JSON parse of the
// same frame. The builder checks and counts the frame in one pass without decoding it, decodes
// only the first 1,000 rows and writes the payload, so its cost stays below the parse.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/engine/bridge/connections.h"
#include "bench/figure_reporter.h"

namespace {

// Both benchmarks read the same generated frame by reference, so they work on identical bytes.
// main asks for the frame's size first, which builds the text before any timing starts. It then
// runs the benchmarks, takes both times from the reporter by name and prints the builder's time
// over the parse's, so a value below 1 means the builder is the cheaper one.
constexpr int kConnections = 10'000;
// A constant instead of the clock gives the builder the same input in every run. The rows start at
// 13:06:54.123 at +08:00, which is 05:06:54.123 UTC, about 123 ms after this instant.
constexpr std::int64_t kNowMs = 1'740'114'414'000;  // 2025-02-21T05:06:54Z

std::string make_frame() {
  std::string out = R"({"downloadTotal":123456789,"uploadTotal":7890123,"connections":[)";
  for (int i = 0; i < kConnections; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"id":"5b0f{:04x}-1c2d-4e5f-8a9b-{:012x}","metadata":{{"network":"tcp","type":"HTTPS",)"
        R"("sourceIP":"127.0.0.1","destinationIP":"203.0.113.{}","sourceGeoIP":null,"destinationGeoIP":null,)"
        R"("sourceIPASN":"","destinationIPASN":"","sourcePort":"{}","destinationPort":"443","inboundIP":"127.0.0.1",)"
        R"("inboundPort":"7897","inboundName":"DEFAULT-MIXED","inboundUser":"","host":"host-{}.example.com",)"
        R"("dnsMode":"normal","uid":0,"process":"","processPath":"","specialProxy":"","specialRules":"",)"
        R"("remoteDestination":"203.0.113.{}","dscp":0,"sniffHost":""}},"upload":{},"download":{},)"
        R"("start":"2025-02-21T13:06:54.123456789+08:00","chains":["\ud83c\udded\ud83c\uddf0 HK {:02}","Proxy"],)"
        R"("rule":"DomainSuffix","rulePayload":"example.com"}})",
        i & 0xffff, i, i % 250, 40000 + i % 20000, i, i % 250, 512 + i, 4096 + 7 * i, i % 40);
  }
  out += R"(],"memory":0})";
  // JSON allows trailing white space, so the frame still parses with its newline.
  out += '\n';
  return out;
}

const std::string& frame() {
  static const std::string text = make_frame();
  return text;
}

void BM_bare_parse(benchmark::State& state) {
  const std::string& text = frame();
  for (auto _ : state) {
    // The last argument turns exceptions off: a syntax error gives a discarded value, which the
    // next check catches. The value is destroyed at the end of each pass, so freeing the tree is
    // timed too.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) {
      state.SkipWithError("the frame does not parse");
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_connections_payload(benchmark::State& state) {
  const std::string& text = frame();
  for (auto _ : state) {
    auto payload = velmoran::app::bridge::build_connections_payload(text, kNowMs);
    if (!payload) {
      state.SkipWithError("the builder refused the frame");
      return;
    }
    benchmark::DoNotOptimize(payload->data());
  }
  // Counts the bytes of the frame read, not of the payload written, so the rate compares directly
  // with the bare parse's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_bare_parse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_connections_payload)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  fmt::print("frame: {} connections, {} bytes\n", kConnections, frame().size());
  velmoran::bench::FigureReporter reporter;
  velmoran::bench::run_benchmarks(argc, argv, reporter);
  const double payload = reporter.time_of("BM_connections_payload");
  const double parse = reporter.time_of("BM_bare_parse");
  if (reporter.failed || payload <= 0 || parse <= 0) {
    fmt::print("connections ratio: unavailable (a run failed)\n");
    return 1;
  }
  // For example, 12 ms against 40 ms prints 0.30.
  fmt::print("connections ratio: {:.2f}\n", payload / parse);
  return 0;
}
