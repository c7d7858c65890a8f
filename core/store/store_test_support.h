#pragma once
// Shared by the store's tests: a scratch directory and a document that holds every record kind.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs/file_ops.h"
#include "core/store/store_schema.h"

namespace velmoran::core::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmoran-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
  auto r = fs::read_file(p);
  return r ? *r : std::string("<unreadable: ") + r.error().to_string() + ">";
}

inline void put(const std::filesystem::path& p, const std::string& bytes) {
  auto ok = fs::write_file_atomic(p, bytes);
  if (!ok) throw std::runtime_error(ok.error().to_string());
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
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
