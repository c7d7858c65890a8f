/*
 * Answers the reads of the profile list as compact JSON and carries out renames, interval changes
 * and subscription updates. Edits go through a store commit, and their follow-ups (clearing the
 * back-off, refreshing the status menu) run only once that commit has succeeded. An update reads
 * the URL under the workflow guard, downloads with the guard released, then takes it again and
 * proceeds only if the import generation is unchanged. Its content goes through the configuration
 * change, while the outcome of the attempt is saved by a separate commit, which the status read
 * later turns into failure and change figures.
 */
#include "app/profiles/edits.h"

#include <limits>

#include <fmt/format.h>

#include "app/language/message_language.h"
#include "app/profiles/texts.h"
#include "core/custom_groups/update_report.h"
#include "core/json/writer.h"
#include "core/notices/publish.h"
#include "core/notices/redaction.h"
#include "core/share_links/helpers.h"
#include "core/store/store_commit.h"
#include "core/store/store_edits.h"
#include "core/text/unicode.h"
#include "core/yaml/yaml.h"

namespace velmoran::app::profiles {

namespace {

using core::Message;

// Time comes from the context's clock, so stored stamps follow whatever clock the context carries.
std::uint64_t seconds_now(Context& ctx) { return core::share_links::unix_secs_at(ctx.clock.wall()); }

}  // namespace

std::string list_profiles_json(Context& ctx) {
  // The snapshot is held in a local so that the profiles outlive the writing.
  const auto doc = ctx.store.snapshot();
  return core::json_write_profile_list(doc->schema.profiles);
}

std::string active_profile_id_json(Context& ctx) {
  const std::optional<std::string> active =
      ctx.store.read([](const core::Store& s) { return s.schema.active_profile; });
  core::json::Writer w(core::json::Layout::Compact);
  if (active)
    w.string(*active);
  else
    w.null();
  return w.take();
}

std::string profile_statuses_json(Context& ctx) {
  // Rows are gathered completely before any JSON is written; an empty optional becomes null, so
  // every row has the same keys.
  struct Row {
    std::string id;
    std::optional<std::uint64_t> last_success, next_update, failure_at;
    bool retry = false;
    std::optional<std::string> failure;
    std::optional<core::NodeChanges> changes;
  };
  std::vector<Row> rows;
  {
    const auto doc = ctx.store.snapshot();
    for (const core::Profile& p : doc->schema.profiles) {
      Row r;
      r.id = p.id;
      r.last_success = p.last_updated;
      std::optional<UpdateStatusEntry> entry;
      // With interval 0 the table is not consulted: a leftover entry shows neither a retry nor a
      // next attempt.
      if (p.update_interval_min > 0) entry = ctx.update_status.find(p.id);
      r.retry = entry.has_value();
      if (p.update_interval_min > 0) {
        if (entry) {
          // A back-off entry takes precedence over the regular schedule, even for a profile that
          // was never updated.
          r.next_update = entry->next_attempt;
        } else if (p.last_updated) {
          // The 64-bit factor keeps the product from wrapping at 32 bits. An interval of 360 gives
          // 21600 seconds, so a last update at 1000 plans the next for 22600.
          const std::uint64_t step = 60ULL * p.update_interval_min;
          const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
          // Comparing against max - step avoids wrapping: with 100 seconds left below the maximum
          // and a step of 3600, the result is the maximum itself.
          r.next_update = *p.last_updated > max - step ? max : *p.last_updated + step;
        }
      }
      if (p.last_update && !p.last_update->ok) {
        // The stored detail may quote the subscription address with its token, so it is redacted
        // on the way out. A failure without a detail gets the general text.
        r.failure = core::notices::redact_message(p.last_update->detail.value_or(localized(texts::update_failed())));
        r.failure_at = p.last_update->at;
      }
      if (p.last_update && p.last_update->ok) r.changes = p.last_update->changes;
      rows.push_back(std::move(r));
    }
  }
  core::json::Writer w(core::json::Layout::Compact);
  auto optional_number = [&](const std::optional<std::uint64_t>& v) {
    if (v)
      w.unsigned_integer(*v);
    else
      w.null();
  };
  w.begin_array();
  for (const Row& r : rows) {
    w.begin_object();
    w.key("id");
    w.string(r.id);
    w.key("last_success");
    optional_number(r.last_success);
    w.key("next_update");
    optional_number(r.next_update);
    w.key("retry");
    w.boolean(r.retry);
    w.key("failure");
    if (r.failure)
      w.string(*r.failure);
    else
      w.null();
    w.key("failure_at");
    optional_number(r.failure_at);
    w.key("using_previous");
    // Derived from the failure alone: a failed update leaves the earlier content in place.
    w.boolean(r.failure.has_value());
    w.key("changes");
    if (r.changes) {
      w.begin_object();
      w.key("added");
      w.unsigned_integer(r.changes->added);
      w.key("removed");
      w.unsigned_integer(r.changes->removed);
      w.key("changed");
      w.unsigned_integer(r.changes->changed);
      w.end_object();
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  return w.take();
}

[[nodiscard]] Result<void> rename_profile(Context& ctx, const std::string& id, const std::string& name) {
  // Trimming comes before the emptiness check, so a name of blanks is refused without a commit.
  // The view points into the caller's string and is copied inside the edit.
  const std::string_view trimmed = core::text::trim(name);
  if (trimmed.empty()) return fail(texts::name_empty());
  auto r = ctx.store.commit([&](core::StoreSchema& doc) -> Result<void> {
    core::Profile* p = core::find_profile(doc.profiles, id);
    if (!p) return fail(texts::profile_not_found());
    p->name = std::string(trimmed);
    return {};
  });
  if (!r) return r;
  ctx.events.refresh_status_menu();
  return {};
}

[[nodiscard]] Result<void> set_profile_interval(Context& ctx, const std::string& id, std::uint32_t interval_min) {
  auto r = ctx.store.commit([&](core::StoreSchema& doc) -> Result<void> {
    core::Profile* p = core::find_profile(doc.profiles, id);
    if (!p) return fail(texts::profile_not_found());
    p->update_interval_min = interval_min;
    return {};
  });
  if (!r) return r;
  // A pending back-off no longer applies: the next update is timed from the new interval.
  ctx.update_status.forget(id);
  return {};
}

namespace {

// Compares nodes by name, so a renamed node counts as one removed and one added. Going from {a} to
// {a with another server, b} gives added 1, changed 1, removed 0. If either text cannot be indexed
// there are no figures at all, rather than zeros.
std::optional<core::NodeChanges> node_changes(std::string_view old_content, std::string_view new_content) {
  auto before = core::groups::index_proxies_by_name(old_content);
  auto after = core::groups::index_proxies_by_name(new_content);
  if (!before || !after) return std::nullopt;
  core::NodeChanges c;
  for (const auto& [name, node] : *after) {
    auto it = before->find(name);
    if (it == before->end())
      ++c.added;
    else if (!(it->second == node))
      ++c.changed;
  }
  for (const auto& [name, node] : *before) c.removed += after->count(name) == 0 ? 1 : 0;
  return c;
}

// Records the outcome of an attempt on the profile; a failure of this save is not reported.
void record_outcome(Context& ctx, const std::string& id, core::UpdateOutcome outcome) {
  // The time is stamped here, so callers leave it unset.
  outcome.at = seconds_now(ctx);
  (void)ctx.store.commit([&](core::StoreSchema& doc) -> Result<void> {
    return with_outside_words(core::set_profile_last_update(doc.profiles, id, outcome));
  });
}

// The failure is stored as its words in the message language of this moment.
void record_failed_outcome(Context& ctx, const std::string& id, const Message& failure) {
  core::UpdateOutcome outcome;
  outcome.ok = false;
  outcome.detail = localized(failure);
  record_outcome(ctx, id, std::move(outcome));
}

}  // namespace

[[nodiscard]] Result<core::Profile> update_subscription_transaction(Context& ctx, const std::string& id) {
  std::string url;
  std::uint64_t generation = 0;
  {
    const auto workflow = ctx.workflow.acquire();
    const auto doc = ctx.store.snapshot();
    const core::Profile* p = core::find_profile(doc->schema.profiles, id);
    if (!p || !p->url) return fail(texts::no_subscription_url());
    url = *p->url;
    // The generation is read under the same guard as the URL; comparing it after the download
    // shows whether an import came in between.
    generation = workflow.import_generation();
  }

  auto fetched = fetch_subscription(url, ctx.fetch);

  const auto workflow = ctx.workflow.acquire();
  // Checked before the fetch result: when the generation has moved on, even a failed download is
  // dropped without recording an outcome.
  if (workflow.import_generation() != generation) return fail(texts::changed_while_updating());
  if (!fetched) {
    const Message failure = fetched.error().message();
    record_failed_outcome(ctx, id, failure);
    return fail(failure);
  }
  // The conversion ran the content check on the downloaded text already.
  std::optional<core::NodeChanges> changes;
  {
    // The comparison must precede the change below, which replaces the old content it reads.
    const auto doc = ctx.store.snapshot();
    const core::Profile* p = core::find_profile(doc->schema.profiles, id);
    changes = node_changes(p ? std::string_view(p->content) : std::string_view(), fetched->content.content);
  }
  // Time and safe mode are fixed once here, so the edit and the rendering work from the same
  // values.
  const core::groups::FetchedContent update{id, fetched->content.content, fetched->traffic, seconds_now(ctx),
                                            ctx.changes.phase().safe_mode()};
  // The new content is a pure edit; the custom groups render on the working copy (override scripts
  // may run for seconds), whose report is the one published below.
  std::optional<Result<std::vector<core::groups::GroupDegradation>>> report;
  const state::ConfigChange change(
      [&](core::StoreSchema& doc) -> Result<void> {
        return with_outside_words(
            core::set_profile_content(doc.profiles, id, update.content, update.updated_at, update.traffic));
      },
      [&](core::StoreSchema& doc) -> Result<void> {
        // The report is kept outside the lambda for the notice at the end; a rendering error fails
        // the whole change.
        report = ctx.renderer.render_with_overrides_and_groups(doc, id, !update.safe_mode);
        if (!*report) return fail(report->error());
        return {};
      });
  Result<void> applied;
  {
    // Whether the profile is the active one is decided under the configuration-change lock: a
    // switch to it cannot come between the decision and the commit, so the engine runs what the
    // store holds.
    auto held = ctx.changes.lock();
    const bool active = ctx.store.read([&](const core::Store& s) { return s.schema.active_profile == id; });
    applied = active ? ctx.changes.run_locked(held, change) : ctx.changes.commit_store_only(held, change);
  }
  if (!applied) {
    // The configuration-change lock is already released here, but the workflow guard is still
    // held.
    record_failed_outcome(ctx, id, applied.error());
    return fail(applied.error());
  }

  core::UpdateOutcome outcome;
  outcome.ok = true;
  outcome.changes = changes;
  record_outcome(ctx, id, std::move(outcome));
  std::optional<core::Profile> result;
  {
    // Read again after the outcome was recorded, so the returned profile carries the new
    // last_update as well as the new content.
    const auto doc = ctx.store.snapshot();
    if (const core::Profile* p = core::find_profile(doc->schema.profiles, id)) result = *p;
  }
  if (!result) return fail(texts::profile_not_found());
  // The id in the source ties the notice to one profile, so a later update of the same profile
  // finds and resolves it.
  const std::string source = fmt::format("custom-groups-degraded-{}", id);
  if (report && *report && !(*report)->empty()) {
    auto n = core::notices::new_notice(core::notices::NoticeKind::Warning, "customGroups.degraded", source);
    n.details = localized(core::groups::custom_group_report_lines(**report));
    n.actions = {core::notices::NoticeAction::Nodes};
    ctx.notices.publish(std::move(n));
  } else if (report && *report) {
    ctx.notices.resolve_by_source(source);
  }
  return *result;
}

[[nodiscard]] Result<core::Profile> update_profile(Context& ctx, const std::string& id) {
  auto updated = update_subscription_transaction(ctx, id);
  // A failed manual update returns here, leaving the back-off and the automatic-update notice
  // untouched.
  if (!updated) return updated;
  ctx.update_status.forget(id);
  ctx.notices.resolve_by_source(fmt::format("profile-auto-update-{}", id));
  ctx.events.refresh_status_menu();
  return updated;
}

}  // namespace velmoran::app::profiles
