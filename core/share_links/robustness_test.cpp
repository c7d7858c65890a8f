// test-label: profiles
// Mutated links from outside must never crash the parser, and every answer must be either a
// well-formed entry that survives the trip through YAML or a share-subscription refusal.
#include <gtest/gtest.h>

#include <random>

#include "core/share_links/share_link.h"
#include "core/share_links/subscription.h"
#include "core/share_links/test_support.h"

namespace velmoran::core::share_links {
namespace {

using test_support::b64;
using test_support::kPublicKey;
using test_support::kUuid;
using test_support::vmess;

std::vector<std::string> seeds() {
  const std::string u(kUuid);
  return {
      "ss://" + b64("aes-256-gcm:pw") + "@1.2.3.4:8388#A",
      "ss://" + b64("aes-128-gcm:secret@host.example:1234") + "#L",
      "trojan://pa%3Ass@Example.COM:443?sni=a&allowInsecure=1&type=ws&path=%2Fws&host=c#T",
      "trojan://pw@h:443?type=grpc&serviceName=svc&peer=p",
      "vless://" + u + "@[2001:db8::1]:443?security=reality&pbk=" + std::string(kPublicKey) +
          "&sid=0123abcd&fp=chrome&flow=xtls-rprx-vision&sni=s#R",
      "hy2://user:pass@h?sni=s&insecure=0&obfs=salamander&obfs-password=op#H",
      "tuic://" + u + ":pw@h:443?alpn=h3,spdy&congestion_control=bbr&udp_relay_mode=quic&insecure=1#T",
      vmess(R"({"ps":"V","add":"a","port":"443","id":")" + u + R"(","net":"ws","path":"/p","host":"h","tls":"tls"})"),
  };
}

std::string mutate(std::string s, std::mt19937& rng) {
  static constexpr char kAlphabet[] = "%:@/?#&=+[]-_.,~ \t\r\n\\\"'{}!*0129afAFzZ\x80\xC3\xE4\xFF";
  static const std::string kPieces[] = {"%00",          "%zz", "%ff",    "%E4%BD",   "://", "@@",
                                        "[::1]",        ":0",  ":65536", "?type=ws", "&",   "#",
                                        "\xEF\xBB\xBF", "\n",  "!!int",  "- ",       ": "};
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:  // replace a byte
        if (!s.empty()) s[pos % s.size()] = kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
        break;
      case 1:  // insert a byte
        s.insert(pos, 1, kAlphabet[rng() % (sizeof(kAlphabet) - 1)]);
        break;
      case 2:  // delete a run
        if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % 8);
        break;
      case 3:  // insert a troublesome piece
        s.insert(pos, kPieces[rng() % std::size(kPieces)]);
        break;
      default:  // cut
        s.resize(pos);
        break;
    }
  }
  return s;
}

TEST(ShareLinkRobustness, MutatedLinksAreParsedOrRefusedCleanly) {
  std::mt19937 rng(20240611);
  const auto base = seeds();
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string link = mutate(base[i % base.size()], rng);
    const Language language = i % 2 == 0 ? Language::English : Language::Chinese;
    auto entry = parse_share_link(link);
    if (!entry) {
      ASSERT_EQ(entry.error().kind(), CoreError::Kind::Network) << link;
      const std::string_view prefix = language == Language::English ? "Share subscription: " : "分享订阅：";
      const std::string text = entry.error().network_text()->in(language);
      ASSERT_TRUE(text.starts_with(prefix)) << link << "\n" << text;
      continue;
    }
    ++accepted;
    ASSERT_TRUE(entry->is_mapping()) << link;
    for (const char* key : {"name", "type", "server"}) ASSERT_NE(entry->find(key), nullptr) << key << " " << link;
    const auto port = entry->find("port")->as_uint();
    ASSERT_TRUE(port && *port >= 1 && *port <= 65535) << link;
    // The entry reads back as itself, whatever bytes its texts hold.
    auto text = yaml::write(*entry);
    ASSERT_TRUE(text.has_value()) << link;
    auto back = yaml::read(*text);
    ASSERT_TRUE(back.has_value()) << link << "\n" << *text;
    ASSERT_EQ(*back, *entry) << link << "\n" << *text;
    // And a one-line list of it converts.
    if (link.find('\n') == std::string::npos && link.find("\xEF\xBB\xBF") == std::string::npos) {
      auto converted = parse_subscription_content(link);
      ASSERT_TRUE(converted.has_value()) << link << "\n" << converted.error().message().in(language);
    }
  }
  // The mutations must leave enough links intact for the acceptance path to be exercised.
  EXPECT_GT(accepted, 200);
}

TEST(ShareLinkRobustness, MutatedSubscriptionsAreConvertedOrRefusedCleanly) {
  std::mt19937 rng(7);
  std::string list;
  for (const auto& s : seeds()) list += s + "\n";
  const std::string encoded = b64(list);
  for (int i = 0; i < 1500; ++i) {
    const std::string content = mutate(i % 2 ? list : encoded, rng);
    auto converted = parse_subscription_content(content);
    if (converted) {
      ASSERT_TRUE(check_profile_content(*converted).has_value()) << content;
    } else {
      // A refusal of the conversion, or the YAML reader's own error for text that is no list.
      const auto kind = converted.error().kind();
      ASSERT_TRUE(kind == CoreError::Kind::Network || kind == CoreError::Kind::Yaml) << content;
    }
  }
}

}  // namespace
}  // namespace velmoran::core::share_links
