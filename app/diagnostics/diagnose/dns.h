#pragma once
// The DNS diagnosis: one host name resolved for A or AAAA by the operating system's resolver and by
// the running engine's DNS query API, answered side by side with a verdict and the context the
// answers belong to. One check runs at a time in the process; nothing is written to disk.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/diagnostics/diagnose/diagnose.h"
#include "app/language/result.h"

namespace velmoran::app::diagnose {

// How an operating-system lookup failed.
enum class LookupErrorKind { NotFound, TimedOut, Temporary, Other };
struct LookupError {
  LookupErrorKind kind = LookupErrorKind::Other;
  std::string text;  // the resolver's own description
};
// The resolver's kind for a getaddrinfo failure (and errno for EAI_SYSTEM).
LookupErrorKind lookup_error_kind(int gai_error, int system_errno);

// The operating system's lookup of one name: every address's text in the resolver's order.
using SystemLookup = std::function<std::expected<std::vector<std::string>, LookupError>(const std::string& name)>;
void set_system_lookup(SystemLookup lookup);  // none: getaddrinfo

// The normalized name (trimmed, one trailing dot removed, ASCII lower case), or the message.
[[nodiscard]] Result<std::string> normalize_dns_domain(std::string_view input);
[[nodiscard]] Result<std::string> normalize_record_type(std::string_view input);
bool is_ip_address(std::string_view text);
// Whether a hosts file text lists the name for an address.
bool hosts_text_lists(std::string_view hosts_text, std::string_view name);

// The check: a DnsProbe as compact JSON, or the message that ended it.
[[nodiscard]] Result<std::string> diagnose_dns(DiagnoseHost& host, std::string_view domain,
                                               std::string_view record_type);

}  // namespace velmoran::app::diagnose
