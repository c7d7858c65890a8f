// test-label: url
// The URL parser. Input: the URL, optionally NUL and a base URL. A parsed URL's href parses again
// to the same href; the host and form-encoding helpers run on the same text.
#include <cstdint>
#include <string>

#include "core/url/url.h"
#include "fuzz/fuzz_check.h"

using velmoran::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmoran::core::url;
  const auto parts = velmoran::fuzz::split_parts(velmoran::fuzz::as_text(data, size), 2);
  auto url = parts.size() == 2 ? Url::parse(parts[0], parts[1]) : Url::parse(parts[0]);
  if (url) {
    const std::string href = url->href();
    auto again = Url::parse(href);
    check(again.has_value(), "an href parses again", href);
    check(again->href() == href, "an href parses to itself", href + "\n--\n" + again->href());
    check(*again == *url, "an href parses to the same URL", href);
    (void)url->origin().serialize();
    (void)url->host();
    (void)url->pathname();
    (void)url->search();
    (void)url->hash();
  }
  const std::string_view text = parts[0];
  if (auto ascii = domain_to_ascii(text)) (void)domain_to_unicode(*ascii);
  (void)parse_host(text, true);
  (void)parse_host(text, false);
  const FormPairs pairs = parse_form_urlencoded(text);
  const std::string form = serialize_form_urlencoded(pairs);
  check(parse_form_urlencoded(form) == pairs, "form pairs survive their serialization", form);
  const std::string decoded = percent_decode(text);
  (void)decoded;
  return 0;
}
