#include "app/workflow/package.h"

#include <array>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/ipc/events.h"
#include "app/platform/log/log.h"
#include "core/config_package/package_io.h"
#include "core/config_package/validation.h"
#include "core/fs/file_ops.h"
#include "core/random/random.h"

namespace velmoran::app::workflow {
namespace {

namespace pkg = core::package;

// A failure is the package error key as it is: the page translates it.
core::Message key_of(pkg::PackageError error) { return core::Message::verbatim(pkg::package_error_text(error)); }
core::Message key_of(std::string_view key) { return core::Message::verbatim(std::string(key)); }

// The local entries the package does not replace, in their order, then the package's in its order.
template <class T>
void merge_by_id(std::vector<T>& local, const std::vector<T>& incoming) {
  std::set<std::string_view> ids;
  for (const T& item : incoming) ids.insert(item.id);
  std::vector<T> merged;
  merged.reserve(local.size() + incoming.size());
  for (T& item : local) {
    if (!ids.contains(item.id)) merged.push_back(std::move(item));
  }
  for (const T& item : incoming) merged.push_back(item);
  local = std::move(merged);
}

// The active profile after the merge, or its overrides, is what an import that touches the rules
// or the selection must render with.
bool affects_running_configuration(const pkg::ConfigPayload& p, const core::StoreSchema& w) {
  if (!p.process_rules.empty() || !p.rule_sets.empty() || p.active_profile) return true;
  if (!w.active_profile) return false;
  for (const core::Profile& profile : p.profiles) {
    if (profile.id == *w.active_profile) return true;
  }
  return false;
}

void emit_string(platform::EventEmitter& events, const char* event, const std::string& payload) {
  if (auto sent = events.emit(event, nlohmann::json(payload).dump()); !sent)
    platform::log::debug("{} not sent: {}", event, sent.error());
}

}  // namespace

[[nodiscard]] Result<pkg::PackagePreview> read_config_package(Context& ctx, const std::filesystem::path& path) {
  auto payload = pkg::load_package_file(path, pkg::rule_set_url_ok);
  if (!payload) return fail(key_of(payload.error()));

  const auto held = ctx.workflow.acquire();
  const auto doc = ctx.store.snapshot();
  auto report = pkg::diff_package_items(*payload, doc->schema);
  if (!report) return fail(key_of(report.error()));
  auto fingerprint = pkg::store_fingerprint(doc->schema);
  if (!fingerprint) return fail(key_of(pkg::kErrorCommit));
  std::string id = core::random::uuid_v4();
  ctx.pending.replace(held, pkg::PendingPackage{id, std::move(*payload), *fingerprint});
  return pkg::PackagePreview{std::move(id), std::move(*report)};
}

[[nodiscard]] Result<std::string> config_package_text(Context& ctx) {
  core::StoreSchema copy;
  {
    // The workflow lock first: an import holds it for its whole transaction, so the copy is from
    // before the import or after it, never from its middle.
    const auto held = ctx.workflow.acquire();
    copy = core::clone_store_schema(ctx.store.snapshot()->schema);
  }
  auto text = pkg::export_package_text(copy, ctx.clock.wall(), pkg::rule_set_url_ok);
  if (text) return std::move(*text);
  // The store's overrides are the package's: the one at fault is named where it has a name, so
  // that an override no profile uses is found without guessing.
  if (text.error() == pkg::PackageError::Overrides) {
    if (auto name = pkg::override_at_fault(copy.overrides)) return fail(key_of(pkg::override_named_error(*name)));
  }
  return fail(key_of(text.error()));
}

[[nodiscard]] Result<void> write_config_package(Context& ctx, const std::filesystem::path& path) {
  auto text = config_package_text(ctx);
  if (!text) return fail(std::move(text.error()));
  // The package holds subscription URLs and profile contents in the clear: private mode, and
  // replaced whole or not at all. An earlier export to it that was killed halfway left such a copy
  // beside it, which goes first.
  (void)core::fs::remove_orphaned_temp_files_of(path);
  if (auto written = core::fs::write_file_atomic(path, *text); !written) return fail(key_of(pkg::kErrorWrite));
  return {};
}

[[nodiscard]] Result<void> merge_config_package(Context& ctx, core::StoreSchema& w, const pkg::PendingPackage& record,
                                                std::optional<core::Message>& error_slot, bool render_check) {
  auto fail = [&](core::Message key) -> Result<void> {
    error_slot = key;
    return app::fail(std::move(key));
  };
  const pkg::ConfigPayload& p = record.payload;

  auto fingerprint = pkg::store_fingerprint(w);
  if (!fingerprint) return fail(key_of(pkg::kErrorCommit));
  if (*fingerprint != record.fingerprint) return fail(key_of(pkg::kErrorStale));

  const bool affects_running = affects_running_configuration(p, w);
  auto report = pkg::diff_package_items(p, w);
  if (!report) return fail(key_of(report.error()));
  if (report->policy_conflicts != 0 || w.process_rules.size() + report->added_process_rules > pkg::kMaxProcessRules ||
      w.rule_sets.size() + report->added_rule_sets > pkg::kMaxRuleSets)
    return fail(key_of(pkg::PackageError::Policies));

  merge_by_id(w.profiles, p.profiles);
  merge_by_id(w.overrides, p.overrides);
  merge_by_id(w.process_rules, p.process_rules);
  std::vector<core::RuleSet> sets = p.rule_sets;
  const std::uint64_t now = pkg::package_created_at(ctx.clock.wall());
  for (core::RuleSet& set : sets) set.updated_at = now;
  merge_by_id(w.rule_sets, sets);
  if (p.active_profile) w.active_profile = p.active_profile;

  if (!w.active_profile) {
    if (auto targets = pkg::check_rule_targets(p, "proxy-groups: []"); !targets) return fail(key_of(targets.error()));
  } else if (affects_running && render_check) {
    auto rendered = ctx.app.render_with_overrides(w);
    if (!rendered) return fail(key_of(pkg::kErrorActive));
    if (auto targets = pkg::check_rule_targets(p, *rendered); !targets) return fail(key_of(targets.error()));
  }
  return {};
}

[[nodiscard]] Result<void> commit_config_package(Context& ctx, const std::string& id) {
  auto held = ctx.workflow.acquire();
  // Used up by this attempt, whatever follows.
  const std::optional<pkg::PendingPackage> taken = ctx.pending.take(held, id);
  if (!taken) return fail(key_of(pkg::kErrorStale));
  const pkg::PendingPackage& record = *taken;

  std::optional<core::Message> error_slot;
  // The change's refusal is the key itself; the answer takes it from `error_slot`.
  auto merge = [&](bool render_check) {
    return [&, render_check](core::StoreSchema& doc) -> Result<void> {
      return merge_config_package(ctx, doc, record, error_slot, render_check);
    };
  };
  // The rule targets are checked on the render of the working copy; the commit merges alone.
  auto committed = ctx.changes.run(state::ConfigChange::with_working_step(merge(true), merge(false)));
  if (!committed) {
    // The transaction's own text (the refusal while exiting, a failed reload) is not a key.
    platform::log::warn("config package import failed: {}", localized(error_slot ? *error_slot : committed.error()));
    return fail(error_slot ? *error_slot : key_of(pkg::kErrorCommit));
  }

  const std::optional<std::string> active =
      ctx.store.read([](const core::Store& s) { return s.schema.active_profile; });
  held.count_import();
  ctx.app.clear_update_statuses();
  held.release();
  emit_string(ctx.events, ipc::events::kProfileUpdated, "");
  emit_string(ctx.events, ipc::events::kProfileSwitched, active.value_or(""));
  ctx.app.refresh_tray_menu();
  return {};
}

void cancel_config_package(Context& ctx, const std::string& id) { ctx.pending.cancel(id); }

}  // namespace velmoran::app::workflow
