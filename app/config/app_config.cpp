/*
 * Turns one JSON text into an AppConfig and answers grant questions from it. Required keys are
 * read with at(), which throws when they are missing, optional ones with value() or contains();
 * parse_app_config turns what is thrown into a failed Result, so callers get either a whole
 * configuration or a reason. load_packaged_config runs that parser on a thread of its own and
 * waits for it. command_granted then depends on the exact key text the parser built.
 */
#include "app/config/app_config.h"

#include <pthread.h>

#include <charconv>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/config/packaged.h"
#include "app/config/texts.h"

namespace velmoran::app::config {

namespace {

using ojson = nlohmann::ordered_json;

// Reads three numbers with dots between them; after the third only the end, '-' or '+' may follow,
// and what comes after that sign is not looked at. "0.15.8-rc" gives 0, 15 and 8, while "0.15" is
// refused at the missing second dot.
[[nodiscard]] Result<AppVersion> parse_version(const std::string& text) {
  AppVersion v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p) return fail(texts::not_a_semantic_version(text));
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return fail(texts::not_a_semantic_version(text));
      ++p;
    }
  }
  if (p != end && *p != '-' && *p != '+') return fail(texts::not_a_semantic_version(text));
  return v;
}

// A directive is a pair of a name and its sources: ["img-src", ["'self'", "data:"]] becomes
// "img-src 'self' data:".
std::string policy_text(const ojson& directives) {
  std::string out;
  for (const auto& d : directives) {
    std::string part = d.at(0).get<std::string>();
    for (const auto& s : d.at(1)) part += " " + s.get<std::string>();
    out += (out.empty() ? "" : "; ") + part;
  }
  return out;
}

}  // namespace

[[nodiscard]] Result<AppConfig> parse_app_config(std::string_view text) {
  try {
    const ojson j = ojson::parse(text);
    AppConfig c;
    c.identifier = j.at("identifier").get<std::string>();
    c.product_name = j.at("productName").get<std::string>();
    c.version = j.at("version").get<std::string>();
    auto version = parse_version(c.version);
    if (!version) return fail(version.error());
    c.version_parts = *version;
    const auto& pkg = j.at("package");
    c.package_name = pkg.at("name").get<std::string>();
    c.description = pkg.value("description", "");
    c.authors = pkg.value("authors", "");

    const ojson* main = nullptr;
    // The search runs on after a match, so the last window labelled main counts.
    for (const auto& w : j.at("windows"))
      if (w.at("label") == "main") main = &w;
    if (!main) return fail(texts::no_main_window());
    auto& spec = c.main_window;
    spec.label = "main";
    spec.url = main->at("url").get<std::string>();
    spec.title = main->at("title").get<std::string>();
    spec.width = main->at("width").get<double>();
    spec.height = main->at("height").get<double>();
    spec.min_width = main->value("minWidth", 0.0);
    spec.min_height = main->value("minHeight", 0.0);
    spec.centered = main->value("center", false);
    spec.visible = main->value("visible", true);
    spec.overlay_title_bar = main->value("titleBarStyle", "") == "overlay";
    if (main->contains("backgroundColor")) {
      const auto& bg = main->at("backgroundColor");
      spec.background = platform::Rgba{bg.at(0).get<std::uint8_t>(), bg.at(1).get<std::uint8_t>(),
                                       bg.at(2).get<std::uint8_t>(), bg.at(3).get<std::uint8_t>()};
    }

    const auto& security = j.at("security");
    c.policy = policy_text(security.at("csp"));
    if (security.contains("devCsp")) c.dev_policy = policy_text(security.at("devCsp"));

    const auto& plugins = j.at("plugins");
    for (const auto& s : plugins.at("deep-link").at("desktop").at("schemes")) c.deep_link_schemes.push_back(s);
    for (const auto& e : plugins.at("updater").at("endpoints")) c.updater_endpoints.push_back(e);
    c.updater_pubkey = plugins.at("updater").at("pubkey").get<std::string>();

    // Module app with command version is stored as "plugin:app|version"; a command listed twice is
    // kept once.
    for (const auto& [label, modules] : j.at("grants").items())
      for (const auto& [module, commands] : modules.items())
        for (const auto& cmd : commands)
          c.grants[label].insert(fmt::format("plugin:{}|{}", module, cmd.get<std::string>()));
    return c;
  } catch (const std::exception& e) {
    return fail(texts::unreadable(e.what()));
  }
}

[[nodiscard]] Result<AppConfig> load_packaged_config() {
  struct Job {
    Result<AppConfig> result = fail(texts::not_built());
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  // The thread writes into job on this stack frame, so the function must not return before the
  // join.
  const int rc = pthread_create(
      &thread, &attr,
      +[](void* p) -> void* {
        static_cast<Job*>(p)->result = parse_app_config(packaged_config_text());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // After a failed create there is no thread to join.
  if (rc != 0) return fail(texts::no_build_thread());
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

bool command_granted(const AppConfig& config, std::string_view label, std::string_view command) {
  // An unknown label is refused like an ungranted command; the match is exact, with no wildcards.
  auto it = config.grants.find(std::string(label));
  return it != config.grants.end() && it->second.count(std::string(command)) > 0;
}

}  // namespace velmoran::app::config
