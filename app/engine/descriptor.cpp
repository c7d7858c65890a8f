/*
 * Keeps the on-disk record of the engine process: it takes the facts from the status cell, renders
 * them as JSON, writes them atomically and reads them back with a strict parser. Two locks are
 * involved, and the descriptor lock is taken before the status lock. The status lock covers only
 * the copying of a DescriptorRecord, while the descriptor lock also spans the write or removal of
 * the file.
 */
#include "app/engine/descriptor.h"

#include <set>

#include <nlohmann/json.hpp>

#include "app/engine/manager.h"
#include "app/engine/manager_internal.h"
#include "core/fs/file_ops.h"
#include "core/json/reader.h"
#include "core/text/utf8.h"

namespace velmoran::app::engine {

std::string descriptor_text(const CoreDescriptor& d) {
  nlohmann::json j = nlohmann::json::object();  // std::map: the keys come out sorted
  // The JSON library throws on ill-formed UTF-8 when dumping, and a path may hold any bytes, so
  // the path is repaired first. An absent path is then written as null, which keeps it apart from
  // an empty one.
  j["binary_path"] = d.binary_path ? core::text::to_well_formed_utf8(d.binary_path->string()) : std::string();
  if (!d.binary_path) j["binary_path"] = nullptr;
  j["config"] = d.config ? nlohmann::json(core::text::to_well_formed_utf8(*d.config)) : nlohmann::json(nullptr);
  j["pid"] = d.pid;
  j["port"] = d.port;
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(core::text::to_well_formed_utf8(*v)) : nlohmann::json(nullptr);
  };
  j["profile_id"] = optional_text(d.profile_id);
  j["profile_revision"] = optional_text(d.profile_revision);
  j["secret"] = d.secret;
  j["start_ticks"] = d.start_ticks ? nlohmann::json(*d.start_ticks) : nlohmann::json(nullptr);
  return j.dump();
}

// A child of this instance takes precedence over an external process. Without a port, a secret or
// a usable pid there is nothing to record.
std::optional<DescriptorRecord> descriptor_record_locked(const CoreManager& manager, const StatusCell& cell) {
  if (!cell.controller_port || !cell.controller_secret) return std::nullopt;
  const std::optional<pid_t> pid = cell.child ? std::optional<pid_t>(cell.child->pid()) : cell.external_pid;
  // Values below 1 name no single process, and the unsigned cast below would disguise them: -1
  // would become 4294967295.
  if (!pid || *pid < 1) return std::nullopt;
  const auto identity = engine_identity_locked(cell);
  return DescriptorRecord{static_cast<std::uint32_t>(*pid),
                          *cell.controller_port,
                          *cell.controller_secret,
                          cell.external_path ? *cell.external_path : manager.binary_path,
                          identity ? std::optional(identity->start_ticks) : std::nullopt,
                          cell.running};
}

[[nodiscard]] Result<> write_core_descriptor(CoreManager& manager, const DescriptorRecord& record) {
  // The initializers follow the member order of CoreDescriptor: port, secret, pid, binary path,
  // config, start ticks, profile id, profile revision. Reordering the struct's members means
  // reordering this list.
  CoreDescriptor d{record.port,  record.secret,      record.pid,   record.binary,
                   std::nullopt, record.start_ticks, std::nullopt, std::nullopt};
  // Configuration text and profile are recorded together: without the text all three stay null,
  // even if the profile is known. An empty revision is left null too.
  if (const auto& running = record.running; running && running->text) {
    d.config = running->text;
    d.profile_id = running->value.profile_id;
    if (!running->value.profile_revision.empty()) d.profile_revision = running->value.profile_revision;
  }
  std::string text;
  // Not every string is repaired beforehand: a secret with ill-formed UTF-8 makes the dump throw,
  // which is answered as a failure before the file is touched.
  try {
    text = descriptor_text(d);
  } catch (const std::exception& e) {
    return fail(core::Message::verbatim(e.what()));
  }
  if (manager.env.file_write_begins) manager.env.file_write_begins(descriptor_path(manager.runtime_dir));
  if (auto r = core::fs::write_file_atomic(descriptor_path(manager.runtime_dir), text); !r)
    return fail(core::Message::verbatim(r.error().to_string()));
  return {};
}

std::optional<CoreDescriptor> parse_core_descriptor(std::string_view text) {
  core::json::Reader r(text);
  if (!r.begin_object("a core descriptor")) return std::nullopt;
  CoreDescriptor d;
  bool has_port = false, has_secret = false, has_pid = false;
  std::set<std::string> seen;
  // A key read has three outcomes: a failed read refuses the text, an empty optional marks the end
  // of the object, and anything else is a key to handle.
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    // Unknown keys are remembered as well, so a repeated one is refused even though its value
    // would be skipped.
    if (!seen.insert(**key).second) return std::nullopt;
    if (!r.expect_colon()) return std::nullopt;
    const std::string& k = **key;
    if (k == "port") {
      std::uint64_t v = 0;
      // The limit makes the narrowing cast lossless: 65535 is accepted, 65536 is refused instead
      // of wrapping to 0.
      if (!r.read_unsigned(v, 65535, "u16")) return std::nullopt;
      d.port = static_cast<std::uint16_t>(v);
      has_port = true;
    } else if (k == "pid") {
      std::uint64_t v = 0;
      if (!r.read_unsigned(v, 0xFFFFFFFFu, "u32")) return std::nullopt;
      d.pid = static_cast<std::uint32_t>(v);
      has_pid = true;
    } else if (k == "secret") {
      if (!r.read_string(d.secret)) return std::nullopt;
      has_secret = true;
    } else if (k == "start_ticks") {
      auto null = r.read_null();
      if (!null) return std::nullopt;
      // Null leaves the optional empty, just as a missing key does, but the key counts as seen and
      // may not come again.
      if (*null) continue;
      std::uint64_t v = 0;
      if (!r.read_unsigned(v, UINT64_MAX, "u64")) return std::nullopt;
      d.start_ticks = v;
    } else if (k == "binary_path" || k == "config" || k == "profile_id" || k == "profile_revision") {
      auto null = r.read_null();
      if (!null) return std::nullopt;
      if (*null) continue;
      std::string v;
      if (!r.read_string(v)) return std::nullopt;
      if (k == "binary_path")
        d.binary_path = std::filesystem::path(v);
      else if (k == "config")
        d.config = std::move(v);
      else if (k == "profile_id")
        d.profile_id = std::move(v);
      else
        d.profile_revision = std::move(v);
    } else {
      if (!r.skip_value()) return std::nullopt;
    }
  }
  if (!r.end_object() || !r.finish()) return std::nullopt;
  // Presence needs its own flags because a missing port, pid or secret would otherwise look like a
  // given 0 or empty string.
  if (!has_port || !has_secret || !has_pid) return std::nullopt;
  return d;
}

std::optional<CoreDescriptor> read_core_descriptor(const std::filesystem::path& runtime_dir) {
  auto text = core::fs::read_file(descriptor_path(runtime_dir));
  if (!text || !core::text::is_valid_utf8(*text)) return std::nullopt;
  return parse_core_descriptor(*text);
}

[[nodiscard]] Result<bool> persist_descriptor_if(CoreManager& manager,
                                                 const std::function<bool(const StatusCell&)>& wanted) {
  // Taken before the cell is read. Were the record read first, a slower caller could overwrite a
  // newer descriptor with its older facts.
  const auto file = hold_descriptor_file(manager);
  std::optional<DescriptorRecord> record;
  {
    // The status lock ends with this block, so building and writing the text does not hold up
    // readers of the status.
    const auto cell = hold_cell(manager);
    if (wanted(*cell)) record = descriptor_record_locked(manager, *cell);
  }
  if (!record) return false;
  if (auto w = write_core_descriptor(manager, *record); !w) return fail(std::move(w.error()));
  return true;
}

std::error_code remove_core_descriptor(CoreManager& manager) {
  // With an empty directory the path would be the bare file name, and the removal would act on the
  // current working directory.
  if (manager.runtime_dir.empty()) return {};
  const auto file = hold_descriptor_file(manager);
  return remove_file_at(descriptor_path(manager.runtime_dir));
}

std::error_code remove_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  // A file that does not exist is no error for this overload, so removing twice answers success
  // both times.
  std::filesystem::remove(path, ec);
  return ec;
}

}  // namespace velmoran::app::engine
