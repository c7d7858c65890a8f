/*
 * Turns the active profile of a store into one engine configuration. A working copy of the
 * profile's text passes through the bound overrides and the custom-group step, then through one of
 * two tails: one converts or normalises to sing-box JSON, the other edits the Clash tree for
 * mihomo. The tree and its text share that working copy, so a step that edits the Clash tree must
 * report the change before the text is taken. The first failure ends the run. The public functions
 * wrap this one path to render, to check without writing, or to run just the override and group
 * steps.
 */
#include "core/render/render.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/custom_groups/custom_groups.h"
#include "core/custom_groups/texts.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/json/yaml_value.h"
#include "core/render/dns_settings.h"
#include "core/render/texts.h"
#include "core/render/working.h"
#include "core/rule_sets/rule_set_injection.h"
#include "core/singbox_convert/convert.h"
#include "core/store/store_edits.h"
#include "core/user_rules/process_rules.h"
#include "core/user_rules/user_rules.h"
#include "core/yaml/json.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::render {

namespace {

using Fail = std::unexpected<RenderError>;

// Points into the store's override list instead of copying the entry, so it must be used while
// that store is alive and its list unchanged.
struct OverrideFailure {
  const OverrideDef* override_def;
  Message message;
};

// The result points into `store.profiles` and is null when no profile has the id. If two shared an
// id, the first would be taken.
const Profile* find_profile(const StoreSchema& store, std::string_view id) {
  for (const auto& p : store.profiles)
    if (p.id == id) return &p;
  return nullptr;
}

// The enabled overrides bound to the profile, run in store order (the order of the profile's
// list plays no part) on one shared deadline. Answers the ids of those that ran.
[[nodiscard]] std::expected<std::vector<std::string>, OverrideFailure> run_bound_overrides(const StoreSchema& store,
                                                                                           const Profile& profile,
                                                                                           Working& config,
                                                                                           const RenderEnv& env) {
  std::vector<std::string> ran;
  // Taken once, before the loop, so time spent by one override is gone for the next. With a budget
  // of five seconds and scripts of two seconds each, the runs end at 2 s and 4 s, and the third
  // would end at 6 s, past the limit.
  const Deadline deadline = env.now() + kOverrideBudget;
  for (const auto& o : store.overrides) {
    if (!o.enabled) continue;
    // The loop walks the store, not the profile's list, so an id in that list that matches no
    // override is passed over, and an id listed twice still runs its override once.
    if (std::find(profile.override_ids.begin(), profile.override_ids.end(), o.id) == profile.override_ids.end())
      continue;
    // Noted before the override is applied, which does no harm: on failure the whole list is
    // dropped and the failing override is answered instead.
    ran.push_back(o.id);
    if (auto done = apply_override(o.kind, o.content, config, deadline, env); !done)
      return std::unexpected(OverrideFailure{&o, std::move(done.error())});
  }
  return ran;
}

// A native sing-box document: a mapping without `proxies` whose `outbounds` is a sequence.
bool is_native_singbox(const yaml::Value& doc) { return groups::is_native_singbox(doc); }

// The tree for the syntax probe of either tail.
[[nodiscard]] std::expected<yaml::Value*, RenderError> probe(Working& config) {
  // The reader's own error is replaced by one fixed message here. group_step can meet the same
  // unreadable text earlier, when there are groups or flags to apply, and then answers with a
  // different message.
  auto doc = config.doc();
  if (!doc) return Fail(RenderError::invalid_yaml(texts::invalid_config_syntax()));
  return *doc;
}

// A failure of kind `message` is shown to the user as it stands. The remaining kinds get the
// "invalid yaml: " prefix when render_error_message words them.
RenderError from_group_error(groups::GroupApplyError e) {
  return e.kind == groups::GroupApplyError::Kind::message ? RenderError::custom_group_refused(std::move(e.message))
                                                          : RenderError::invalid_yaml(std::move(e.message));
}

// For dropped semantics the section list and the advice are kept apart in `message` and `hint`,
// because render_error_message builds the full sentence from the two again.
RenderError from_conversion(const singbox::ConvertError& e) {
  if (e.kind == singbox::ConvertError::Kind::DropsSemantics)
    return RenderError::conversion_drops_semantics(e.text, e.advice);
  return RenderError::invalid_yaml(e.message());
}

// Every injector failure is shown under the invalid-yaml frame.
[[nodiscard]] std::expected<bool, RenderError> framed(Result<bool> step) {
  // A success keeps its flag, which tells the tails whether the injector changed the tree.
  if (!step) return Fail(RenderError::invalid_yaml(std::move(step.error())));
  return *step;
}

// The custom-group step (and, for a Clash-form text, the flags). For a native sing-box text that
// the step rewrote, the rewritten JSON tree.
struct GroupStep {
  std::vector<groups::GroupDegradation> report;
  std::optional<nlohmann::json> native_tree;
};

// `native` must describe the document as it stands after the overrides, since it picks the
// function that edits the tree. A Clash tree is edited in place, while a native rewrite comes back
// as a separate JSON tree and leaves the one in `config` behind.
[[nodiscard]] std::expected<GroupStep, RenderError> group_step(Working& config, std::string_view profile_id,
                                                               const StoreSchema& store, bool native) {
  GroupStep out;
  const bool has_groups = std::any_of(store.custom_groups.begin(), store.custom_groups.end(),
                                      [&](const Group& g) { return g.profile_id == profile_id; });
  // Without groups there is still work for a Clash-form text when the flag setting is on.
  // Returning here leaves the text unparsed by this step, so a syntax error is then met by the
  // tail's probe.
  if (!has_groups && (native || !store.engine.flag_emoji)) return out;
  if (has_groups) {
    // Only the groups of the profile being rendered: a broken group of another profile does not
    // stop this render.
    std::vector<Group> own;
    // The copies serve validation alone; the apply functions below get the whole store and select
    // by `profile_id`.
    for (const auto& g : store.custom_groups)
      if (g.profile_id == profile_id) own.push_back(g);
    if (auto valid = groups::validate_custom_groups(own); !valid)
      return Fail(RenderError::custom_group_refused(std::move(valid.error())));
  }
  auto doc = config.doc();
  if (!doc) {
    // With groups present an unreadable text counts as a refused group step and is shown without
    // the "invalid yaml: " prefix. When just the flags brought us here, the reader's error text is
    // passed on under that prefix.
    if (has_groups) return Fail(RenderError::custom_group_refused(groups::texts::invalid_source_configuration()));
    return Fail(RenderError::invalid_yaml(Message::verbatim(doc.error().text())));
  }
  if (native) {
    auto applied = groups::apply_custom_groups_native(**doc, profile_id, store);
    if (!applied) return Fail(from_group_error(std::move(applied.error())));
    out.report = std::move(applied->report);
    // Left empty when nothing was rewritten, which sends singbox_tail to the document in `config`.
    if (applied->rewritten) out.native_tree = std::move(*applied->rewritten);
    return out;
  }
  auto applied = groups::apply_custom_groups_clash(**doc, profile_id, store);
  if (!applied) return Fail(from_group_error(std::move(applied.error())));
  out.report = std::move(applied->report);
  // Marks the text as behind the tree. Without this mihomo_tail could take the old text for
  // current and the groups would be lost from the output.
  if (applied->changed) config.changed();
  return out;
}

// The text of a sing-box document.
std::string write_json(const yaml::Value& doc, json::Layout layout) {
  json::Writer w(layout);
  json::write_value(w, doc);
  return w.take();
}

// A native document as its JSON value holds it (a tag is an object of one member, a float that is
// not finite is null, keys that meet as text are one), so that the steps see what a JSON reader sees.
[[nodiscard]] std::expected<yaml::Value, RenderError> as_json_document(const yaml::Value& doc) {
  // The trip to JSON and back can fail in either direction, and both failures carry the reader's
  // text under the invalid-yaml frame.
  auto converted = yaml::to_json(doc);
  if (!converted) return std::unexpected(RenderError::invalid_yaml(Message::verbatim(converted.error().text())));
  auto back = yaml::from_json(*converted);
  if (!back) return std::unexpected(RenderError::invalid_yaml(Message::verbatim(back.error().text())));
  return std::move(*back);
}

// With `write_text` false the text is left unwritten (a check): writing JSON cannot fail.
[[nodiscard]] std::expected<std::string, RenderFailure> singbox_tail(Working& config,
                                                                     std::optional<nlohmann::json> native_tree,
                                                                     const StoreSchema& store,
                                                                     const FinalStep* final_step, bool write_text) {
  // Leaves `final_failure` empty, which is how a caller tells a failed pipeline step from a failed
  // final step.
  auto failed = [](RenderError e) { return std::unexpected(RenderFailure{std::move(e), std::nullopt}); };
  auto doc = probe(config);
  if (!doc) return failed(std::move(doc.error()));

  yaml::Value tree;
  // The layout depends on what happens to the tree. A converted profile starts out Pretty and
  // falls back to Compact once an injector changes it; native text stays Compact; a final step
  // makes either one Pretty.
  json::Layout layout = json::Layout::Compact;
  if (!is_native_singbox(**doc)) {
    const AppDnsChecks checks;
    // The port and LAN setting come from the engine settings, not from the profile: a profile with
    // `mixed-port: 7890` and an engine port of 7001 yields an inbound on 7001.
    auto converted = singbox::convert_clash_document_to_singbox(**doc, store.engine.mixed_port, store.engine.allow_lan,
                                                                store.dns, checks);
    if (!converted) return failed(from_conversion(converted.error()));
    tree = std::move(*converted);
    layout = json::Layout::Pretty;
  } else {
    // Native text is written again as compact JSON: members ordered by key, comments and layout
    // dropped.
    if (store.dns.mode == DnsMode::Custom) return failed(RenderError::invalid_yaml(texts::native_singbox_custom_dns()));
    // The group step's rewrite takes precedence, since the tree in `config` does not hold the
    // custom groups.
    if (native_tree) {
      auto back = yaml::from_json(*native_tree);
      if (!back) return failed(RenderError::invalid_yaml(Message::verbatim(back.error().text())));
      tree = std::move(*back);
    } else {
      auto converted = as_json_document(**doc);
      if (!converted) return failed(std::move(converted.error()));
      tree = std::move(*converted);
    }
  }

  // A step that answers false leaves the layout alone, so a converted profile without rule sets,
  // user rules or process rules to add can stay Pretty.
  auto compact_if = [&](std::expected<bool, RenderError> step) -> std::expected<void, RenderError> {
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step) layout = json::Layout::Compact;
    return {};
  };
  // Each injection puts its rules before those already there, so they run in reverse of their
  // final order: rule sets first, process rules last. Swapping two calls would change which rule
  // matches first.
  if (auto r = compact_if(framed(rules::inject_rule_sets_singbox(tree, store.rule_sets))); !r)
    return failed(std::move(r.error()));
  if (auto r = compact_if(framed(rules::inject_user_rules_singbox(tree, store.user_rules))); !r)
    return failed(std::move(r.error()));
  if (auto r = compact_if(framed(rules::inject_process_rules_singbox(tree, store.process_rules))); !r)
    return failed(std::move(r.error()));
  // No DNS section: a converted profile got the application's DNS from the conversion, a native
  // one keeps its own.
  if (final_step) {
    // The final step's message goes into `final_failure` and the error beside it stays at its
    // default, so callers must look at `final_failure` first.
    if (auto done = final_step->singbox(tree); !done)
      return std::unexpected(RenderFailure{{}, std::move(done.error())});
    layout = json::Layout::Pretty;
  }
  // The check stops here, after each step that can fail has had its chance to do so.
  if (!write_text) return std::string();
  return write_json(tree, layout);
}

// With `write_text` false the text is left unwritten (a check): the tree is only checked to be
// writable, with the writer's own answer.
[[nodiscard]] std::expected<std::string, RenderFailure> mihomo_tail(Working& config, const StoreSchema& store,
                                                                    const FinalStep* final_step, bool write_text) {
  auto failed = [](RenderError e) { return std::unexpected(RenderFailure{std::move(e), std::nullopt}); };
  auto probed = probe(config);
  if (!probed) return failed(std::move(probed.error()));
  // Refers to the tree inside `config`, so what the injectors edit below is what `config.text()`
  // writes at the end.
  yaml::Value& doc = **probed;
  // Tested after the overrides and groups, so what counts is the form of the resulting document,
  // not that of the stored profile.
  if (is_native_singbox(doc)) return failed(RenderError::native_singbox_on_mihomo());

  // Passes an injector's error on, and reports the tree as changed when it answers true. An
  // untouched profile therefore keeps its own text, with its comments and layout.
  auto step = [&](std::expected<bool, RenderError> changed) -> std::expected<void, RenderError> {
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed) config.changed();
    return {};
  };
  // Same reversed order as for sing-box: with one rule of each sort the list ends up as
  // PROCESS-NAME, then DOMAIN, then RULE-SET, then the profile's own rules.
  if (auto r = step(framed(rules::inject_rule_sets_clash(doc, store.rule_sets))); !r)
    return failed(std::move(r.error()));
  if (auto r = step(framed(rules::inject_user_rules_clash(doc, store.user_rules))); !r)
    return failed(std::move(r.error()));
  if (auto r = step(framed(rules::inject_process_rules_clash(doc, store.process_rules))); !r)
    return failed(std::move(r.error()));
  if (auto r = step(framed(render_clash_dns_section(doc, store.dns))); !r) return failed(std::move(r.error()));
  if (final_step) {
    if (auto done = final_step->clash(doc); !done) return std::unexpected(RenderFailure{{}, std::move(done.error())});
    // The final step does not say whether it changed anything, so the tree is taken as changed.
    config.changed();
  }
  if (!write_text) {
    // Text that is still current would be handed out without passing through the writer, so the
    // check must not ask the writer about it. A key the writer cannot put out is an error just
    // when some step changed the tree.
    if (config.text_current()) return std::string();
    auto writable = yaml::check_writable(doc);
    if (!writable) return failed(RenderError::invalid_yaml(Message::verbatim(writable.error().text())));
    return std::string();
  }
  // Brings the text up to date with the tree and can fail; `take_text` moves it out after that has
  // succeeded.
  auto text = config.text();
  if (!text) return failed(RenderError::invalid_yaml(Message::verbatim(text.error().text())));
  return config.take_text();
}

// The one path behind the render and check functions. `final_step` may be null, `active_reading`
// must be the reading of the active profile's current text, and `write_text` false leaves `config`
// empty in the answer.
[[nodiscard]] std::expected<RenderedConfig, RenderFailure> render(
    const StoreSchema& store, bool apply_overrides, const RenderEnv& env, const FinalStep* final_step,
    std::optional<yaml::Value> active_reading = std::nullopt, bool write_text = true) {
  auto failed = [](RenderError e) { return std::unexpected(RenderFailure{std::move(e), std::nullopt}); };
  const bool singbox = store.engine.engine == EngineKind::Singbox;
  // Comes before the profile lookup, so unusable DNS settings are reported even when no profile is
  // active.
  if (auto refusal = validate_dns_settings(store.dns, store.engine.engine))
    return failed(RenderError::invalid_yaml(std::move(*refusal)));
  if (!store.active_profile) return failed(RenderError::no_active_profile());
  const std::string& active_id = *store.active_profile;
  const Profile* profile = find_profile(store, active_id);
  if (!profile) return failed(RenderError::active_profile_missing(active_id));

  RenderedConfig out;
  // The working copy borrows the profile's text, so the store must stay unchanged until the tail
  // has finished. A reading supplied by the caller saves parsing the text again.
  Working config = active_reading ? Working::borrowing(profile->content, std::move(*active_reading))
                                  : Working::borrowing(profile->content);
  if (apply_overrides) {
    auto ran = run_bound_overrides(store, *profile, config, env);
    if (!ran) {
      const OverrideDef& o = *ran.error().override_def;
      return failed(RenderError::override_failed(o.id, o.name, std::move(ran.error().message)));
    }
    out.overrides_run = std::move(*ran);
  }

  // Decided after the overrides, which may replace the document. On mihomo it stays false and the
  // tail refuses a native document; an unreadable one also leaves it false, and the error comes
  // from a later step.
  bool native = false;
  if (singbox) {
    auto doc = config.doc();
    native = doc && is_native_singbox(**doc);
  }
  auto grouped = group_step(config, active_id, store, native);
  if (!grouped) return failed(std::move(grouped.error()));

  // Moving the tree out leaves the report in `grouped` intact for the answer below. On mihomo
  // there is no native tree to pass on, because `native` is false there.
  auto text = singbox ? singbox_tail(config, std::move(grouped->native_tree), store, final_step, write_text)
                      : mihomo_tail(config, store, final_step, write_text);
  if (!text) return std::unexpected(std::move(text.error()));
  out.config = std::move(*text);
  out.profile_id = active_id;
  out.group_report = std::move(grouped->report);
  return out;
}

}  // namespace

Message render_error_message(const RenderError& e) {
  using K = RenderError::Kind;
  switch (e.kind) {
    case K::NoActiveProfile: return texts::no_active_profile();
    case K::ActiveProfileMissing: return texts::active_profile_missing(e.id);
    case K::InvalidYaml: return texts::invalid_yaml(e.message);
    case K::CustomGroupRefused: return e.message;
    case K::NativeSingboxOnMihomo: return texts::native_singbox_on_mihomo();
    // Puts the sections and the advice back together through the converter's own wording, so the
    // sentence is defined in one place.
    case K::ConversionDropsSemantics: return singbox::ConvertError::drops_semantics(e.message, e.hint).message();
    case K::OverrideFailed: return texts::override_failed(e.name, e.message);
  }
  // The switch has no default and returns for each enumerator, so this serves a value outside the
  // enumeration.
  return e.message;
}

// A later step's failure yields no RenderedConfig, so notes are cleared here only after the whole
// render has succeeded.
std::vector<std::string> record_override_outcome(std::vector<OverrideDef>& overrides, const RenderedConfig& rendered) {
  for (const auto& id : rendered.overrides_run) set_override_last_error(overrides, id, std::nullopt);
  return rendered.overrides_run;
}

// The error names just the override that failed. If o1 ran and o2 failed, o2 gets a note and
// whatever o1 had stays.
std::vector<std::string> record_override_outcome(std::vector<OverrideDef>& overrides, const RenderError& failed,
                                                 Language language) {
  if (failed.kind != RenderError::Kind::OverrideFailed) return {};
  // Stores the bare failure message, without the "Override ... failed" sentence that
  // render_error_message puts around it.
  set_override_last_error(overrides, failed.id, failed.message.in(language));
  return {failed.id};
}

[[nodiscard]] std::expected<RenderedConfig, RenderError> render_engine_config(const StoreSchema& store,
                                                                              bool apply_overrides,
                                                                              const RenderEnv& env) {
  auto rendered = render(store, apply_overrides, env, nullptr);
  // Without a final step `final_failure` cannot be set, so handing on `error` alone loses nothing.
  if (!rendered) return std::unexpected(std::move(rendered.error().error));
  return std::move(*rendered);
}

[[nodiscard]] std::expected<RenderedConfig, RenderFailure> render_engine_config(const StoreSchema& store,
                                                                                bool apply_overrides,
                                                                                const RenderEnv& env,
                                                                                const FinalStep& final_step) {
  return render(store, apply_overrides, env, &final_step);
}

[[nodiscard]] std::expected<void, RenderError> check_engine_config(const StoreSchema& store, bool apply_overrides,
                                                                   const RenderEnv& env,
                                                                   std::optional<yaml::Value> active_reading) {
  // Passes no final step, so a success here says nothing about what a caller's FinalStep would
  // answer.
  auto rendered = render(store, apply_overrides, env, nullptr, std::move(active_reading), false);
  if (!rendered) return std::unexpected(std::move(rendered.error().error));
  return {};
}

[[nodiscard]] Result<std::vector<groups::GroupDegradation>> render_with_overrides_and_groups(
    const StoreSchema& store, std::string_view profile_id, bool apply_overrides, const RenderEnv& env) {
  const bool has_groups = std::any_of(store.custom_groups.begin(), store.custom_groups.end(),
                                      [&](const Group& g) { return g.profile_id == profile_id; });
  // Comes before the overrides, so a profile without groups costs no script run, and a broken
  // override goes unreported here.
  if (!has_groups) return {};
  const Profile* profile = find_profile(store, profile_id);
  if (!profile) return {};

  Working config = Working::borrowing(profile->content);
  if (apply_overrides) {
    auto ran = run_bound_overrides(store, *profile, config, env);
    if (!ran) {
      const OverrideDef& o = *ran.error().override_def;
      return std::unexpected(texts::override_failed(o.name, std::move(ran.error().message)));
    }
  }
  auto doc = config.doc();
  // The form of the document decides here and the engine setting is not consulted, unlike in
  // `render`, where mihomo always takes the Clash route.
  const bool native = doc && is_native_singbox(**doc);
  auto grouped = group_step(config, profile_id, store, native);
  if (!grouped) return std::unexpected(render_error_message(grouped.error()));
  return std::move(grouped->report);
}

}  // namespace velmoran::core::render
