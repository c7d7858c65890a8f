/*
 * Picks what is due by comparing stored times and retry entries with the clock, then updates it. A
 * pass collects the ids of the due profiles in one read of the store and only then updates them in
 * turn, so the list is fixed before the first update changes anything. The rule-set step follows
 * and picks its candidate from a fresh snapshot. Both halves share one status table and pair each
 * failure notice with a source key by which a later success resolves it.
 */
#include "app/profiles/auto_update.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/ipc/events.h"
#include "app/language/message_language.h"
#include "app/profiles/edits.h"
#include "app/profiles/texts.h"

namespace velmoran::app::profiles {

namespace {

// A clock set before 1970 gives 0, so the cast to unsigned cannot turn a negative time into a huge
// one.
std::uint64_t unix_now(platform::Clock& clock) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Compares a with max - b before adding, so a sum past the 64-bit range stays at the maximum
// instead of wrapping round to a small time that would look long elapsed.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::vector<std::string> due_profiles(const core::StoreSchema& store, const UpdateStatusTable& table,
                                      std::uint64_t now) {
  std::vector<std::string> due;
  for (const auto& p : store.profiles) {
    if (p.kind != core::ProfileKind::Remote || !p.url) continue;
    // Interval 0 means never, whatever earlier failures left in the table.
    if (p.update_interval_min == 0) continue;
    if (auto entry = table.find(p.id)) {
      if (now >= entry->next_attempt) due.push_back(p.id);
      continue;
    }
    // Reached only without a table entry. A profile that was never updated is due at once; one
    // updated at 1000 with a 60-minute interval is due from 4600 on, that second included.
    if (!p.last_updated ||
        now >= saturating_add(*p.last_updated, static_cast<std::uint64_t>(p.update_interval_min) * 60))
      due.push_back(p.id);
  }
  return due;
}

std::optional<std::string> due_rule_set(const core::StoreSchema& store, const UpdateStatusTable& table,
                                        std::uint64_t now) {
  for (const auto& s : store.rule_sets) {
    if (!s.enabled) continue;
    // A rule set still waiting for its retry time is passed over, so it does not hold back a due
    // one further down the list.
    if (auto entry = table.find(rule_set_status_key(s.id))) {
      if (now >= entry->next_attempt) return s.id;
      continue;
    }
    const std::uint64_t interval = std::max<std::uint64_t>(s.interval_secs, 300);
    if (now >= saturating_add(s.updated_at, interval)) return s.id;
  }
  return std::nullopt;
}

namespace {

// The rule-set step of a pass: one refresh; a failure of a rule set that nobody changed meanwhile
// spaces out its retries and is announced; a refresh that another edit overtook leaves no trace.
void rule_set_step(Context& ctx) {
  // A copy of the rule set as it stood before the refresh, kept to tell afterwards whether
  // anything else changed it.
  std::optional<core::RuleSet> due;
  {
    const auto doc = ctx.store.snapshot();
    if (auto id = due_rule_set(doc->schema, ctx.update_status, unix_now(ctx.clock)))
      for (const auto& s : doc->schema.rule_sets)
        if (s.id == *id) due = s;
  }
  if (!due) return;
  const std::string key = rule_set_status_key(due->id);
  auto refreshed = ctx.app.refresh_rule_set(due->id);
  if (refreshed) {
    ctx.update_status.forget(key);
    ctx.notices.resolve_by_source(key);
    return;
  }
  if (refreshed.error().stale) return;
  {
    // The failure counts only against the rule set it was about: the refresh records its own
    // error, any other change means the user or a command has dealt with it since.
    auto config = ctx.changes.lock();
    const auto doc = ctx.store.snapshot();
    const auto& sets = doc->schema.rule_sets;
    auto it = std::find_if(sets.begin(), sets.end(), [&](const core::RuleSet& s) { return s.id == due->id; });
    if (it == sets.end()) return;
    core::RuleSet now_stored = *it;
    // Levels out the one field the failed refresh itself may have written, so the comparison below
    // reacts to outside changes only.
    now_stored.last_error = due->last_error;
    if (!(now_stored == *due)) return;
    ctx.update_status.record_failure(key, unix_now(ctx.clock));
  }
  auto n = core::notices::new_notice(core::notices::NoticeKind::Warning, "ruleset.updateFailed", key);
  n.operation_id = key;
  n.details = localized(refreshed.error().message);
  n.actions = {core::notices::NoticeAction::Profiles};
  ctx.notices.publish(std::move(n));
}

}  // namespace

void auto_update_pass(Context& ctx) {
  std::vector<std::string> due;
  due = ctx.store.read(
      [&](const core::Store& s) { return due_profiles(s.schema, ctx.update_status, unix_now(ctx.clock)); });
  for (const auto& id : due) {
    auto updated = update_subscription_transaction(ctx, id);
    const std::string key = fmt::format("profile-auto-update-{}", id);
    if (!updated) {
      // The profile was changed during its own update: this counts as no failure, so there is no
      // back-off, notice or event.
      if (updated.error().is(texts::changed_while_updating)) continue;
      ctx.update_status.record_failure(id, unix_now(ctx.clock));
      auto n = core::notices::new_notice(core::notices::NoticeKind::Warning, "profile.updateFailed", key);
      n.operation_id = key;
      n.details = localized(updated.error());
      n.actions = {core::notices::NoticeAction::Profiles};
      ctx.notices.publish(std::move(n));
    } else {
      ctx.update_status.forget(id);
      ctx.notices.resolve_by_source(key);
    }
    ctx.events.emit(ipc::events::kProfileUpdated, nlohmann::json(id).dump());
  }
  rule_set_step(ctx);
}

void run_auto_update_scheduler(Context& ctx, std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The sleep is given the stop token, and the check after it keeps a pass from starting once a
    // stop was requested.
    ctx.clock.sleep_for(std::chrono::seconds(30), stop);
    if (stop.stop_requested()) return;
    auto_update_pass(ctx);
  }
}

}  // namespace velmoran::app::profiles
