/*
 * Runs four independent probes over the routing table, the process list and the caller's state,
 * and turns what they find into localized findings. detect_coexistence calls each probe once and
 * keeps their order; a probe returns at most one finding, and nothing when its tool gives no
 * output. findings_json then serializes the list.
 */
#include "app/network/tun/coexist.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "app/network/sysproxy/tun_journal.h"
#include "app/network/tun/routes.h"
#include "app/network/tun/texts.h"
#include "app/platform/process/process.h"
#include "app/platform/tools/tool_paths.h"
#include "app/language/message_language.h"
#include "core/text/utf8.h"
#include "core/text/ascii.h"

namespace velmoran::app::tun {

using namespace std::chrono_literals;

namespace {

constexpr auto kPsDeadline = 5s;

// Newlines are not in the set because the caller has already split on them. Inner spaces stay, as
// in "Application Support".
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<Finding> route_owner_probe(const CoexistState& state, platform::Clock& clock) {
  // Our own TUN on an unknown device would be reported as another tunnel.
  if (state.tun_enable && !state.own_device) return std::nullopt;
  auto out = run_netstat_inet(clock);
  if (!out) return std::nullopt;
  for (const auto& e : route_lines(*out)) {
    if (!is_default_route_entry(e)) continue;
    // An entry on our own device is passed over and the search goes on, so another tunnel listed
    // after it is still found.
    if (state.own_device && e.netif == *state.own_device) continue;
    return Finding{"tunnel", localized(texts::foreign_tunnel(e.netif))};
  }
  return std::nullopt;
}

// Of every process only the program as it was started (ps's "comm": argv[0], without arguments).
std::optional<Finding> other_core_probe(platform::Clock& clock) {
  platform::ProcessSpec spec;
  spec.program = platform::tool_paths().path(platform::Tool::Ps);
  spec.args = {"-axo", "comm="};
  auto r = platform::run_process(spec, kPsDeadline, clock);
  if (!r || r->timed_out) return std::nullopt;
  const std::string text = core::text::to_well_formed_utf8(r->out);
  std::vector<std::string> kept;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    // A last line without a newline runs to the end of the text, and pos then moves there to end
    // the loop.
    const std::string line = trim(std::string_view(text).substr(pos, nl == std::string::npos ? nl : nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty() || line.find("grep ") != std::string::npos) continue;
    if (line.find("mihomo") == std::string::npos && line.find("sing-box") == std::string::npos) continue;
    // The application's own engine is recognised by its path, inside the app bundle or a support
    // directory.
    if (line.find("/Velmoran.app/") != std::string::npos || line.find("com.norvale.velmoran") != std::string::npos ||
        line.find("com.velmoran.app") != std::string::npos)
      continue;
    // Two processes started from the same path appear once, in the order ps lists them.
    if (std::find(kept.begin(), kept.end(), line) == kept.end()) kept.push_back(line);
  }
  if (kept.empty()) return std::nullopt;
  std::string joined;
  for (const auto& k : kept) joined += (joined.empty() ? "" : " | ") + k;
  return Finding{"core", localized(texts::foreign_core(joined))};
}

std::optional<Finding> tailscale_probe(platform::Clock& clock) {
  auto out = run_netstat_inet(clock);
  if (!out) return std::nullopt;
  for (const auto& e : route_lines(*out))
    if (e.destination == "default" && core::text::ascii_iequals(e.netif, "Tailscale"))
      return Finding{"tunnel", localized(texts::tailscale_exit())};
  return std::nullopt;
}

std::optional<Finding> lost_proxy_probe(const CoexistState& s) {
  // The stored flags are checked first because the port probe after them can wait up to 300 ms.
  if (!s.engine_running || s.sysproxy_enabled || s.tun_enable || !s.journal_exists) return std::nullopt;
  if (!sysproxy::loopback_port_accepts(s.mixed_port)) return std::nullopt;
  return Finding{"sysproxy-lost", localized(texts::sysproxy_lost(std::to_string(s.mixed_port)))};
}

}  // namespace

std::vector<Finding> detect_coexistence(const CoexistState& state, platform::Clock& clock) {
  std::vector<Finding> out;
  // A braced list evaluates left to right, which fixes the order of the findings. All four probes
  // have finished before the first finding is added.
  for (auto f :
       {route_owner_probe(state, clock), other_core_probe(clock), tailscale_probe(clock), lost_proxy_probe(state)})
    if (f) out.push_back(std::move(*f));
  return out;
}

std::string findings_json(const std::vector<Finding>& findings) {
  // The ordered type keeps "kind" ahead of "detail"; starting from an array makes an empty list
  // "[]" instead of null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& f : findings) out.push_back({{"kind", f.kind}, {"detail", f.detail}});
  return out.dump();
}

}  // namespace velmoran::app::tun
