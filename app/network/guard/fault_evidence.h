#pragma once
// The system-proxy fault record, its JSON form, and the file sysproxy-fault.json that keeps the
// newest record and the one before it: the reader (never an error, every failure gives nothing),
// the writer (only while the state still has the record's generation; it emits
// "sysproxy://fault-updated"), and the decision a new probe result means for the newest record.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/network/guard/generation.h"
#include "app/state/operation_slot.h"

namespace velmoran::app::guard {

struct ProbeOutcome {
  std::string klass;  // "ok", "http_status", "timeout", "tls", "dns", "connect", "unknown"
  std::optional<std::uint16_t> http_status;
  bool ok() const { return klass == "ok"; }
  bool operator==(const ProbeOutcome&) const = default;
};

struct ProbeEvidence {
  ProbeOutcome primary;
  std::optional<ProbeOutcome> review;  // probed only when the primary failed
  // The pair succeeded: its primary or its review did.
  bool succeeded() const { return primary.ok() || (review && review->ok()); }
  bool operator==(const ProbeEvidence&) const = default;
};

struct RecoveryProbe {
  std::uint64_t at_ms = 0;
  ProbeEvidence proxy_https;
  bool operator==(const RecoveryProbe&) const = default;
};

struct FaultEvidence {
  std::string mode = "sysproxy";
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> resolved_at_ms;
  std::optional<RecoveryProbe> recovery;
  bool superseded = false;
  bool legacy = false;
  Generation generation;
  std::optional<std::string> profile_id;
  std::uint16_t mixed_port = 0;
  std::vector<std::string> sysproxy_observed;
  bool mixed_port_ok = false;
  ProbeOutcome controller;
  std::string direct_path = "unverified";
  ProbeEvidence direct_cn;
  ProbeEvidence direct_global;
  ProbeEvidence proxy_https;
  bool operator==(const FaultEvidence&) const = default;
};

struct FaultEvidenceFile {
  FaultEvidence latest;
  std::optional<FaultEvidence> previous;
};

// Record limits: one record in compact form, and the file read.
inline constexpr std::size_t kFaultRecordCap = 16384;
inline constexpr std::size_t kFaultFileCap = 32896;
inline constexpr const char* kFaultFileName = "sysproxy-fault.json";

// One record in compact JSON, keys in declaration order, null for an absent value.
std::string write_fault_evidence(const FaultEvidence& record);
// The record as an in-memory JSON value of the same form (byte-ordered keys).
[[nodiscard]] Result<nlohmann::json> fault_evidence_to_value(const FaultEvidence& record);
// Reads one record from a parsed value; the `legacy` test is the caller's.
std::optional<FaultEvidence> read_fault_evidence(const nlohmann::json& value);

std::optional<FaultEvidenceFile> load_fault_evidence_file(const std::filesystem::path& path);

// Writes {latest, previous} to sysproxy-fault.json in the guard's data directory, only while the
// state's generation equals `expected` (checked under the takeover revision's lock, held through the
// write). A second writer that finds the writer's slot taken returns at once.
void persist_fault_evidence(const GuardContext& ctx, const Generation& expected, const FaultEvidence& latest,
                            const std::optional<FaultEvidence>& previous);

// The fault evidence writer's slot: one writer at a time, and a writer that finds it taken gives up.
[[nodiscard]] state::OperationSlot::Token try_hold_fault_evidence_writer();

enum class FaultDecision { Nothing = 0, Resolve = 1, NewRecord = 2 };
FaultDecision generation_changed(const std::optional<FaultEvidence>& latest, const Generation& current,
                                 const ProbeEvidence& proxied);

// Milliseconds since the Unix epoch on the guard's wall clock; 0 before the epoch.
std::uint64_t wall_ms(platform::Clock& clock);

}  // namespace velmoran::app::guard

namespace velmoran::app::guard {

// The answer of "sysproxy_fault_evidence": null without readable evidence, else {latest, previous}
// with the latest marked superseded (in the answer only) when it is open and its state is gone.
[[nodiscard]] Result<nlohmann::json> fault_evidence_answer(const GuardContext& ctx);

}  // namespace velmoran::app::guard
