// test-label: text
#include "core/text/base64.h"

#include <gtest/gtest.h>

namespace velmoran::core::text {
namespace {

using A = Base64Alphabet;
using P = Base64Padding;

// Each row runs the strict decoder in one alphabet and padding mode. In "aGl=" the last symbol l
// is 37, binary 100101; two bytes need only its first four bits, and the leftover 01 is not zero,
// so the text is refused, while k (100100) passes.
TEST(Base64, StrictVariants) {
  struct Case {
    const char* in;
    A alphabet;
    P padding;
    // nullopt means refusal, distinct from the present but empty string that the last row expects
    // for empty input.
    std::optional<std::string> out;
  } cases[] = {
      {"aGk=", A::standard, P::required, "hi"},
      {"aGk", A::standard, P::required, std::nullopt},  // padding cut off
      {"aGk", A::standard, P::none, "hi"},
      {"aGk=", A::standard, P::none, std::nullopt},       // no "=" allowed
      {"aGk==", A::standard, P::required, std::nullopt},  // too much padding
      {"aG==", A::standard, P::required, std::nullopt},   // not canonical: bits left over
      {"aGl=", A::standard, P::required, std::nullopt},   // unused low bits set
      {"a", A::standard, P::none, std::nullopt},          // one symbol cannot hold a byte
      {"+/8=", A::standard, P::required, std::string("\xfb\xff", 2)},
      {"-_8", A::url_safe, P::none, std::string("\xfb\xff", 2)},
      {"-_8=", A::standard, P::required, std::nullopt},
      {"+/8", A::url_safe, P::none, std::nullopt},
      {"aG=k", A::standard, P::required, std::nullopt},  // "=" only at the end
      {"", A::standard, P::required, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.in, c.alphabet, c.padding), c.out) << c.in;
}

TEST(Base64, EncodeRoundTrips) {
  // The length is explicit because the first byte is NUL, where a plain C string would end.
  const std::string bytes("\x00\xfb\xff\x10 any bytes", 14);
  for (A a : {A::standard, A::url_safe}) {
    for (P p : {P::required, P::none}) {
      // Prefixes of 0 to 14 bytes cover every remainder modulo three, so the last group needs no
      // "=", two or one.
      for (std::size_t n = 0; n <= bytes.size(); ++n) {
        const std::string part = bytes.substr(0, n);
        EXPECT_EQ(base64_decode(base64_encode(part, a, p), a, p), part);
      }
    }
  }
  // Fixed texts catch an error shared by encoder and decoder, which a round trip would hide.
  EXPECT_EQ(base64_encode("\xfb\xff", A::standard, P::required), "+/8=");
  EXPECT_EQ(base64_encode("\xfb\xff", A::url_safe, P::none), "-_8");
}

// The rows keep the two errors apart: "abcd" is valid Base64 for 69 B7 1D, but B7 cannot begin a
// UTF-8 character, hence not_utf8.
TEST(Base64, LenientTextDecoding) {
  struct Case {
    std::string in;
    std::expected<std::string, Base64TextError> out;
  } cases[] = {
      {"c3M6Ly9hQGI6MQ==", "ss://a@b:1"},  // standard, padded
      {"c3M6Ly9hQGI6MQ", "ss://a@b:1"},    // standard, padding cut off
      {"Pz8_Pz8-", "???\?\?>"},            // URL-safe, no padding needed
      {"Pz8_",
       "??"
       "?"},  // URL-safe needs the "_"
      {"Pz8_Pw",
       "??"
       "??"},  // URL-safe, unpadded
      {"Pz8_Pw==",
       "??"
       "??"},                                       // URL-safe, padded
      {"c3M6\r\nLy9h QGI6\tMQ==\f", "ss://a@b:1"},  // ASCII blanks anywhere are dropped
      {"", ""},
      {"c3M6\vLy9hQGI6MQ==", std::unexpected(Base64TextError::invalid_encoding)},        // vertical tab
      {"c3M6\xC2\xA0Ly9hQGI6MQ==", std::unexpected(Base64TextError::invalid_encoding)},  // NBSP
      {"c3M6Ly9hQGI6MQ=", std::unexpected(Base64TextError::invalid_encoding)},
      {"Pz8/Pz8-", std::unexpected(Base64TextError::invalid_encoding)},  // mixed alphabets
      {"abcd", std::unexpected(Base64TextError::not_utf8)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64_text(c.in), c.out) << c.in;
}

TEST(Base64, LongLinesWrappedEvery76Characters) {
  std::string payload;
  for (int i = 0; i < 40; ++i) payload += "trojan://secret@host" + std::to_string(i) + ":443#n\n";
  const std::string encoded = base64_encode(payload, A::standard, P::required);
  std::string wrapped;
  // The 1150 payload bytes give 1536 symbols: twenty full lines and a last one of 16, as substr
  // stops at the end.
  for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
  // The payload's own line feeds must survive: white space is dropped before decoding, not after.
  EXPECT_EQ(decode_base64_text(wrapped), payload);
}

}  // namespace
}  // namespace velmoran::core::text
