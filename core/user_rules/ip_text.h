#pragma once
// Strict IP address text: the forms that both engines read the same way. IPv4 is exactly four
// decimal numbers 0..255 without leading zeros; IPv6 is the standard text form (one to four hex
// digits per group, at most one "::", an optional dotted IPv4 tail), without brackets or zone.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmoran::core::rules {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;
using IpAddress = std::variant<Ipv4Bytes, Ipv6Bytes>;

std::optional<Ipv4Bytes> parse_ipv4_strict(std::string_view text);
std::optional<Ipv6Bytes> parse_ipv6_strict(std::string_view text);
std::optional<IpAddress> parse_ip_strict(std::string_view text);

// A prefix length: decimal digits with an optional leading "+", at most `max`.
std::optional<unsigned> parse_prefix(std::string_view text, unsigned max);

// Canonical text: dotted decimal, or RFC 5952 (lower case, longest run of two or more zero
// groups as "::", the first of equal runs; IPv4-mapped addresses end in dotted decimal).
std::string format_ip(const IpAddress& address);

// The address with every bit after the first `prefix` bits cleared.
IpAddress mask_address(const IpAddress& address, unsigned prefix);

}  // namespace velmoran::core::rules
