// test-label: render
// The render of a profile. Input: one option byte (bit 0: sing-box, bit 1: apply overrides,
// bit 2: messages in English, bit 3: flag emoji, bit 4: allow LAN), then the profile text, optionally NUL and
// a YAML merge override. A rendered configuration reads with the YAML reader, as every later
// step that looks into it does.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/render/render.h"
#include "core/yaml/yaml.h"
#include "fuzz/fuzz_check.h"

using velmoran::fuzz::check;

namespace {

using namespace velmoran::core;

// Scripts are not part of this target: every script run answers that the worker failed.
class NoScripts : public render::ScriptRunner {
 public:
  std::expected<std::string, render::ScriptError> run(std::string_view, std::string_view,
                                                      render::Deadline) const override {
    return std::unexpected(render::ScriptError{render::ScriptError::Kind::WorkerFailed, {}});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = velmoran::fuzz::take_flags(velmoran::fuzz::as_text(data, size));
  const auto parts = velmoran::fuzz::split_parts(in.text, 2);
  StoreSchema store = default_store_schema();
  store.engine.engine = in.bit(0) ? EngineKind::Singbox : EngineKind::Mihomo;
  store.engine.flag_emoji = in.bit(3);
  store.engine.allow_lan = in.bit(4);
  Profile profile;
  profile.id = "p1";
  profile.name = "fuzzed";
  profile.content = std::string(parts[0]);
  if (parts.size() == 2) {
    store.overrides.push_back({"o1", "merge", OverrideKind::Merge, true, std::string(parts[1]), std::nullopt});
    profile.override_ids.push_back("o1");
  }
  store.profiles.push_back(std::move(profile));
  store.active_profile = "p1";

  const NoScripts scripts;
  const render::RenderEnv env{scripts, [] { return render::Deadline{}; }};
  auto rendered = render::render_engine_config(store, in.bit(1), env);
  if (!rendered) {
    (void)render::render_error_message(rendered.error()).in(in.bit(2) ? Language::English : Language::Chinese);
    return 0;
  }
  auto tree = yaml::read(rendered->config);
  check(tree.has_value(), "the rendered configuration reads with the YAML reader",
        rendered->config + "\n--\n" + (tree ? "" : tree.error().text()));
  return 0;
}
