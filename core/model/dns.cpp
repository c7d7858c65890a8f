/*
 * Ties the DNS choice to its JSON form: one record lists the keys and defaults of the settings and
 * supplies their codec, and the mode has a codec of its own.
 */
#include "core/model/dns.h"

namespace velmoran::core {

std::string_view json_name(DnsMode mode) { return mode == DnsMode::Inherit ? "inherit" : "custom"; }

const json::Record<DnsSettings>& dns_settings_record() {
  // Field order counts: an array is read by position, so ["custom",["a"]] sets the mode and the
  // proxy list and leaves the other two at their defaults. The same order is used when writing.
  static const auto r = json::Record<DnsSettings>("DnsSettings")
                            .defaulted("mode", &DnsSettings::mode, DnsMode::Inherit)
                            .defaulted("proxy_nameservers", &DnsSettings::proxy_nameservers, {})
                            .defaulted("direct_nameservers", &DnsSettings::direct_nameservers, {})
                            .defaulted("bootstrap_nameservers", &DnsSettings::bootstrap_nameservers, {});
  return r;
}

json::JsonResult<DnsSettings> deserialize_dns_settings(json::Reader& r) { return json::read_value<DnsSettings>(r); }

void serialize_dns_settings(json::Writer& w, const DnsSettings& dns) { json::write_entry(w, "dns", dns); }

}  // namespace velmoran::core

namespace velmoran::core::json {
Codec<DnsMode> CodecTraits<DnsMode>::make() {
  return enum_codec<DnsMode>({{DnsMode::Inherit, "inherit"}, {DnsMode::Custom, "custom"}}, EnumForm::VariantIdentifier);
}
Codec<DnsSettings> CodecTraits<DnsSettings>::make() { return dns_settings_record().codec(); }
}  // namespace velmoran::core::json
