/*
 * Turns fault records into JSON and back, keeps the newest two in one file, and decides what a
 * probe result does to the newest. A capture loads the file, asks generation_changed, then calls
 * persist_fault_evidence, which samples the state again and replaces the file only if the
 * generation still holds. Reading goes through small checking helpers that throw Bad, which
 * read_fault_evidence turns into an empty result, so one wrong field drops its whole record.
 * fault_evidence_answer reads the same file and changes only its own copy.
 */
#include "app/network/guard/fault_evidence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/ipc/events.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/platform/log/log.h"
#include "core/fs/file_ops.h"

namespace velmoran::app::guard {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// ---- writing ----

ordered_json outcome_json(const ProbeOutcome& o) {
  // An absent status is written as null, which optional_member reads back as absent, so an outcome
  // survives the round trip.
  ordered_json j;
  j["class"] = o.klass;
  j["httpStatus"] = o.http_status ? ordered_json(*o.http_status) : ordered_json(nullptr);
  return j;
}

ordered_json evidence_json(const ProbeEvidence& e) {
  ordered_json j;
  j["primary"] = outcome_json(e.primary);
  j["review"] = e.review ? outcome_json(*e.review) : ordered_json(nullptr);
  return j;
}

ordered_json optional_text(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

ordered_json generation_json(const Generation& g) {
  ordered_json j;
  j["session"] = g.session;
  j["revision"] = g.revision;
  j["profileId"] = optional_text(g.profile_id);
  j["mixedPort"] = g.mixed_port;
  j["corePid"] = g.core_pid ? ordered_json(*g.core_pid) : ordered_json(nullptr);
  j["tunEnabled"] = g.tun_enabled;
  j["sysproxyEnabled"] = g.sysproxy_enabled;
  j["configDigest"] = g.config_digest;
  j["networkContext"] = optional_text(g.network_context);
  return j;
}

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// file. A renamed key must change in read_record too.
ordered_json record_json(const FaultEvidence& r) {
  ordered_json j;
  j["mode"] = r.mode;
  j["startedAtMs"] = r.started_at_ms;
  j["resolvedAtMs"] = r.resolved_at_ms ? ordered_json(*r.resolved_at_ms) : ordered_json(nullptr);
  if (r.recovery) {
    ordered_json rec;
    rec["atMs"] = r.recovery->at_ms;
    rec["proxyHttps"] = evidence_json(r.recovery->proxy_https);
    j["recovery"] = std::move(rec);
  } else {
    // The key is written even when there was no recovery, because read_with_legacy_test takes a
    // record without it for a legacy one.
    j["recovery"] = nullptr;
  }
  j["superseded"] = r.superseded;
  j["legacy"] = r.legacy;
  j["generation"] = generation_json(r.generation);
  j["profileId"] = optional_text(r.profile_id);
  j["mixedPort"] = r.mixed_port;
  j["sysproxyObserved"] = r.sysproxy_observed;
  j["mixedPortOk"] = r.mixed_port_ok;
  j["controller"] = outcome_json(r.controller);
  j["directPath"] = r.direct_path;
  j["directCn"] = evidence_json(r.direct_cn);
  j["directGlobal"] = evidence_json(r.direct_global);
  j["proxyHttps"] = evidence_json(r.proxy_https);
  return j;
}

// ---- reading ----

struct Bad {};

// The result points into obj and is valid only as long as obj is. A null pointer means the key is
// absent; a JSON null is returned as a value.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const json& required(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v) throw Bad{};
  return *v;
}

const json& object(const json& v) {
  if (!v.is_object()) throw Bad{};
  return v;
}

// Accepts any JSON number that is whole and within max. With max 65535, 7890 and 7890.0 both give
// 7890, while 7890.5, -1 and 70000 throw. The negated comparison also refuses NaN. The callers'
// narrowing casts to 16 and 32 bits rely on the max they pass here.
std::uint64_t unsigned_of(const json& v, std::uint64_t max) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    if (v.get<std::int64_t>() < 0) throw Bad{};
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!(d >= 0) || std::floor(d) != d || d > static_cast<double>(max)) throw Bad{};
    n = static_cast<std::uint64_t>(d);
  } else {
    throw Bad{};
  }
  if (n > max) throw Bad{};
  return n;
}

std::string text_of(const json& v) {
  if (!v.is_string()) throw Bad{};
  return v.get<std::string>();
}

bool bool_of(const json& v) {
  if (!v.is_boolean()) throw Bad{};
  return v.get<bool>();
}

// Absent or null: none.
const json* optional_member(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

std::optional<std::string> optional_text_of(const json& obj, const char* key) {
  const json* v = optional_member(obj, key);
  return v ? std::optional(text_of(*v)) : std::nullopt;
}

// A missing key means false, so records without these flags stay readable; any value that is not a
// boolean refuses the record.
bool flag_of(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v ? bool_of(*v) : false;  // null is not a boolean
}

ProbeOutcome read_outcome(const json& v) {
  object(v);
  ProbeOutcome o;
  o.klass = text_of(required(v, "class"));
  if (const json* s = optional_member(v, "httpStatus"))
    o.http_status = static_cast<std::uint16_t>(unsigned_of(*s, 65535));
  return o;
}

ProbeEvidence read_evidence(const json& v) {
  object(v);
  ProbeEvidence e;
  e.primary = read_outcome(required(v, "primary"));
  if (const json* r = optional_member(v, "review")) e.review = read_outcome(*r);
  return e;
}

Generation read_generation(const json& v) {
  object(v);
  Generation g;
  g.session = text_of(required(v, "session"));
  g.revision = unsigned_of(required(v, "revision"), UINT64_MAX);
  g.profile_id = optional_text_of(v, "profileId");
  g.mixed_port = static_cast<std::uint16_t>(unsigned_of(required(v, "mixedPort"), 65535));
  if (const json* p = optional_member(v, "corePid"))
    g.core_pid = static_cast<std::uint32_t>(unsigned_of(*p, UINT32_MAX));
  g.tun_enabled = bool_of(required(v, "tunEnabled"));
  g.sysproxy_enabled = bool_of(required(v, "sysproxyEnabled"));
  g.config_digest = text_of(required(v, "configDigest"));
  g.network_context = optional_text_of(v, "networkContext");
  return g;
}

// Unknown keys are ignored, and text such as mode or an outcome's class is taken as it stands,
// without a check against the known values. Whatever is read through required must be present with
// the right type.
FaultEvidence read_record(const json& v) {
  object(v);
  FaultEvidence r;
  r.mode = text_of(required(v, "mode"));
  r.started_at_ms = unsigned_of(required(v, "startedAtMs"), UINT64_MAX);
  if (const json* t = optional_member(v, "resolvedAtMs")) r.resolved_at_ms = unsigned_of(*t, UINT64_MAX);
  if (const json* rec = optional_member(v, "recovery")) {
    object(*rec);
    RecoveryProbe p;
    p.at_ms = unsigned_of(required(*rec, "atMs"), UINT64_MAX);
    p.proxy_https = read_evidence(required(*rec, "proxyHttps"));
    r.recovery = std::move(p);
  }
  r.superseded = flag_of(v, "superseded");
  r.legacy = flag_of(v, "legacy");
  r.generation = read_generation(required(v, "generation"));
  r.profile_id = optional_text_of(v, "profileId");
  r.mixed_port = static_cast<std::uint16_t>(unsigned_of(required(v, "mixedPort"), 65535));
  const json& observed = required(v, "sysproxyObserved");
  if (!observed.is_array()) throw Bad{};
  for (const json& line : observed) r.sysproxy_observed.push_back(text_of(line));
  r.mixed_port_ok = bool_of(required(v, "mixedPortOk"));
  r.controller = read_outcome(required(v, "controller"));
  r.direct_path = text_of(required(v, "directPath"));
  r.direct_cn = read_evidence(required(v, "directCn"));
  r.direct_global = read_evidence(required(v, "directGlobal"));
  r.proxy_https = read_evidence(required(v, "proxyHttps"));
  return r;
}

// A record with the legacy test of the file: a value without a "recovery" key is legacy.
std::optional<FaultEvidence> read_with_legacy_test(const json& v) {
  // The test is on the key's presence, not its value: "recovery": null is a current record without
  // a recovery, though read_record treats absent and null alike. A legacy flag already stored as
  // true stays true.
  const bool legacy = !v.is_object() || !v.contains("recovery");
  auto r = read_fault_evidence(v);
  if (r && legacy) r->legacy = true;
  return r;
}

constexpr const char* kPersistFailed = "could not persist system proxy fault evidence";

// Replaces the file atomically with private modes; false on any failure (the target stays as it
// was).
bool replace_file(const fs::path& target, const std::string& text) {
  const fs::path dir = target.parent_path();
  // A bare file name has no parent directory to make private, so it is refused.
  if (dir.empty()) return false;
  // Created private, like every directory of the data directory; an existing one is made private.
  if (auto r = core::fs::ensure_private_dir(dir); !r) return false;
  return core::fs::write_file_atomic(target, text).has_value();
}

}  // namespace

// The function-local slot is shared by every caller in the process. The caller must keep the
// returned token for as long as it writes.
state::OperationSlot::Token try_hold_fault_evidence_writer() {
  static state::OperationSlot writer;
  return writer.try_acquire();
}

std::uint64_t wall_ms(platform::Clock& clock) {
  const auto since = clock.wall().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Invalid UTF-8 in a record's text is replaced instead of making dump throw, so a strange profile
// id or proxy line cannot stop the record from being written.
std::string write_fault_evidence(const FaultEvidence& record) {
  return record_json(record).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

[[nodiscard]] Result<nlohmann::json> fault_evidence_to_value(const FaultEvidence& record) {
  // Converting to plain json sorts the keys. An exception on the way becomes a failed Result with
  // its text.
  try {
    return json(record_json(record));
  } catch (const std::exception& e) {
    return fail(core::Message::verbatim(e.what()));
  }
}

std::optional<FaultEvidence> read_fault_evidence(const nlohmann::json& value) {
  try {
    return read_record(value);
  } catch (const Bad&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::optional<FaultEvidenceFile> load_fault_evidence_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit is requested, so a file that is too long shows as 32897 bytes
  // read instead of passing as a cut one.
  std::string bytes(kFaultFileCap + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A shorter file ends the read with the eof and fail bits set, which is the normal case; only
  // bad() means a real read error.
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kFaultFileCap) return std::nullopt;
  json value = json::parse(bytes, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  if (value.is_object() && value.contains("latest")) {
    auto latest = read_with_legacy_test(value["latest"]);
    if (!latest) return std::nullopt;
    FaultEvidenceFile file{std::move(*latest), std::nullopt};
    // A null or unreadable previous record becomes none and does not cost the latest one.
    if (value.contains("previous")) file.previous = read_with_legacy_test(value["previous"]);
    return file;
  }
  // Without a "latest" key the whole file is taken as one bare record, so the limit for a single
  // record applies.
  if (bytes.size() > kFaultRecordCap) return std::nullopt;
  auto single = read_with_legacy_test(value);
  if (!single) return std::nullopt;
  return FaultEvidenceFile{std::move(*single), std::nullopt};
}

void persist_fault_evidence(const GuardContext& ctx, const Generation& expected, const FaultEvidence& latest,
                            const std::optional<FaultEvidence>& previous) {
  // Each check comes before the next costlier step: the writer's slot, then the revision lock,
  // then a fresh sample. Both holds last until the function returns, so the takeover revision
  // cannot move between the comparison and the write.
  const auto writer = try_hold_fault_evidence_writer();
  if (!writer) return;
  auto held = sysproxy::hold_takeover_revision();
  const std::uint64_t revision = sysproxy::takeover_revision_held(held);
  platform::Clock& clock = ctx.clock;
  auto context = sample_scutil_nwi(ctx, clock.monotonic() + std::chrono::seconds(1));
  auto current = build_generation(ctx, revision, std::move(context));
  // expected was sampled before the probes ran. If the state has changed since, the evidence
  // describes something that is gone and is dropped without a log line.
  if (!current || !generation_equals(*current, expected)) return;
  const fs::path target = ctx.data_dir / kFaultFileName;
  const std::string latest_text = write_fault_evidence(latest);
  const std::string previous_text = previous ? write_fault_evidence(*previous) : std::string("null");
  // Each record is measured by itself. Two records of 16384 bytes plus 24 bytes of wrapping make
  // 32792, within the 32896 the loader accepts, so a file written here is never too long to read
  // back.
  if (latest_text.size() > kFaultRecordCap || (previous && previous_text.size() > kFaultRecordCap) ||
      !replace_file(target, "{\"latest\":" + latest_text + ",\"previous\":" + previous_text + "}\n")) {
    platform::log::warn("{}", kPersistFailed);
    return;
  }
  // Sent only after the file was replaced, so a listener that asks for the evidence finds the new
  // version.
  ctx.events.emit(ipc::events::kSysproxyFaultUpdated, "null");
}

FaultDecision generation_changed(const std::optional<FaultEvidence>& latest, const Generation& current,
                                 const ProbeEvidence& proxied) {
  // A superseded record never matches, even if its generation comes back, so a later fault gets a
  // record of its own.
  const FaultEvidence* matching =
      latest && !latest->superseded && generation_equals(latest->generation, current) ? &*latest : nullptr;
  const bool open = matching && !matching->resolved_at_ms;
  // A primary success closes an open record and otherwise leaves nothing to note.
  if (proxied.primary.ok()) return open ? FaultDecision::Resolve : FaultDecision::Nothing;
  if (proxied.review && proxied.review->ok()) {
    // The primary failed and the review passed: a brief fault. It is recorded if this generation
    // has no record yet, and the capture stores it as resolved at once.
    if (!matching) return FaultDecision::NewRecord;
    return open ? FaultDecision::Resolve : FaultDecision::Nothing;
  }
  // Both probes failed. An open record already covers this fault; after a resolved one, the same
  // generation has failed anew and gets a new record.
  return open ? FaultDecision::Nothing : FaultDecision::NewRecord;
}

}  // namespace velmoran::app::guard

namespace velmoran::app::guard {

[[nodiscard]] Result<nlohmann::json> fault_evidence_answer(const GuardContext& ctx) {
  auto file = load_fault_evidence_file(ctx.data_dir / kFaultFileName);
  if (!file) return nlohmann::json(nullptr);
  FaultEvidence latest = std::move(file->latest);
  // Only an open record needs comparing with the present state. A sample that cannot be taken
  // within a second counts as a changed state, so the answer then shows the record as superseded.
  if (!latest.resolved_at_ms && !latest.superseded) {
    auto sample = sample_network_context(ctx, ctx.clock.monotonic() + std::chrono::seconds(1));
    if (!sample || sample->tun_enabled || !sample->sysproxy_enabled || !generation_equals(*sample, latest.generation))
      latest.superseded = true;
  }
  auto latest_value = fault_evidence_to_value(latest);
  if (!latest_value) return std::unexpected(latest_value.error());
  nlohmann::json answer = nlohmann::json::object();
  answer["latest"] = std::move(*latest_value);
  if (file->previous) {
    auto previous_value = fault_evidence_to_value(*file->previous);
    if (!previous_value) return std::unexpected(previous_value.error());
    answer["previous"] = std::move(*previous_value);
  } else {
    answer["previous"] = nullptr;
  }
  return answer;
}

}  // namespace velmoran::app::guard
