/*
 * Samples the state a system-proxy fault belongs to and finds the network service that carries the
 * default route. A sample starts with the digest of scutil's output, then reads the takeover
 * revision, and build_generation joins both with the engine's state and one store snapshot. The
 * slow command comes first, so a revision counted while it runs is already in the sample. No lock
 * is held over the result, so callers compare a fresh sample with an earlier one before they act.
 * The service lookup is separate: it reads the default routes, runs networksetup and hands the
 * text to a pure parser.
 */
#include "app/network/guard/generation.h"

#include <array>

#include <fmt/format.h>

#include "app/engine/digest.h"
#include "app/network/guard/watch.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/platform/process/process.h"
#include "app/platform/tools/tool_paths.h"
#include "core/json/writer.h"
#include "core/random/random.h"
#include "core/store/store_edits.h"
#include "core/text/utf8.h"

namespace velmoran::app::guard {

namespace {

constexpr std::size_t kNwiCap = 16384;
constexpr auto kSampleLimit = std::chrono::seconds(1);
constexpr auto kServiceOrderDeadline = std::chrono::seconds(2);

// An unsigned decimal number with an optional leading "+".
bool unsigned_decimal(std::string_view s, std::uint64_t max) {
  // Drops one sign at most: "+5" passes, while "+" alone ends up empty and "++5" meets a character
  // that is not a digit.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return false;
  }
  return true;
}

}  // namespace

bool generation_equals(const Generation& a, const Generation& b) { return a == b; }

const std::string& session_id() {
  // A function-local static is initialised once even when several threads arrive together, so all
  // generations of a run carry the same value.
  static const std::string session = core::random::uuid_v4();
  return session;
}

// The profile and the overrides arrive as finished JSON text and are spliced in raw; writing them
// as strings would quote them. Any change in this text changes the digest, and with it the
// generation.
std::string generation_config_text(const core::StoreSchema& schema) {
  core::json::Writer w(core::json::Layout::Compact);
  w.begin_array();
  core::json_write_engine_fields(w, schema.engine);
  const core::Profile* profile =
      schema.active_profile ? core::find_profile(schema.profiles, *schema.active_profile) : nullptr;
  // An active id that matches no stored profile is written as null, the same as having no active
  // profile.
  if (profile)
    w.raw(core::json_write_profile(*profile));
  else
    w.null();
  w.raw(core::json_write_list(schema.overrides));
  w.end_array();
  return w.take();
}

std::optional<Generation> build_generation(const GuardContext& ctx, std::uint64_t revision,
                                           std::optional<std::string> network_context) {
  if (ctx.phase.preparing_to_exit() || ctx.changes.changing()) return std::nullopt;
  {
    // Only asks whether a system-proxy or TUN operation is under way.
    std::unique_lock probe(ctx.sysproxy.takeover_lock, std::try_to_lock);
    // The lock is given back at the end of this block, so a takeover may begin while the fields
    // below are read. The result is a sample and not a guarantee.
    if (!probe.owns_lock()) return std::nullopt;
  }
  // Taken once, so the running state and the process id come from the same view.
  const EngineView now = ctx.host.engine();
  if (now.status.state != engine::CoreStatus::State::Running) return std::nullopt;
  Generation g;
  g.sysproxy_enabled = ctx.sysproxy.enabled_port().has_value();
  // The profile, port, TUN flag and digest all come from this one snapshot and so agree with each
  // other. It must stay in scope, because schema refers into it.
  const auto doc = ctx.store.snapshot();
  const core::StoreSchema& schema = doc->schema;
  const std::string text = generation_config_text(schema);
  g.profile_id = schema.active_profile;
  g.mixed_port = schema.engine.mixed_port;
  g.tun_enabled = schema.engine.tun_enable;
  g.core_pid = now.pid;
  g.session = session_id();
  g.revision = revision;
  g.config_digest = engine::sha256_hex(text);
  g.network_context = std::move(network_context);
  return g;
}

std::optional<std::string> sample_scutil_nwi(const GuardContext& ctx, platform::Clock::Duration deadline) {
  platform::Clock& clock = ctx.clock;
  const auto now = clock.monotonic();
  // The deadline is a point on the monotonic clock, not a length of time. One that lies 5 s ahead
  // is cut to 1 s, one 300 ms ahead is kept, and one already past returns before a process is
  // started.
  const auto until = std::min(deadline, now + std::chrono::duration_cast<platform::Clock::Duration>(kSampleLimit));
  if (until <= now) return std::nullopt;
  platform::ProcessSpec spec;
  spec.program = platform::tool_paths().path(platform::Tool::Scutil);
  spec.args = {"--nwi"};
  auto outcome = platform::run_process(spec, until - now, clock);
  if (!outcome || !outcome->success()) return std::nullopt;
  // Shorter output is taken whole, and text beyond the cap does not affect the digest.
  const std::string_view bytes = std::string_view(outcome->out).substr(0, kNwiCap);
  return engine::sha256_hex(bytes);
}

std::optional<Generation> sample_network_context(const GuardContext& ctx, platform::Clock::Duration deadline) {
  auto context = sample_scutil_nwi(ctx, deadline);
  const std::uint64_t revision = sysproxy::takeover_revision();
  return build_generation(ctx, revision, std::move(context));
}

bool probe_sample_with_deadline(const GuardContext& ctx, const Generation& expected) {
  const auto deadline = ctx.clock.monotonic() + std::chrono::duration_cast<platform::Clock::Duration>(kSampleLimit);
  auto sample = sample_network_context(ctx, deadline);
  // The network context is checked on its own because equality treats two absent ones as the same,
  // and two failed samples must not count as a known network.
  return sample && sample->sysproxy_enabled && !sample->tun_enabled && sample->network_context &&
         generation_equals(*sample, expected);
}

// Works on pairs of lines: a numbered line names a service, and the device line after it decides
// whether that name is the answer. For "(1) USB LAN" the bracket closes at index 2, so the number
// is "1" and the name starts at index 4. A "(*)" line is no number and clears the name, so the
// device line under it cannot match.
std::optional<std::string> service_for_interface(std::string_view service_order, std::string_view interface) {
  const std::string text = core::text::to_well_formed_utf8(service_order);
  // The views below point into the cleaned copy, which therefore has to outlive the loop.
  std::string_view rest = text;
  std::optional<std::string> pending;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto close = line.find(") ");
    if (line.starts_with("(") && close != std::string_view::npos) {
      if (unsigned_decimal(line.substr(1, close - 1), UINT64_MAX))
        pending = std::string(line.substr(close + 2));
      else
        pending.reset();
      continue;
    }
    const auto dev = line.find(", Device: ");
    // Blank lines and the heading carry no device and leave the pending name as it is.
    if (dev == std::string_view::npos) continue;
    // Ten is the length of ", Device: ".
    std::string_view device = line.substr(dev + 10);
    const bool closed = !device.empty() && device.back() == ')';
    if (closed) device.remove_suffix(1);
    if (closed && !device.empty() && pending && device.starts_with("en") &&
        unsigned_decimal(device.substr(2), UINT32_MAX) && device == interface)
      return pending;
    // A name is good for one device line only; otherwise it could be paired with the device of a
    // later service.
    pending.reset();
  }
  return std::nullopt;
}

std::optional<std::string> primary_network_service() {
  auto v4 = read_default_route(AddressFamily::V4);
  auto v6 = read_default_route(AddressFamily::V6);
  std::string interface;
  // With both routes present they must name the same interface; with only one, that one decides.
  if (v4 && v6) {
    if (*v4 != *v6) return std::nullopt;
    interface = *v4;
  } else if (v4 || v6) {
    interface = v4 ? *v4 : *v6;
  } else {
    return std::nullopt;
  }
  platform::ProcessSpec spec;
  spec.program = platform::tool_paths().path(platform::Tool::Networksetup);
  spec.args = {"-listnetworkserviceorder"};
  auto outcome = platform::run_process(spec, kServiceOrderDeadline);
  if (!outcome || !outcome->success()) return std::nullopt;
  return service_for_interface(outcome->out, interface);
}

}  // namespace velmoran::app::guard
