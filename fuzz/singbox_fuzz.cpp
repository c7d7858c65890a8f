// test-label: singbox
// The conversion of a Clash configuration to sing-box. Input: one option byte (bit 0: allow LAN,
// bit 1: messages in English, bit 2: custom DNS), two bytes of mixed port, then the Clash text; in custom DNS
// mode, NUL-separated parts after the text give the proxy and direct upstreams. A converted
// configuration is JSON that the YAML reader (which the render uses on it) reads as well.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/render/dns_settings.h"
#include "core/singbox_convert/convert.h"
#include "core/yaml/yaml.h"
#include "fuzz/fuzz_check.h"

using velmoran::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmoran::core;
  const auto in = velmoran::fuzz::take_flags(velmoran::fuzz::as_text(data, size));
  if (in.text.size() < 2) return 0;
  const auto port = static_cast<std::uint16_t>((static_cast<unsigned char>(in.text[0]) << 8) |
                                               static_cast<unsigned char>(in.text[1]));
  const auto parts = velmoran::fuzz::split_parts(in.text.substr(2), 3);
  DnsSettings dns;
  if (in.bit(2)) dns.mode = DnsMode::Custom;
  if (dns.mode == DnsMode::Custom) {
    if (parts.size() > 1) dns.proxy_nameservers.emplace_back(parts[1]);
    if (parts.size() > 2) dns.direct_nameservers.emplace_back(parts[2]);
  }
  const Language language = in.bit(1) ? Language::English : Language::Chinese;
  const render::AppDnsChecks checks;
  auto out = singbox::convert_clash_to_singbox(parts[0], port, in.bit(0), dns, checks);
  if (!out) {
    (void)out.error().message().in(language);
    return 0;
  }
  const auto json = nlohmann::json::parse(*out, nullptr, false);
  check(!json.is_discarded() && json.is_object(), "the sing-box configuration is a JSON object", *out);
  auto tree = yaml::read(*out);
  check(tree.has_value(), "the YAML reader reads the sing-box configuration",
        *out + "\n--\n" + (tree ? "" : tree.error().text()));
  return 0;
}
