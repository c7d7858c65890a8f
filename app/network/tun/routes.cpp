/*
 * Runs netstat, cuts its text into route entries and picks out those by which a utun interface
 * holds the default route. check_tun_routes joins the first two steps; callers then apply
 * is_default_route_entry or default_route_owners to the entries. Parsing keeps no state and cannot
 * fail: lines that do not look like entries are dropped, so only running netstat produces errors.
 */
#include "app/network/tun/routes.h"

#include <array>

#include "app/language/message_language.h"
#include "app/network/tun/texts.h"
#include "app/platform/process/process.h"
#include "app/platform/tools/tool_paths.h"
#include "core/text/utf8.h"

namespace velmoran::app::tun {

using namespace std::chrono_literals;

namespace {

// netstat answers at once; one that hangs is killed rather than holding a switch or a probe.
constexpr auto kNetstatDeadline = 2s;

// Splits on runs of blanks, with '\r' among them so that CRLF lines give the same words. The views
// point into line and are valid only as long as its text is.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() &&
           (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f'))
      ++i;
    const std::size_t start = i;
    while (i < line.size() &&
           !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f'))
      ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::vector<RouteEntry> route_lines(std::string_view output) {
  std::vector<RouteEntry> out;
  std::size_t pos = 0;
  // With <=, empty output or a trailing newline gives one last empty line, which has no words and
  // adds no entry.
  while (pos <= output.size()) {
    const std::size_t nl = output.find('\n', pos);
    const std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    const auto w = words(line);
    if (w.size() > 3 && w[0] != "Destination") out.push_back({std::string(w[0]), std::string(w[2]), std::string(w[3])});
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

bool is_default_route_entry(const RouteEntry& e) {
  static constexpr std::array<std::string_view, 15> kDefaults = {
      "0",    "1",    "0/0",  "0/1",     "1/8",     "2/7",       "4/6",      "8/5",
      "16/4", "32/3", "64/2", "128.0/1", "default", "0.0.0.0/0", "1.0.0.0/8"};
  bool is_default = false;
  for (auto d : kDefaults) is_default = is_default || e.destination == d;
  // Only the capital 'I' disqualifies: "UGScIg" is scoped, "UGScg" is not.
  return is_default && e.flags.find('I') == std::string::npos && e.netif.starts_with("utun");
}

// Being a set, it merges repeated rows, so two readings can be compared by membership.
OwnerSet default_route_owners(const std::vector<RouteEntry>& entries) {
  OwnerSet owners;
  for (const auto& e : entries)
    if (is_default_route_entry(e)) owners.emplace(e.destination, e.netif);
  return owners;
}

[[nodiscard]] Result<std::string> run_netstat_inet(platform::Clock& clock) {
  platform::ProcessSpec spec;
  spec.program = platform::tool_paths().path(platform::Tool::Netstat);
  spec.args = {"-rn", "-f", "inet"};
  auto r = platform::run_process(spec, kNetstatDeadline, clock);
  if (!r) return fail(texts::routes_not_started(r.error()));
  if (!r->success()) return fail(texts::routes_failed());
  return core::text::to_well_formed_utf8(r->out);
}

[[nodiscard]] Result<std::vector<RouteEntry>> check_tun_routes(platform::Clock& clock) {
  auto out = run_netstat_inet(clock);
  if (!out) return std::unexpected(std::move(out.error()));
  return route_lines(*out);
}

}  // namespace velmoran::app::tun
