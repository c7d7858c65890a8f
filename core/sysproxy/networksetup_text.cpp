/*
 * Reads what networksetup prints and builds the argument words and script text that change its
 * settings; nothing here starts a process. The parsers share split_lines and then trim each line,
 * so indentation and CRLF endings make no difference to them. split_lines returns views into its
 * input, which must outlive them; the parsers copy what they keep into strings. The builders
 * return unquoted words: shell_quote and sysproxy_script are separate steps for the caller, with
 * quoting first.
 */
#include "core/sysproxy/networksetup_text.h"

#include <fmt/core.h>

#include "core/text/ascii.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace velmoran::core::sysproxy {

namespace {

using text::trim;

// The domain pattern of the crash-reporting service whose uploads must never go through the engine.
constexpr std::string_view kCrashReportBypass = "*.sentry.io";

// The order matters: takeover_bypass_list adds these before the user's entries, so a default's
// spelling wins over a user entry that differs only in letter case.
constexpr std::string_view kDefaultBypass[] = {
    "127.0.0.1", "localhost", "192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "*.local", kCrashReportBypass,
};

constexpr std::string_view kLoopback = "127.0.0.1";

using text::parse_plus_decimal;

// The word order is the command's positional order: verb, service, host, port.
ArgumentWords set_endpoint(std::string_view verb, const std::string& service, std::string_view host,
                           std::uint16_t port) {
  return {std::string(verb), service, std::string(host), fmt::format("{}", port)};
}

ArgumentWords state_off(std::string_view verb, const std::string& service) {
  return {std::string(verb), service, "off"};
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // With no line feed left, nl is npos and substr takes the whole rest.
    std::string_view line = text.substr(0, nl);
    if (nl == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(nl + 1);
      // Only a carriage return in front of a line feed is dropped; one at the very end of an
      // unterminated text stays in the line.
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  return lines;
}

std::string decode_utf8_lossy(std::string_view bytes) { return text::to_well_formed_utf8(bytes); }

std::vector<std::string> parse_service_list(std::string_view output) {
  std::vector<std::string> services;
  const auto lines = split_lines(output);
  // Starting at 1 skips the tool's note, and for empty output the loop does not run at all.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    if (line.empty() || line.starts_with('*')) continue;
    services.emplace_back(line);
  }
  return services;
}

std::optional<ProxyEndpoint> parse_proxy_output(std::string_view output) {
  bool enabled = false;
  std::string server;
  std::uint16_t port = 0;
  for (std::string_view line : split_lines(output)) {
    line = trim(line);
    if (line.starts_with("Enabled:")) {
      // The offsets 8, 7 and 5 in these branches are the lengths of the labels. The value must be
      // exactly "Yes" after trimming, and a later line with the same label replaces the earlier
      // value.
      enabled = trim(line.substr(8)) == "Yes";
    } else if (line.starts_with("Server:")) {
      server = std::string(trim(line.substr(7)));
    } else if (line.starts_with("Port:")) {
      // The limit is applied before the narrowing cast, so 70000 becomes 0 and not 4464. A
      // malformed port also becomes 0, which the final check treats as no proxy.
      port = static_cast<std::uint16_t>(parse_plus_decimal(trim(line.substr(5)), 65535).value_or(0));
    }
  }
  if (!enabled || port == 0) return std::nullopt;
  return ProxyEndpoint{std::move(server), port};
}

bool output_reports_enabled(std::string_view output) {
  for (std::string_view line : split_lines(output)) {
    line = trim(line);
    if (line.starts_with("Enabled:") && line.ends_with("Yes")) return true;
  }
  return false;
}

std::vector<std::string> bypass_output_lines(std::string_view output) {
  std::vector<std::string> domains;
  for (std::string_view line : split_lines(output)) {
    line = trim(line);
    // The tool's sentences are matched by their beginning, because the first two go on to name the
    // service.
    if (line.empty() || line.starts_with("There aren't any bypass domains") ||
        line.starts_with("There are no bypass domains") || line.starts_with("Domains bypassed by the proxy server:"))
      continue;
    domains.emplace_back(line);
  }
  return domains;
}

std::string bypass_text(std::string_view output) {
  std::string joined;
  bool first = true;
  for (const auto& d : bypass_output_lines(output)) {
    if (!first) joined.push_back('\n');
    first = false;
    joined += d;
  }
  return joined;
}

std::set<std::string> parse_excluded_services(std::string_view output) {
  std::set<std::string> excluded;
  std::optional<std::string> current;
  for (std::string_view line : split_lines(output)) {
    line = trim(line);
    if (line.empty()) continue;
    // A disabled service clears the current name, so that its own hardware line is not credited to
    // the service listed before it.
    if (line.starts_with("(*)")) {
      current.reset();
      continue;
    }
    if (line.starts_with('(')) {
      const std::string_view rest = line.substr(1);
      const auto close = rest.find(") ");
      // Hardware lines start with "(" as well, so only a decimal number before ") " marks a
      // service. This test comes before the one for a closing ")" because a name such as "VPN
      // (Corp)" ends in one too.
      if (close != std::string_view::npos && parse_plus_decimal(rest.substr(0, close), UINT64_MAX).has_value()) {
        current = std::string(trim(rest.substr(close + 2)));
        continue;
      }
    }
    if (line.ends_with(')')) {
      // Only the ")" is cut off, not the space before it: in "Device: )" the search text still
      // matches and leaves an empty device.
      const std::string_view inner = line.substr(0, line.size() - 1);
      constexpr std::string_view kDevice = ", Device: ";
      const auto at = inner.find(kDevice);
      if (at == std::string_view::npos || !current) continue;
      const std::string_view device = trim(inner.substr(at + kDevice.size()));
      if (device.empty() || device.starts_with("utun") || device.starts_with("ppp") || device.starts_with("ipsec"))
        excluded.insert(*current);
      // One device line settles a service, whether or not it was excluded; a further one finds no
      // current name.
      current.reset();
    }
  }
  return excluded;
}

// Inside single quotes the shell expands nothing, but a single quote cannot appear there. Each one
// therefore closes the string, adds an escaped quote and opens it again.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::vector<std::string> takeover_bypass_list(const std::vector<std::string>& user_entries) {
  std::vector<std::string> list;
  // Holds the lowered spellings for comparison only; the list keeps each entry as it was written.
  std::set<std::string> keys;
  auto add = [&](std::string_view entry) {
    if (keys.insert(text::ascii_lower(entry)).second) list.emplace_back(entry);
  };
  for (std::string_view d : kDefaultBypass) add(d);
  for (const auto& entry : user_entries) {
    const std::string_view trimmed = trim(entry);
    if (!trimmed.empty()) add(trimmed);
  }
  return list;
}

std::vector<ArgumentWords> set_proxy_arguments(const std::string& service, std::uint16_t port,
                                               const std::vector<std::string>& user_entries) {
  ArgumentWords bypass = {"-setproxybypassdomains", service};
  for (auto& entry : takeover_bypass_list(user_entries)) bypass.push_back(std::move(entry));
  return {
      set_endpoint("-setwebproxy", service, kLoopback, port),
      set_endpoint("-setsecurewebproxy", service, kLoopback, port),
      set_endpoint("-setsocksfirewallproxy", service, kLoopback, port),
      std::move(bypass),
  };
}

std::vector<ArgumentWords> proxy_off_arguments(const std::string& service) {
  return {
      state_off("-setwebproxystate", service),
      state_off("-setsecurewebproxystate", service),
      state_off("-setsocksfirewallproxystate", service),
  };
}

std::vector<ArgumentWords> restore_snapshot_arguments(const std::string& service, const ServiceSnapshot& saved) {
  auto endpoint = [&](const std::optional<ProxyEndpoint>& e, std::string_view set_verb, std::string_view state_verb) {
    return e ? set_endpoint(set_verb, service, e->host, e->port) : state_off(state_verb, service);
  };
  std::vector<ArgumentWords> commands = {
      endpoint(saved.web, "-setwebproxy", "-setwebproxystate"),
      endpoint(saved.secure, "-setsecurewebproxy", "-setsecurewebproxystate"),
      endpoint(saved.socks, "-setsocksfirewallproxy", "-setsocksfirewallproxystate"),
  };
  // An absent bypass adds no command and leaves the service's list alone, whereas a recorded empty
  // one is written back as empty.
  if (saved.bypass) {
    ArgumentWords bypass = {"-setproxybypassdomains", service};
    // The lines go back untrimmed. A size of 2 afterwards means that only the verb and the service
    // are there.
    for (std::string_view line : split_lines(*saved.bypass)) bypass.emplace_back(line);
    // The tool's own word for an empty list.
    if (bypass.size() == 2) bypass.emplace_back("Empty");
    commands.push_back(std::move(bypass));
  }
  return commands;
}

// The command lines are inserted as they are, so their words must already be quoted. The
// redirection comes first to cover every command.
std::string sysproxy_script(const std::vector<std::string>& command_lines, bool keep_going) {
  std::string script = "exec 1>&2\n";
  if (keep_going) {
    script += "status=0\n";
    // With exit codes 0, 3, 0 the status stays 3, since a success does not touch it.
    for (const auto& line : command_lines) script += line + " || status=$?\n";
    script += "exit \"$status\"";
    return script;
  }
  script += "set -e\n";
  for (std::size_t i = 0; i < command_lines.size(); ++i) {
    if (i > 0) script.push_back('\n');
    script += command_lines[i];
  }
  return script;
}

}  // namespace velmoran::core::sysproxy
