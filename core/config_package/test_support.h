#pragma once
// Shared by the package tests: a store whose package passes validation, and a stand-in for the
// rule-set URL check of the rule-set editor.
#include <expected>
#include <string>
#include <string_view>

#include "core/config_package/package.h"
#include "core/config_package/validation.h"
#include "core/store/store_schema.h"

namespace velmoran::core::package::testing {

// A Clash profile with one proxy "P1" and one group "G".
inline constexpr std::string_view kClashContent =
    "proxies:\n"
    "  - {name: P1, type: ss, server: 192.0.2.1, port: 8388, cipher: aes-128-gcm, password: pw}\n"
    "proxy-groups:\n"
    "  - {name: G, type: select, proxies: [P1]}\n";

// http(s) only, no credentials: enough to tell the validation what the real check answers.
inline bool url_ok_standin(std::string_view url) {
  return (url.starts_with("https://") || url.starts_with("http://")) && url.find('@') == std::string_view::npos;
}
inline const RuleSetUrlCheck kUrlOk = url_ok_standin;

// "passes", or the key of the failure: one column of the case tables.
template <class T>
std::string_view outcome(const std::expected<T, PackageError>& result) {
  return result ? std::string_view("passes") : package_error_code(result.error());
}

inline Profile profile(std::string id, std::string name, std::vector<std::string> overrides = {}) {
  Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.kind = ProfileKind::Local;
  p.content = std::string(kClashContent);
  p.override_ids = std::move(overrides);
  return p;
}

inline OverrideDef merge_override(std::string id, std::string name) {
  return OverrideDef{std::move(id), std::move(name), OverrideKind::Merge, true, "mode: rule\n", std::nullopt};
}

inline RuleSet rule_set(std::string id, std::string name, std::string target = "G") {
  RuleSet r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.url = "https://rules.example/" + r.id + ".yaml";
  r.behavior = RuleSetBehavior::Domain;
  r.target = std::move(target);
  r.enabled = true;
  r.interval_secs = 86400;
  r.payload = {"example.com", "ads.example.net"};
  return r;
}

// A store holding one of each package record, with run-time state that never travels.
inline StoreSchema fixture_store() {
  StoreSchema s;
  Profile remote = profile("p1", "Work \"main\"", {"o1"});
  remote.kind = ProfileKind::Remote;
  remote.url = "https://sub.example/x?token=a/b";
  remote.update_interval_min = 360;
  remote.last_updated = 1700000000;
  remote.traffic = TrafficInfo{1, 2, 3, 4};
  remote.last_update = UpdateOutcome{true, NodeChanges{1, 2, 3}, "ok", 1700000001};
  Profile local = profile("p2", "家庭");
  s.profiles = {remote, local};
  OverrideDef merge = merge_override("o1", "Merge");
  merge.last_error = "old failure";
  s.overrides = {
      merge, OverrideDef{"o2", "Script", OverrideKind::Script, false, "function main(c) { return c; }", std::nullopt}};
  s.active_profile = "p1";
  s.process_rules = {ProcessRule{"pr1", "curl", "DIRECT"}};
  RuleSet set = rule_set("r1", "Ads, extra", "REJECT");
  set.updated_at = 1700000002;
  set.last_error = "timeout";
  s.rule_sets = {set};
  return s;
}

}  // namespace velmoran::core::package::testing
