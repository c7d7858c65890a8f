#pragma once
// Shared by the store's tests: file helpers, a document that holds every record kind, and the default
// document with a theme of the test's choosing (a cheap way to tell two documents apart).
#include "core/fs/test_support.h"
#include "core/store/store_schema.h"

namespace velmoran::core::testing {

using fs::testing::mode_of;
using fs::testing::names_in;
using fs::testing::put;
using fs::testing::slurp;
using fs::testing::TempDir;

// The document as the store writes it.
inline std::string text_of(const StoreSchema& s) { return *serialize_store_pretty(s); }

// The default document with `theme` as its UI theme.
inline StoreSchema themed(std::string theme) {
  StoreSchema s = default_store_schema();
  s.ui.theme = std::move(theme);
  return s;
}

// One of every record the document holds, with texts that need escaping.
inline StoreSchema fixture_document() {
  StoreSchema s;
  Profile remote;
  remote.id = "p1";
  remote.name = "Work \"main\"\nline";
  remote.kind = ProfileKind::Remote;
  remote.url = "https://sub.example/x?token=a/b";
  remote.content = "port: 7890\n";
  remote.update_interval_min = 360;
  remote.override_ids = {"o1"};
  remote.last_updated = 1700000000;
  remote.traffic = TrafficInfo{1, 2, 18446744073709551615ull, 0};
  remote.last_update = UpdateOutcome{true, NodeChanges{1, 2, 3}, "ok", 1700000001};
  Profile local;
  local.id = "p2";
  local.name = "家庭\x1f\x7f";
  local.kind = ProfileKind::Local;
  s.profiles = {remote, local};
  s.overrides = {
      OverrideDef{"o1", "Merge", OverrideKind::Merge, true, "a: 1", "bad\tline"},
      OverrideDef{"o2", "Script", OverrideKind::Script, false, "function main(c) { return c; }", std::nullopt},
  };
  s.engine.engine = EngineKind::Singbox;
  s.engine.proxy_bypass = {"*.corp.example"};
  s.active_profile = "p1";
  s.ui.theme = "dark";
  s.ui.lang = "zh";
  s.process_rules = {ProcessRule{"pr1", "curl", "DIRECT"}};
  Group g;
  g.id = "g1";
  g.profile_id = "p1";
  g.name = "Fast";
  g.kind = GroupKind::UrlTest;
  g.membership = GroupMembership::Explicit;
  g.members = {"n1", "n2"};
  g.url = "https://cp.example/generate_204";
  g.interval = 300;
  g.tolerance = 50;
  s.custom_groups = {g};
  s.user_rules = {UserRule{"u1", UserRuleKind::DomainSuffix, "example.com", "Fast", true}};
  RuleSet r;
  r.id = "r1";
  r.name = "Ads";
  r.url = "https://rules.example/ads.txt";
  r.behavior = RuleSetBehavior::Domain;
  r.target = "REJECT";
  r.enabled = true;
  r.interval_secs = 86400;
  s.rule_sets = {r};
  s.dns.mode = DnsMode::Custom;
  s.dns.proxy_nameservers = {"https://1.1.1.1/dns-query"};
  return s;
}

}  // namespace velmoran::core::testing
