#pragma once
// The pure text work around networksetup: reading what its queries print, the argument words of
// the commands that change a service, the quoting of a command line and the text of the one shell
// script that runs a batch of them.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/sysproxy/journal.h"

namespace velmoran::core::sysproxy {

// The lines of a text: split at line feeds, a carriage return before a line feed dropped, no
// empty last line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

// Bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// -listallnetworkservices: the enabled services in the tool's order (the first line is the tool's
// note and is dropped; a trimmed line beginning with "*" is a disabled service).
std::vector<std::string> parse_service_list(std::string_view output);

// -getwebproxy / -getsecurewebproxy / -getsocksfirewallproxy: the endpoint when "Enabled: Yes"
// and a non-zero port were printed.
std::optional<ProxyEndpoint> parse_proxy_output(std::string_view output);

// The looser test of the same output: some trimmed line begins with "Enabled:" and ends with "Yes".
bool output_reports_enabled(std::string_view output);

// -getproxybypassdomains: the domains in output order, without the tool's sentences.
std::vector<std::string> bypass_output_lines(std::string_view output);
// The same joined by line feeds, as a snapshot keeps it.
std::string bypass_text(std::string_view output);

// -listnetworkserviceorder: the services that have no device or only a tunnel device
// (utun, ppp, ipsec).
std::set<std::string> parse_excluded_services(std::string_view output);

// 'text' with every ' written as '\''.
std::string shell_quote(std::string_view text);

// The bypass list of a take-over: the fixed defaults, then the user's entries trimmed, each once
// (compared with ASCII letters lowered; the first one wins).
std::vector<std::string> takeover_bypass_list(const std::vector<std::string>& user_entries);

// Argument words (without the tool) of the commands that change one service.
using ArgumentWords = std::vector<std::string>;
// Web, secure web and SOCKS proxy at 127.0.0.1 and the port, then the bypass list.
std::vector<ArgumentWords> set_proxy_arguments(const std::string& service, std::uint16_t port,
                                               const std::vector<std::string>& user_entries);
// The three proxies off.
std::vector<ArgumentWords> proxy_off_arguments(const std::string& service);
// The three proxies as saved, then the bypass list when the snapshot recorded one.
std::vector<ArgumentWords> restore_snapshot_arguments(const std::string& service, const ServiceSnapshot& saved);

// The /bin/sh script of a batch. keep_going: every command runs and the script exits with the
// status of the last one that failed (0 when none did); otherwise it stops at the first failure
// with that command's status. Everything the commands print goes to standard error.
std::string sysproxy_script(const std::vector<std::string>& command_lines, bool keep_going);

}  // namespace velmoran::core::sysproxy
