#pragma once
// Conversion of a Clash (mihomo) configuration into a complete sing-box configuration. The
// converter refuses rather than approximates: whatever sing-box cannot express with the same
// meaning ends the conversion with one error whose message names the section, node, group or rule
// position and the field.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/message.h"
#include "core/base/result.h"
#include "core/model/dns.h"
#include "core/yaml/value.h"

namespace velmoran::core::singbox {

// The one error of the conversion: its kind and the payload that its message() frames.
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
  Message text;
  Message advice;

  static ConvertError unsupported_proxy_type(Message text);
  static ConvertError invalid(Message message);
  static ConvertError no_equivalent(Message message);
  static ConvertError unsupported_rule_type(Message text);
  static ConvertError missing_proxies();
  static ConvertError parse(Message message);
  static ConvertError drops_semantics(Message sections, Message advice);

  // What the user is shown: "Parse failed: ...", "Unsupported proxy type: ...", the complete
  // message of Invalid and NoEquivalent, and so on.
  Message message() const;

  bool operator==(const ConvertError&) const = default;
};

// One DNS upstream as the application's DNS validation parses it. The host is a domain name or
// an IP address written without brackets; the path is present only for https.
struct DnsUpstream {
  std::string host;
  std::optional<std::string> path;
  std::string scheme;  // "udp", "tls" or "https"
  std::uint16_t port = 0;
};

// The application's DNS validation, which belongs to config rendering: the conversion only asks
// it. Both answers carry the refusal's message.
class DnsChecks {
 public:
  virtual ~DnsChecks() = default;
  // Validates the settings for the sing-box engine: nothing, or the refusal message. Success in
  // custom mode means exactly one proxy and one direct upstream.
  virtual std::optional<Message> validate_settings(const DnsSettings& dns) const = 0;
  // Parses one upstream text.
  [[nodiscard]] virtual Result<DnsUpstream> validate_upstream(std::string_view text) const = 0;
};

// Turns the Clash YAML text into the sing-box JSON text (pretty, two-space indent, object keys in
// ascending byte order), or the first error found. Keeps no state and does no input or output.
[[nodiscard]] std::expected<std::string, ConvertError> convert_clash_to_singbox(std::string_view config,
                                                                                std::uint16_t mixed_port,
                                                                                bool allow_lan, const DnsSettings& dns,
                                                                                const DnsChecks& checks);
// The same from a configuration already read, answering the document as a value of JSON kinds only
// (no tags, no floats that are not finite) that the text form writes out with each object's keys
// in ascending byte order; the order of the keys within a mapping carries no meaning.
[[nodiscard]] std::expected<yaml::Value, ConvertError> convert_clash_document_to_singbox(const yaml::Value& config,
                                                                                         std::uint16_t mixed_port,
                                                                                         bool allow_lan,
                                                                                         const DnsSettings& dns,
                                                                                         const DnsChecks& checks);

}  // namespace velmoran::core::singbox
