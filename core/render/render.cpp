#include "core/render/render.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/custom_groups/custom_groups.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/render/dns_settings.h"
#include "core/render/texts.h"
#include "core/rule_sets/rule_set_injection.h"
#include "core/singbox_convert/convert.h"
#include "core/user_rules/process_rules.h"
#include "core/user_rules/user_rules.h"
#include "core/yaml/json.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::render {

namespace {

using Result = std::expected<std::string, RenderError>;

struct OverrideFailure {
  const OverrideDef* override_def;
  Message message;
};

const Profile* find_profile(const StoreSchema& store, std::string_view id) {
  for (const auto& p : store.profiles)
    if (p.id == id) return &p;
  return nullptr;
}

// The enabled overrides bound to the profile, run in store order (the order of the profile's
// list plays no part) on one shared deadline.
std::expected<std::string, OverrideFailure> run_bound_overrides(const StoreSchema& store, const Profile& profile,
                                                                const RenderEnv& env) {
  std::string text = profile.content;
  const Deadline deadline = env.now() + kOverrideBudget;
  for (const auto& o : store.overrides) {
    if (!o.enabled) continue;
    if (std::find(profile.override_ids.begin(), profile.override_ids.end(), o.id) == profile.override_ids.end())
      continue;
    auto next = apply_override(o.kind, o.content, text, deadline, env);
    if (!next) return std::unexpected(OverrideFailure{&o, std::move(next.error())});
    text = std::move(*next);
  }
  return text;
}

// A native sing-box document: a mapping without `proxies` whose `outbounds` is a sequence.
bool is_native_singbox(const yaml::Value& doc) {
  const yaml::Value& root = doc.untagged();
  if (!root.is_mapping() || root.contains("proxies")) return false;
  const yaml::Value* outbounds = root.find("outbounds");
  return outbounds && outbounds->untagged().is_sequence();
}

std::expected<yaml::Value, RenderError> read_profile_text(std::string_view text) {
  auto doc = yaml::read(text);
  if (!doc) return std::unexpected(RenderError::invalid_yaml(texts::invalid_config_syntax()));
  return std::move(*doc);
}

// Every injector failure is shown under the invalid-yaml frame.
Result wrap(std::expected<std::string, Message> step) {
  if (!step) return std::unexpected(RenderError::invalid_yaml(std::move(step.error())));
  return std::move(*step);
}

// The process-rule injector for mihomo answers the YAML library's own words.
Result wrap(std::expected<std::string, std::string> step) {
  if (!step) return std::unexpected(RenderError::invalid_yaml(Message::verbatim(std::move(step.error()))));
  return std::move(*step);
}

RenderError from_conversion(const singbox::ConvertError& e) {
  if (e.kind == singbox::ConvertError::Kind::DropsSemantics)
    return RenderError::conversion_drops_semantics(e.text, e.advice);
  return RenderError::invalid_yaml(e.message());
}

// Native text is written again as compact JSON (members ordered by key, comments and layout
// dropped); a Clash text stays as it is for the conversion.
std::expected<bool, RenderError> native_singbox_rewrite(std::string& text, const StoreSchema& store) {
  auto doc = read_profile_text(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!is_native_singbox(*doc)) return false;
  if (store.dns.mode == DnsMode::Custom)
    return std::unexpected(RenderError::invalid_yaml(texts::native_singbox_custom_dns()));
  auto tree = yaml::to_json(*doc);
  if (!tree) return std::unexpected(RenderError::invalid_yaml(Message::verbatim(tree.error().text())));
  json::Writer w(json::Layout::Compact);
  json::write_any(w, *tree);
  text = w.take();
  return true;
}

Result singbox_tail(std::string text, const StoreSchema& store) {
  auto native = native_singbox_rewrite(text, store);
  if (!native) return std::unexpected(std::move(native.error()));
  if (!*native) {
    const AppDnsChecks checks;
    auto converted =
        singbox::convert_clash_to_singbox(text, store.engine.mixed_port, store.engine.allow_lan, store.dns, checks);
    if (!converted) return std::unexpected(from_conversion(converted.error()));
    text = std::move(*converted);
  }
  auto with_sets = wrap(rules::inject_rule_sets_singbox(text, store.rule_sets));
  if (!with_sets) return with_sets;
  auto with_user = wrap(rules::inject_user_rules(*with_sets, store.user_rules, true));
  if (!with_user) return with_user;
  // No DNS section: a converted profile got the application's DNS from the conversion, a native
  // one keeps its own.
  return wrap(rules::inject_process_rules_singbox(*with_user, store.process_rules));
}

Result mihomo_tail(const std::string& text, const StoreSchema& store) {
  {
    // The document only answers the key test; the injections read the text themselves.
    auto doc = read_profile_text(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (is_native_singbox(*doc)) return std::unexpected(RenderError::native_singbox_on_mihomo());
  }
  auto with_sets = wrap(rules::inject_rule_sets_clash(text, store.rule_sets));
  if (!with_sets) return with_sets;
  auto with_user = wrap(rules::inject_user_rules(*with_sets, store.user_rules, false));
  if (!with_user) return with_user;
  auto with_process = wrap(rules::inject_process_rules_clash(*with_user, store.process_rules));
  if (!with_process) return with_process;
  return wrap(render_clash_dns_section(*with_process, store.dns));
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
    case K::ConversionDropsSemantics: return singbox::ConvertError::drops_semantics(e.message, e.hint).message();
    case K::OverrideFailed: return texts::override_failed(e.name, e.message);
  }
  return e.message;
}

std::expected<RenderedConfig, RenderError> render_engine_config(const StoreSchema& store, bool apply_overrides,
                                                                const RenderEnv& env) {
  const bool singbox = store.engine.engine == EngineKind::Singbox;
  if (auto refusal = validate_dns_settings(store.dns, store.engine.engine))
    return std::unexpected(RenderError::invalid_yaml(std::move(*refusal)));
  if (!store.active_profile) return std::unexpected(RenderError::no_active_profile());
  const std::string& active_id = *store.active_profile;
  const Profile* profile = find_profile(store, active_id);
  if (!profile) return std::unexpected(RenderError::active_profile_missing(active_id));

  std::string text = profile->content;
  if (apply_overrides) {
    auto patched = run_bound_overrides(store, *profile, env);
    if (!patched) {
      const OverrideDef& o = *patched.error().override_def;
      return std::unexpected(RenderError::override_failed(o.id, o.name, std::move(patched.error().message)));
    }
    text = std::move(*patched);
  }

  const bool native = singbox && groups::detect_config_format(text);
  auto grouped = groups::apply_custom_groups(text, active_id, store, native);
  if (!grouped) {
    auto& e = grouped.error();
    return std::unexpected(e.kind == groups::GroupApplyError::Kind::message
                               ? RenderError::custom_group_refused(std::move(e.message))
                               : RenderError::invalid_yaml(std::move(e.message)));
  }

  auto config = singbox ? singbox_tail(std::move(grouped->text), store) : mihomo_tail(grouped->text, store);
  if (!config) return std::unexpected(std::move(config.error()));
  return RenderedConfig{std::move(*config), active_id, std::move(grouped->report)};
}

std::expected<std::vector<groups::GroupDegradation>, Message> render_with_overrides_and_groups(
    const StoreSchema& store, std::string_view profile_id, bool apply_overrides, const RenderEnv& env) {
  const bool has_groups = std::any_of(store.custom_groups.begin(), store.custom_groups.end(),
                                      [&](const Group& g) { return g.profile_id == profile_id; });
  if (!has_groups) return {};
  const Profile* profile = find_profile(store, profile_id);
  if (!profile) return {};

  std::string text = profile->content;
  if (apply_overrides) {
    auto patched = run_bound_overrides(store, *profile, env);
    if (!patched) return {};  // an override failure is reported by the render itself, not here
    text = std::move(*patched);
  }
  auto grouped = groups::apply_custom_groups(text, profile_id, store, groups::detect_config_format(text));
  if (!grouped) {
    if (grouped.error().kind == groups::GroupApplyError::Kind::message)
      return std::unexpected(std::move(grouped.error().message));
    return {};
  }
  return std::move(grouped->report);
}

}  // namespace velmoran::core::render
