// test-label: shell
#include <gtest/gtest.h>
#include "app/config/app_config.h"
#include "app/config/packaged.h"
#include "app/language/message_language.h"
#include "app/platform/assets/web_assets.h"
#include "core/text/base64.h"
#include "tools/asset_pack.h"

namespace velmoran::app::config {
namespace {

// Pins values of the packaged configuration, so a deliberate change to them must be made here as
// well.
TEST(PackagedConfig, IdentityWindowPolicyAndGrants) {
  auto c = load_packaged_config();
  ASSERT_TRUE(c.has_value()) << localized(c.error());
  EXPECT_EQ(c->identifier, "com.norvale.velmoran");
  EXPECT_EQ(c->product_name, "Velmoran");
  EXPECT_EQ(c->version, "0.15.8");
  EXPECT_EQ(c->version_parts.minor, 15u);
  const auto& w = c->main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1120.0, 720.0, 880.0, 560.0));
  EXPECT_TRUE(w.centered && w.visible && w.overlay_title_bar);
  EXPECT_EQ(w.background, (platform::Rgba{10, 12, 16, 255}));
  // The whole string is compared, so the order of directives and sources counts, not only their
  // presence.
  EXPECT_EQ(c->policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; style-src-attr 'unsafe-inline'; "
            "img-src 'self' data:; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost");
#ifndef VELMORAN_RELEASE
  ASSERT_TRUE(c->dev_policy.has_value());
  EXPECT_NE(c->dev_policy->find("script-src 'self' 'unsafe-inline'"), std::string::npos);
#endif
  EXPECT_EQ(c->deep_link_schemes, std::vector<std::string>{"velmoran"});
  EXPECT_EQ(c->updater_endpoints.size(), 1u);
  EXPECT_EQ(c->updater_pubkey.size(), 152u);
  // A text that fails to decode becomes empty and then fails the prefix check below instead of
  // being dereferenced.
  const std::string key_text = core::text::base64_decode(c->updater_pubkey, core::text::Base64Alphabet::standard,
                                                         core::text::Base64Padding::required)
                                   .value_or("");
  // rfind with position 0 matches only at the start of the text.
  EXPECT_EQ(key_text.rfind("untrusted comment: minisign public key ", 0), 0u);

  // Grants are sets, so these are counts of distinct commands.
  EXPECT_EQ(c->grants.at("main").size(), 97u);
  EXPECT_EQ(c->grants.at("notifications").size(), 4u);
  // The refusals cover three ways to miss: a command not granted to that window, one granted only
  // to another window, and a label with no grants.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"main", "plugin:app|version", true},
      {"main", "plugin:window|start_dragging", true},
      {"main", "plugin:window|close", false},
      {"main", "plugin:autostart|enable", false},
      {"notifications", "plugin:event|listen", true},
      {"notifications", "plugin:app|version", false},
      {"notifications", "plugin:window|start_dragging", false},
      {"other", "plugin:event|listen", false},
  };
  for (const auto& [label, cmd, granted] : cases)
    EXPECT_EQ(command_granted(*c, label, cmd), granted) << label << " " << cmd;
}

TEST(PackagedConfig, RefusesValuesThatDoNotParse) {
  const std::string good(packaged_config_text());
  // Edits the first occurrence in a fresh copy of the valid text, so each refusal comes from one
  // change. The text sought must occur in it: otherwise replace gets npos and throws.
  auto with = [&](std::string from, std::string to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return parse_app_config(t);
  };
  // Two numbers instead of three; then no window labelled main; then text that is not complete
  // JSON.
  EXPECT_FALSE(with("\"version\":\"0.15.8\"", "\"version\":\"0.15\"").has_value());
  EXPECT_FALSE(with("\"label\":\"main\"", "\"label\":\"other\"").has_value());
  EXPECT_FALSE(parse_app_config("{").has_value());
}

// Serves the entry page by "/" and checks that the policy sent with it names the digest of each
// inline script and the nonce passed in.
TEST(PackagedAssets, EntryPageScriptsAreAdmittedByTheirDigests) {
  const auto& table = packaged_assets();
  ASSERT_NE(platform::find_asset(table, "/index.html"), nullptr);
  // substr keeps an empty key from throwing: it yields "" and fails the comparison.
  for (std::size_t i = 0; i < table.count; ++i) EXPECT_EQ(table.entries[i].key.substr(0, 1), "/");
  auto served = platform::serve_asset(table, "/", "script-src 'self'; style-src 'self'", "abc");
  ASSERT_TRUE(served.has_value());
  const std::string& policy = *served->content_security_policy;
  const auto scripts = tools::inline_scripts(served->body);
  // Without this an empty list would let the digest loop pass with nothing checked.
  ASSERT_FALSE(scripts.empty());
  for (const auto& s : scripts) EXPECT_NE(policy.find(tools::csp_digest(s)), std::string::npos);
  EXPECT_NE(policy.find("'nonce-abc'"), std::string::npos);
}

// The flag images come with their MIT licence, which travels with them though no page refers to it.
TEST(PackagedAssets, CarryTheFlagImagesLicence) {
  const auto& table = packaged_assets();
  if (table.count == 1) GTEST_SKIP() << "the UI is not built: only the placeholder page is packed";
  constexpr std::string_view key = "/third-party/flag-icons-LICENSE.txt";
  ASSERT_NE(platform::find_asset(table, key), nullptr);
  auto served = platform::serve_asset(table, key, "script-src 'self'", "abc");
  ASSERT_TRUE(served.has_value()) << served.error();
  EXPECT_EQ(served->key, key);
  EXPECT_EQ(served->content_type, platform::content_type_for(".txt"));
  // A policy is passed in, yet a text file is answered without one.
  EXPECT_FALSE(served->content_security_policy.has_value());
  EXPECT_NE(served->body.find("The MIT License"), std::string::npos);
  EXPECT_NE(served->body.find("Permission is hereby granted, free of charge"), std::string::npos);
}

}  // namespace
}  // namespace velmoran::app::config
