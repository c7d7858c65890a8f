/*
 * Lists the store's snapshots with a short summary of each, writes that list as JSON, and puts the
 * configuration of one of them back. The file name serves as the id: the list gives it out and the
 * restore takes it in. A restore loads the snapshot first, then changes the working copy inside
 * the transaction, and touches the statuses, the pages and the tray menu after that has succeeded.
 */
#include "app/workflow/snapshots.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/ipc/events.h"
#include "app/platform/log/log.h"
#include "core/json/writer.h"
#include "core/store/store_commit.h"
#include "core/store/store_edits.h"
#include "core/text/utf8.h"

namespace velmoran::app::workflow {

namespace {

// The readable snapshots beside the store at `store_path`, newest first.
[[nodiscard]] Result<std::vector<ConfigSnapshotEntry>> list_entries(const std::filesystem::path& store_path) {
  auto listed = core::list_snapshots(store_path);
  if (!listed) return fail(listed.error().message());
  std::vector<ConfigSnapshotEntry> entries;
  for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
    const std::string name = it->filename().native();
    // The name travels through JSON to the page and back as the restore's id, which a name that is
    // not UTF-8 could not do.
    if (name.empty() || !core::text::is_valid_utf8(name)) continue;
    auto snapshot = core::load_snapshot(store_path, name);
    if (!snapshot) continue;
    ConfigSnapshotEntry entry;
    entry.id = name;
    struct stat st{};
    // The test for a positive time also keeps a negative one from turning into a huge unsigned
    // number.
    if (::stat(it->c_str(), &st) == 0 && st.st_mtim.tv_sec > 0)
      entry.at = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    entry.profiles = snapshot->profiles.size();
    entry.overrides = snapshot->overrides.size();
    // A selection that names no profile of the snapshot leaves `active` empty, which is written as
    // null.
    if (snapshot->active_profile)
      if (const core::Profile* p = core::find_profile(snapshot->profiles, *snapshot->active_profile))
        entry.active = p->name;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

[[nodiscard]] Result<std::vector<ConfigSnapshotEntry>> config_snapshots(Context& ctx) {
  // Under the writer lock: no save prunes the snapshots while they are read.
  return ctx.store.write([](state::StoreWriter& store) { return list_entries(store.current().path); });
}

std::string config_snapshots_json(const std::vector<ConfigSnapshotEntry>& entries) {
  core::json::Writer w(core::json::Layout::Compact);
  w.begin_array();
  for (const ConfigSnapshotEntry& e : entries) {
    w.begin_object();
    w.key("id");
    w.string(e.id);
    w.key("at");
    w.unsigned_integer(e.at);
    w.key("profiles");
    w.unsigned_integer(e.profiles);
    w.key("overrides");
    w.unsigned_integer(e.overrides);
    w.key("active");
    if (e.active)
      w.string(*e.active);
    else
      w.null();
    w.end_object();
  }
  w.end_array();
  return w.take();
}

void apply_snapshot_sections(core::StoreSchema& working, const core::StoreSchema& snapshot) {
  working.profiles = snapshot.profiles;
  working.overrides = snapshot.overrides;
  working.active_profile = snapshot.active_profile;
  working.process_rules = snapshot.process_rules;
  working.rule_sets = snapshot.rule_sets;
}

[[nodiscard]] Result<void> restore_config_snapshot(Context& ctx, const std::string& id) {
  core::StoreSchema snapshot;
  {
    // Read into a value of its own before the change starts, so the change does not depend on the
    // file still being there.
    auto loaded =
        ctx.store.write([&](state::StoreWriter& store) { return core::load_snapshot(store.current().path, id); });
    if (!loaded) return fail(loaded.error().message());
    snapshot = std::move(*loaded);
  }
  auto restored = ctx.changes.run([&](core::StoreSchema& working) -> Result<void> {
    apply_snapshot_sections(working, snapshot);
    return {};
  });
  if (!restored) return restored;
  ctx.app.clear_update_statuses();
  // The restore is already done here, so an event that cannot be sent is logged and does not fail
  // it.
  if (auto sent = ctx.events.emit(ipc::events::kProfileUpdated, "\"\""); !sent)
    platform::log::debug("profile://updated not sent: {}", sent.error());
  ctx.app.refresh_tray_menu();
  return {};
}

}  // namespace velmoran::app::workflow
