#pragma once
// The render pipeline: from the store document to the one configuration text the chosen engine
// runs (Clash YAML for mihomo, JSON for sing-box). Overrides, custom groups, the conversion to
// sing-box, the rule injections and, for mihomo, the application's DNS section, in that order.
// The runtime settings are not part of it: callers add them just before the text is written.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/result.h"
#include "core/custom_groups/apply.h"
#include "core/render/override.h"
#include "core/store/store_schema.h"

namespace velmoran::core::render {

struct RenderError {
  enum class Kind {
    NoActiveProfile,
    ActiveProfileMissing,  // id: the active profile id
    InvalidYaml,           // message: the failing step's message
    CustomGroupRefused,    // message: shown unchanged
    NativeSingboxOnMihomo,
    ConversionDropsSemantics,  // message: the sections; hint: what to do
    OverrideFailed,            // id, name: the override; message: its failure
  };
  Kind kind = Kind::InvalidYaml;
  Message message;
  Message hint;
  std::string id;
  std::string name;

  static RenderError no_active_profile() { return {Kind::NoActiveProfile, {}, {}, {}, {}}; }
  static RenderError active_profile_missing(std::string id) {
    return {Kind::ActiveProfileMissing, {}, {}, std::move(id), {}};
  }
  static RenderError invalid_yaml(Message message) { return {Kind::InvalidYaml, std::move(message), {}, {}, {}}; }
  static RenderError custom_group_refused(Message message) {
    return {Kind::CustomGroupRefused, std::move(message), {}, {}, {}};
  }
  static RenderError native_singbox_on_mihomo() { return {Kind::NativeSingboxOnMihomo, {}, {}, {}, {}}; }
  static RenderError conversion_drops_semantics(Message sections, Message hint) {
    return {Kind::ConversionDropsSemantics, std::move(sections), std::move(hint), {}, {}};
  }
  static RenderError override_failed(std::string id, std::string name, Message message) {
    return {Kind::OverrideFailed, std::move(message), {}, std::move(id), std::move(name)};
  }
  bool operator==(const RenderError&) const = default;
};

// What the user is shown. "no active profile", "active profile <id> missing" and the
// "invalid yaml: " prefix are English in both languages.
Message render_error_message(const RenderError& e);

struct RenderedConfig {
  std::string config{};
  std::string profile_id{};
  std::vector<groups::GroupDegradation> group_report{};  // the custom groups not applied in full
  std::vector<std::string> overrides_run{};              // the ids of the overrides that ran, in order
};

// A last step that a caller writes into the rendered document before its text is written once
// (the runtime settings): on the mihomo form's YAML tree or on the sing-box form's document (a
// value tree holding JSON kinds only, written as JSON with each object's keys in byte order).
// The sing-box text is then written indented (as the runtime settings write it).
class FinalStep {
 public:
  virtual ~FinalStep() = default;
  [[nodiscard]] virtual Result<> clash(yaml::Value& doc) const = 0;
  [[nodiscard]] virtual Result<> singbox(yaml::Value& doc) const = 0;
};

// Renders the active profile for the configured engine. With `apply_overrides` false the
// profile's overrides are left out. Reads the document only; script overrides run in worker
// processes through `env.scripts`, all of them within one budget of five seconds.
//
// The profile is read once: every step works on the one parsed tree (the mihomo form keeps the
// profile's key order) and the text is written once at the end; each step's result is the one
// its text form gives. A failure of `final_step` is answered in `final_failure`.
struct RenderFailure {
  RenderError error;
  std::optional<Message> final_failure;  // set when the final step failed (error is then unused)
};
[[nodiscard]] std::expected<RenderedConfig, RenderError> render_engine_config(const StoreSchema& store,
                                                                              bool apply_overrides,
                                                                              const RenderEnv& env);
[[nodiscard]] std::expected<RenderedConfig, RenderFailure> render_engine_config(const StoreSchema& store,
                                                                                bool apply_overrides,
                                                                                const RenderEnv& env,
                                                                                const FinalStep& final_step);
// Whether the render succeeds, for callers that throw its text away (an import, a settings change):
// every step runs as in render_engine_config and answers the same error, but the finished tree is
// only checked to be writable, never written. `active_reading`, when given, is yaml::read of the
// active profile's text, which the caller has read already (an import checks the profile it has
// just read): it is taken instead of reading the text again.
[[nodiscard]] std::expected<void, RenderError> check_engine_config(
    const StoreSchema& store, bool apply_overrides, const RenderEnv& env,
    std::optional<yaml::Value> active_reading = std::nullopt);

// What a render for the engine leaves in the overrides' `last_error`, in one place for every caller
// (engine start, configuration change): a successful render clears the overrides that ran and
// leaves the others (disabled, bound to another profile) as they were; a failed override gets its
// message, in the language the caller shows it in. Both answer the ids of the overrides whose note
// they set, which are the notes a caller rendering a copy carries into the live document
// (copy_override_errors).
std::vector<std::string> record_override_outcome(std::vector<OverrideDef>& overrides, const RenderedConfig& rendered);
std::vector<std::string> record_override_outcome(std::vector<OverrideDef>& overrides, const RenderError& failed,
                                                 Language language);

// Runs only the override and custom-group steps for one profile and answers the custom-group
// report: empty when the profile has no custom group or does not exist. A failed override, a
// refused custom-group step and a profile the custom-group step cannot read answer their message,
// so that a failure is never reported as "nothing degraded".
[[nodiscard]] Result<std::vector<groups::GroupDegradation>> render_with_overrides_and_groups(
    const StoreSchema& store, std::string_view profile_id, bool apply_overrides, const RenderEnv& env);

}  // namespace velmoran::core::render
