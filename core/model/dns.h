#pragma once
// The application's own DNS choice: the profile's DNS unchanged (inherit), or the lists below in
// place of the matching parts of it (custom).
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.h"

namespace velmoran::core {

enum class DnsMode { Inherit, Custom };

struct DnsSettings {
  DnsMode mode = DnsMode::Inherit;
  std::vector<std::string> proxy_nameservers;
  std::vector<std::string> direct_nameservers;
  std::vector<std::string> bootstrap_nameservers;
  bool operator==(const DnsSettings&) const = default;
};

std::string_view json_name(DnsMode mode);

const json::Record<DnsSettings>& dns_settings_record();

json::JsonResult<DnsSettings> deserialize_dns_settings(json::Reader& r);
// The entry "dns": key and object, into the object the writer is writing.
void serialize_dns_settings(json::Writer& w, const DnsSettings& dns);

}  // namespace velmoran::core

namespace velmoran::core::json {
template <>
struct CodecTraits<DnsMode> {
  static Codec<DnsMode> make();
};
template <>
struct CodecTraits<DnsSettings> {
  static Codec<DnsSettings> make();
};
}  // namespace velmoran::core::json
