#pragma once
// Conversion of a Clash (mihomo) configuration into a complete sing-box configuration. The
// converter refuses rather than approximates: whatever sing-box cannot express with the same
// meaning ends the conversion with one bilingual message naming the section, node, group or rule
// position and the field.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/dns.h"

namespace velmoran::core::singbox {

// The one error of the conversion. Every payload is built in the language asked for when the
// conversion ran; display_text() adds the frame that the user sees.
struct ConvertError {
  enum class Kind {
    UnsupportedProxyType,  // text: a node type, or "group type {}"
    Invalid,               // text: the complete message
    NoEquivalent,          // text: the complete message
    UnsupportedRuleType,   // text: "rules entry {}"
    MissingProxies,        // no payload
    Parse,                 // text: the message
    DropsSemantics,        // text: the section list; advice: what to do
  };
  Kind kind = Kind::Parse;
  std::string text;
  std::string advice;

  static ConvertError unsupported_proxy_type(std::string text);
  static ConvertError invalid(std::string message);
  static ConvertError no_equivalent(std::string message);
  static ConvertError unsupported_rule_type(std::string text);
  static ConvertError missing_proxies();
  static ConvertError parse(std::string message);
  static ConvertError drops_semantics(std::string sections, std::string advice);

  bool operator==(const ConvertError&) const = default;
};

// What the user is shown for an error, in the language asked for: "Parse failed: ...",
// "Unsupported proxy type: ...", the complete message of Invalid and NoEquivalent, and so on.
std::string display_text(const ConvertError& e, bool english);

// One DNS upstream as the application's DNS validation parses it. The host is a domain name or
// an IP address written without brackets; the path is present only for https.
struct DnsUpstream {
  std::string host;
  std::optional<std::string> path;
  std::string scheme;  // "udp", "tls" or "https"
  std::uint16_t port = 0;
};

// The application's DNS validation, which belongs to config rendering: the conversion only asks
// it. Both answers carry a refusal message already in the user's language.
class DnsChecks {
 public:
  virtual ~DnsChecks() = default;
  // Validates the settings for the sing-box engine: nothing, or the refusal message. Success in
  // custom mode means exactly one proxy and one direct upstream.
  virtual std::optional<std::string> validate_settings(const DnsSettings& dns) const = 0;
  // Parses one upstream text.
  virtual std::expected<DnsUpstream, std::string> validate_upstream(std::string_view text) const = 0;
};

// Turns the Clash YAML text into the sing-box JSON text (pretty, two-space indent, object keys in
// ascending byte order), or the first error found. `english` picks the language of every message.
// Keeps no state and does no input or output.
std::expected<std::string, ConvertError> convert_clash_to_singbox(std::string_view config, std::uint16_t mixed_port,
                                                                  bool allow_lan, const DnsSettings& dns,
                                                                  const DnsChecks& checks, bool english);

}  // namespace velmoran::core::singbox
