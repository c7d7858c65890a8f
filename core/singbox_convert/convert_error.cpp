/*
 * Builds the converter's errors and later turns each into the text a user sees. A factory pairs a
 * kind with its payload, and message() chooses the frame from that kind. The payload is stored
 * without its frame, so callers can read or compare it in either form.
 */
#include "core/singbox_convert/convert.h"
#include "core/singbox_convert/texts.h"

namespace velmoran::core::singbox {

ConvertError ConvertError::unsupported_proxy_type(Message text) {
  return {Kind::UnsupportedProxyType, std::move(text), {}};
}
ConvertError ConvertError::invalid(Message message) { return {Kind::Invalid, std::move(message), {}}; }
ConvertError ConvertError::no_equivalent(Message message) { return {Kind::NoEquivalent, std::move(message), {}}; }
ConvertError ConvertError::unsupported_rule_type(Message text) {
  return {Kind::UnsupportedRuleType, std::move(text), {}};
}
ConvertError ConvertError::missing_proxies() { return {Kind::MissingProxies, {}, {}}; }
ConvertError ConvertError::parse(Message message) { return {Kind::Parse, std::move(message), {}}; }
ConvertError ConvertError::drops_semantics(Message sections, Message advice) {
  return {Kind::DropsSemantics, std::move(sections), std::move(advice)};
}

Message ConvertError::message() const {
  switch (kind) {
    case Kind::UnsupportedProxyType: return texts::unsupported_proxy_type(text);
    // These two kinds already carry a complete sentence, so it goes out with no prefix.
    case Kind::Invalid:
    case Kind::NoEquivalent: return text;
    case Kind::UnsupportedRuleType: return texts::unsupported_rule_type(text);
    case Kind::MissingProxies: return texts::missing_proxies();
    case Kind::Parse: return texts::parse_failed(text);
    case Kind::DropsSemantics: return texts::drops_semantics(text, advice);
  }
  // Reached only when kind holds a value outside the enumeration, since each named case returns.
  return text;
}

}  // namespace velmoran::core::singbox
