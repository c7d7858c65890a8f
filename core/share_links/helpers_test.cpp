// test-label: profiles
#include "core/share_links/helpers.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/share_links/test_support.h"

namespace velmoran::core::share_links {
namespace {

using test_support::shown;
using test_support::wrapped;

// Renders one error object in both languages, so the detail and the sentence around it must both
// stay translatable until they are shown.
TEST(ShareSubscriptionError, WrapsTheDetailInEitherLanguage) {
  const CoreError e = share_subscription_error(texts::missing_server());
  EXPECT_EQ(e.kind(), CoreError::Kind::Network);
  EXPECT_EQ(shown(e), wrapped("missing server host"));
  ASSERT_NE(e.network_text(), nullptr);
  EXPECT_EQ(e.network_text()->in(Language::Chinese),
            "分享订阅：缺少服务器地址（支持 ss/vmess/trojan/vless/hy2/tuic；TCP/WS/gRPC "
            "仅限对应协议；不支持的参数不会被忽略）");
}

TEST(DecodeBase64Subscription, VariantsWhiteSpaceAndFailures) {
  // Three links of 20 bytes make 60 bytes and so 80 Base64 characters, broken after 76 as
  // mail-style encoders do.
  const std::string wrapped76 =
      "dHJvamFuOi8vcHdAaDo0NDMjQQp0cm9qYW46Ly9wd0BoOjQ0MyNCCnRyb2phbjovL3B3QGg6NDQz\n"
      "I0MK";
  // An empty optional means failure, while "" is a successful empty result. In "aGl=" the l is 37,
  // binary 100101, whose last two bits belong to no byte and must be zero; the k of "aGk=" is 36,
  // binary 100100. "/w==" decodes to the byte FF, which UTF-8 never uses.
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nothing: fails with the detail below
    const char* detail = nullptr;
  } cases[] = {
      {"aGk/Pz4+",
       "hi?"
       "?>>"},  // standard, padded length already
      {"aGk_Pz4-",
       "hi?"
       "?>>"},  // URL-safe without padding
      {"aGk_Pz4-aQ==",
       "hi?"
       "?>>i"},  // URL-safe padded
      {"aGk/Pz4+aQ",
       "hi?"
       "?>>i"},                 // standard, padding cut off
      {" aG\tk=\r\n\f", "hi"},  // ASCII white space anywhere is dropped
      {wrapped76, "trojan://pw@h:443#A\ntrojan://pw@h:443#B\ntrojan://pw@h:443#C\n"},
      {"", ""},
      {"aG\vk=", std::nullopt, "invalid Base64 encoding"},        // vertical tab stays
      {"aG\xC2\xA0k=", std::nullopt, "invalid Base64 encoding"},  // so does U+00A0
      {"aGl=", std::nullopt, "invalid Base64 encoding"},          // non-zero unused bits
      {"aGk/Pz4-", std::nullopt, "invalid Base64 encoding"},      // mixed alphabets
      {"aGk=aGk=", std::nullopt, "invalid Base64 encoding"},
      {"/w==", std::nullopt, "Base64 payload is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto got = decode_base64_subscription(c.in);
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << shown(got.error());
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(shown(got.error()), wrapped(c.detail)) << c.in;
    }
  }
}

TEST(UnixSeconds, RoundsDownAndClampsBeforeTheEpoch) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  EXPECT_EQ(unix_secs_at(system_clock::time_point(milliseconds(-1))), 0u);
  // One day before the epoch. The case above would round to 0 even without the clamp, so this one
  // proves it.
  EXPECT_EQ(unix_secs_at(system_clock::time_point(milliseconds(-86'400'000))), 0u);
  EXPECT_EQ(unix_secs_at(system_clock::time_point(milliseconds(1'700'000'000'999))), 1'700'000'000u);
  // Brackets the second reading between this one and five seconds later, which leaves room for a
  // slow machine.
  const auto before = unix_secs_at(system_clock::now());
  const auto now = unix_now_secs();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 5);
}

}  // namespace
}  // namespace velmoran::core::share_links
