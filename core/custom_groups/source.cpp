/*
 * Renders the store without its custom groups to get the source configuration, and resolves stored
 * groups or a draft against it. A digest of the settings behind that source ties a later request
 * to the state it was made from: a preview with another digest is refused before anything is
 * rendered. The view turns source failures into data, whereas the preview returns them as errors.
 * The JSON writers at the end put the results into the chosen language.
 */
#include "core/custom_groups/source.h"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/custom_groups/texts.h"
#include "core/json/writer.h"
#include "core/store/store_edits.h"
#include "core/user_rules/config_tree.h"

namespace velmoran::core::groups {

namespace {

// Writes two lower-case digits per byte, high half first: 0xA3 becomes "a3", and the 32-byte
// digest gives 64 characters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

void write_strings(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
}

void write_optional(json::Writer& w, const std::optional<std::string>& s) {
  if (s)
    w.string(*s);
  else
    w.null();
}

void write_optional(json::Writer& w, const std::optional<Message>& m, Language language) {
  if (m)
    w.string(m->in(language));
  else
    w.null();
}

void write_resolution(json::Writer& w, const GroupResolution& r, Language language) {
  w.begin_object();
  w.key("members");
  write_strings(w, r.members);
  w.key("missing");
  write_strings(w, r.missing);
  w.key("error");
  write_optional(w, r.error, language);
  w.end_object();
}

// The members of the draft as the rendered configuration holds them, if it holds the draft.
std::optional<std::vector<std::string>> rendered_members(const nlohmann::json& tree, const std::string& name) {
  if (!tree.is_object()) return std::nullopt;
  // Returns a pointer into the tree, or null when the list is absent or holds no object with that
  // name; it is valid only while the tree lives.
  auto find_in = [&](const char* list, const char* key) -> const nlohmann::json* {
    const auto it = tree.find(list);
    if (it == tree.end() || !it->is_array()) return nullptr;
    for (const auto& item : *it) {
      if (!item.is_object()) continue;
      if (auto v = item.find(key); v != item.end() && v->is_string() && *v == name) return &item;
    }
    return nullptr;
  };
  // Looks for the Clash form first and then for the sing-box form, since the draft is rendered for
  // the engine the store has configured.
  const nlohmann::json* found = find_in("proxy-groups", "name");
  if (!found) found = find_in("outbounds", "tag");
  if (!found) return std::nullopt;
  auto list = found->find("proxies");
  if (list == found->end()) list = found->find("outbounds");
  // A group that is found without a member list gives an empty vector, which the caller treats
  // differently from nullopt, the answer for a group that is not there.
  std::vector<std::string> members;
  if (list != found->end() && list->is_array()) {
    for (const auto& item : *list) {
      if (item.is_string()) members.push_back(item.get<std::string>());
    }
  }
  return members;
}

}  // namespace

// Custom groups are cleared because a rendered one would appear among the source's groups and
// conflict with its own name. Fixing the engine and the flag setting makes the source independent
// of the user's choice of either, and keeps it in the Clash form that the candidate listing needs.
StoreSchema custom_group_source_store(const StoreSchema& store) {
  StoreSchema copy = clone_store_schema(store);
  copy.custom_groups.clear();
  copy.engine.engine = EngineKind::Mihomo;
  copy.engine.flag_emoji = false;
  return copy;
}

[[nodiscard]] Result<nlohmann::json> load_custom_group_source(const StoreSchema& store, bool safe_mode,
                                                              const ConfigRender& render) {
  // The renderer's own error is replaced by one general message; text that renders but cannot be
  // read back gets a different one.
  const auto rendered = render(custom_group_source_store(store), !safe_mode);
  if (!rendered) return std::unexpected(texts::source_unusable());
  auto tree = rules::read_config_tree(*rendered);
  if (!tree) return std::unexpected(texts::invalid_source_profile());
  return std::move(*tree);
}

// Hashes a compact array with a fixed order of items, so reordering or adding one changes the
// digest of an unchanged store. The custom groups are not included: editing them keeps the context
// valid, and a save compares them separately.
std::string compute_source_context(const StoreSchema& store, bool safe_mode) {
  json::Writer w(json::Layout::Compact);
  w.begin_array();
  write_optional(w, store.active_profile);
  w.raw(json_write_profile_list(store.profiles));
  w.raw(json_write_list(store.overrides));
  json_write_engine_fields(w, store.engine);
  dns_settings_record().write(w, store.dns);
  w.boolean(safe_mode);
  w.end_array();
  return sha256_hex(w.str());
}

CustomGroupsView custom_groups_view(const StoreSchema& store, bool safe_mode, const ConfigRender& render) {
  CustomGroupsView view;
  const auto source = load_custom_group_source(store, safe_mode, render);
  // A source that loads may still have no usable node list, so the view's error comes from either
  // step, and the candidates stay empty in both cases.
  if (source) {
    if (auto listed = list_clash_inline_proxies(*source))
      view.candidates = std::move(*listed);
    else
      view.error = std::move(listed.error());
  } else {
    view.error = source.error();
  }
  for (const auto& g : store.custom_groups) {
    GroupResolution r;
    // The profile is tested first, so a group of another profile is reported as inactive even when
    // the source failed to load. Every stored group gets an entry, in store order.
    if (!store.active_profile || g.profile_id != *store.active_profile)
      r.error = texts::source_inactive();
    else if (!source)
      r.error = source.error();
    else
      r = resolve_group_members(*source, g);
    view.resolutions.emplace_back(g.id, std::move(r));
  }
  for (const auto& p : store.profiles) view.sources.emplace_back(p.id, p.name);
  view.groups = store.custom_groups;
  view.profile_id = store.active_profile;
  if (store.active_profile) {
    // The name stays absent when the active id matches no stored profile.
    if (const Profile* p = find_profile(store.profiles, *store.active_profile)) view.profile_name = p->name;
  }
  view.context = compute_source_context(store, safe_mode);
  return view;
}

[[nodiscard]] Result<GroupResolution> preview_custom_group(const StoreSchema& store, bool safe_mode, const Group& draft,
                                                           std::string_view source_context,
                                                           const ConfigRender& render) {
  // Comparing digests first avoids resolving a draft against settings other than those its author
  // saw.
  if (compute_source_context(store, safe_mode) != source_context) return std::unexpected(texts::source_changed());
  if (!store.active_profile || draft.profile_id != *store.active_profile)
    return std::unexpected(texts::source_changed());

  // The draft takes the place of the stored group with its id, or joins the list if it is new, so
  // the rules on count and unique names are checked against the other groups.
  std::vector<Group> candidates;
  std::copy_if(store.custom_groups.begin(), store.custom_groups.end(), std::back_inserter(candidates),
               [&](const Group& g) { return g.id != draft.id; });
  candidates.push_back(draft);
  // A fault of the draft itself is a successful answer with an error inside, whereas a changed or
  // unusable source fails the call.
  if (auto valid = validate_custom_groups(candidates); !valid) return GroupResolution{{}, {}, valid.error()};

  const auto source = load_custom_group_source(store, safe_mode, render);
  if (!source) return std::unexpected(source.error());
  GroupResolution resolved = resolve_group_members(*source, draft);
  if (resolved.error) return resolved;

  // Unlike the source, this render keeps the store's own engine and all its groups, so it shows
  // whether the draft survives real use.
  StoreSchema with_draft = clone_store_schema(store);
  with_draft.custom_groups = std::move(candidates);
  const auto rendered = render(with_draft, !safe_mode);
  // Members are emptied because nothing could be rendered, but the missing entries found earlier
  // are still reported.
  if (!rendered) return GroupResolution{{}, resolved.missing, texts::cannot_render_equivalently()};
  const auto tree = rules::read_config_tree(*rendered);
  if (!tree) return std::unexpected(Message::verbatim("Preview encoding failed"));
  // The rendered list wins over the resolved one, as it holds what the engine would get; if the
  // draft is not found there, the resolved members stay.
  if (auto members = rendered_members(*tree, draft.name)) resolved.members = std::move(*members);
  resolved.error.reset();
  return resolved;
}

std::string json_write_group_resolution(const GroupResolution& resolution, Language language) {
  json::Writer w(json::Layout::Compact);
  write_resolution(w, resolution, language);
  return w.take();
}

std::string json_write_custom_groups_view(const CustomGroupsView& view, Language language) {
  json::Writer w(json::Layout::Compact);
  w.begin_object();
  w.key("sources");
  w.begin_array();
  // Sources and resolutions are written as [id, value] pairs in arrays, which keeps their order.
  for (const auto& [id, name] : view.sources) {
    w.begin_array();
    w.string(id);
    w.string(name);
    w.end_array();
  }
  w.end_array();
  w.key("groups");
  // The groups are already serialised as JSON text, so they go in raw; writing them as a string
  // would quote them.
  w.raw(json::write_text(view.groups, json::Layout::Compact));
  w.key("profile_id");
  write_optional(w, view.profile_id);
  w.key("profile_name");
  write_optional(w, view.profile_name);
  w.key("candidates");
  write_strings(w, view.candidates);
  w.key("context");
  w.string(view.context);
  w.key("error");
  write_optional(w, view.error, language);
  w.key("resolutions");
  w.begin_array();
  for (const auto& [id, r] : view.resolutions) {
    w.begin_array();
    w.string(id);
    write_resolution(w, r, language);
    w.end_array();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace velmoran::core::groups
