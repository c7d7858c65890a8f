// test-label: profiles
// Subscription contents and share links. Input: one option byte (bit 0: messages in English),
// then the content. A converted subscription passes the profile check it promises; each line is also read
// as a share link on its own.
#include <cstdint>
#include <string>

#include "core/share_links/share_link.h"
#include "core/share_links/subscription.h"
#include "fuzz/fuzz_check.h"

using velmoran::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmoran::core::share_links;
  using velmoran::core::Language;
  const auto in = velmoran::fuzz::take_flags(velmoran::fuzz::as_text(data, size));
  const Language language = in.bit(0) ? Language::English : Language::Chinese;
  auto converted = parse_subscription_content(in.text);
  if (converted) {
    auto names = check_profile_content(*converted);
    check(names.has_value(), "a converted subscription passes the profile check",
          *converted + "\n--\n" + (names ? "" : names.error().message().in(language)));
  } else {
    (void)converted.error().message().in(language);
  }
  (void)check_profile_content(in.text);
  // Each line as one share link; a few dozen lines are enough for the link parser.
  std::string_view rest = in.text;
  for (int lines = 0; !rest.empty() && lines < 32; ++lines) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (auto entry = parse_share_link(line); !entry) (void)entry.error().message().in(language);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
