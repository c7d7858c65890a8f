// test-label: sysproxy
#include "core/sysproxy/networksetup_text.h"

#include <gtest/gtest.h>

namespace velmoran::core::sysproxy {
namespace {

using Words = std::vector<std::string>;

// In the third case "  *Bluetooth PAN" counts as disabled only because the line is trimmed before
// the star is looked for. The last service has no line feed after it and must still be found.
TEST(NetworksetupText, ServiceList) {
  struct Case {
    const char* output;
    Words services;
  };
  const Case cases[] = {
      {"An asterisk (*) denotes that a network service is disabled.\n", {}},
      {"", {}},
      {"An asterisk (*) denotes that a network service is disabled.\r\nWi-Fi\r\n  *Bluetooth PAN\n\n"
       " Thunderbolt Bridge \nBob's Wi-Fi",
       {"Wi-Fi", "Thunderbolt Bridge", "Bob's Wi-Fi"}},
      // The first line is dropped whatever it says.
      {"Wi-Fi\nEthernet\n", {"Ethernet"}},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure message; without it, a failure in the loop would not show which
    // case it came from.
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_service_list(c.output), c.services);
  }
}

// Runs each output through both the strict parser and the loose test, because the two are meant to
// differ on some inputs.
TEST(NetworksetupText, ProxyOutput) {
  struct Case {
    const char* output;
    std::optional<ProxyEndpoint> endpoint;
    bool loosely_enabled;
  };
  // Ports 0, 70000, -1 and "80 80" all end as port 0, so the strict parser returns nothing while
  // the loose test still says enabled. "+8080" passes because the number parser accepts one
  // leading plus. An empty server is no obstacle: only the enabled flag and the port decide.
  const Case cases[] = {
      {"Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n",
       ProxyEndpoint{"127.0.0.1", 7890}, true},
      {"Enabled: No\nServer: 127.0.0.1\nPort: 7890\n", std::nullopt, false},
      {"Enabled: Yes\nServer: 127.0.0.1\nPort: 0\n", std::nullopt, true},
      {"Enabled: yes\nServer: h\nPort: 1\n", std::nullopt, false},
      {"Enabled: Yes\nServer: h\nPort: +8080\n", ProxyEndpoint{"h", 8080}, true},
      {"Enabled: Yes\nServer: h\nPort: 70000\n", std::nullopt, true},
      {"Enabled: Yes\nServer: h\nPort: -1\n", std::nullopt, true},
      {"Enabled: Yes\nServer: h\nPort: 80 80\n", std::nullopt, true},
      {"Enabled: Yes\r\nServer: first\r\nServer:  second \r\nPort: 3128\r\n", ProxyEndpoint{"second", 3128}, true},
      {"Enabled: Yes\nServer:\nPort: 1\n", ProxyEndpoint{"", 1}, true},
      {"  Enabled:   Yes  \nPort:65535", ProxyEndpoint{"", 65535}, true},
      // A later line of the same kind overrides an earlier one; the loose test takes any line.
      {"Enabled: Yes\nEnabled: No\nServer: h\nPort: 1\n", std::nullopt, true},
      // The loose test only looks at the start and the end of the line.
      {"Enabled: NoYes\nServer: h\nPort: 1\n", std::nullopt, true},
      {"Authenticated Proxy Enabled: Yes\nServer: h\nPort: 1\n", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_proxy_output(c.output), c.endpoint);
    EXPECT_EQ(output_reports_enabled(c.output), c.loosely_enabled);
  }
}

// Checks the list and its joined form on the same outputs, so that the two cannot drift apart.
TEST(NetworksetupText, BypassOutput) {
  struct Case {
    const char* output;
    Words domains;
    const char* text;
  };
  // In the third case the heading and the blank line vanish. " 169.254/16 \r\n" loses its carriage
  // return in split_lines and its spaces in trim.
  const Case cases[] = {
      {"There aren't any bypass domains set on Wi-Fi.\n", {}, ""},
      {"There are no bypass domains set on Wi-Fi.\n", {}, ""},
      {"Domains bypassed by the proxy server:\n*.local\n\n 169.254/16 \r\n",
       {"*.local", "169.254/16"},
       "*.local\n169.254/16"},
      {"localhost", {"localhost"}, "localhost"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(bypass_output_lines(c.output), c.domains);
    EXPECT_EQ(bypass_text(c.output), c.text);
  }
}

// Uses one long listing because the parser carries the current service from line to line, so the
// order of the lines is part of what is tested. "Wi-Fi" is settled by en0 and not excluded. "Off
// Tunnel" and "Not numbered" never become current, so utun7 and utun9 are credited to nobody.
// "(+3)" does count as a number.
TEST(NetworksetupText, ExcludedServices) {
  const char* output =
      "An asterisk (*) denotes that a network service is disabled.\n"
      "(1) Wi-Fi\n"
      "(Hardware Port: Wi-Fi, Device: en0)\n"
      "\n"
      "(2) VPN (Corp)\n"
      "(Hardware Port: L2TP, Device: )\n"
      "\n"
      "(+3)  Tunnel \n"
      "(Hardware Port: WireGuard, Device: utun4)\n"
      "(4) PPP Dial\n"
      "(Hardware Port: Modem, Device: ppp0)\n"
      "(5) IPSec\n"
      "(Hardware Port: IPSec, Device: ipsec0)\n"
      "(*) Off Tunnel\n"
      "(Hardware Port: WireGuard, Device: utun7)\n"
      "(x) Not numbered\n"
      "(Hardware Port: Foo, Device: utun9)\n"
      "(6) No device line\n"
      "(Hardware Port: Foo)\n"
      "(Hardware Port: Foo, Device: utun1)\n"
      "(Hardware Port: Bar, Device: utun2)\n"
      "(99999999999999999999) Overflow\n"
      "(Hardware Port: Baz, Device: utun3)\n";
  // "No device line" keeps its name until a hardware line with a device comes; the second of two
  // hardware lines finds no current service. A number that overflows does not start a service.
  EXPECT_EQ(parse_excluded_services(output),
            (std::set<std::string>{"IPSec", "No device line", "PPP Dial", "Tunnel", "VPN (Corp)"}));
  EXPECT_TRUE(parse_excluded_services("").empty());
}

TEST(NetworksetupText, QuotingAndBypassList) {
  // Without the C++ escapes the expected text is 'Bob'\''s Wi-Fi'.
  EXPECT_EQ(shell_quote("Bob's Wi-Fi"), "'Bob'\\''s Wi-Fi'");
  EXPECT_EQ(shell_quote(""), "''");
  // Dollar signs, backticks and double quotes need no escape of their own, as single quotes
  // already make them literal.
  EXPECT_EQ(shell_quote("$(x) `y` \"z\""), "'$(x) `y` \"z\"'");

  // The defaults are written out here and not taken from the code, so a change to that list, even
  // to its order, has to be made in both places.
  const Words defaults = {"127.0.0.1",     "localhost", "192.168.0.0/16", "10.0.0.0/8",
                          "172.16.0.0/12", "*.local",   "*.sentry.io"};
  Words with_user = defaults;
  with_user.push_back("Example.com");
  // "  LOCALHOST  " matches a default once trimmed and lowered, "example.COM" repeats
  // "Example.com", and the last two entries are blank. Only one of the five is added, in its first
  // spelling.
  EXPECT_EQ(takeover_bypass_list({"  LOCALHOST  ", "Example.com", "example.COM", "", " \t "}), with_user);
  EXPECT_EQ(takeover_bypass_list({}), defaults);
}

TEST(NetworksetupText, CommandArguments) {
  const auto set = set_proxy_arguments("Wi-Fi", 7890, {"corp.example"});
  // ASSERT stops the test here if the count is wrong, since the lines below index up to set[3].
  ASSERT_EQ(set.size(), 4u);
  EXPECT_EQ(set[0], (Words{"-setwebproxy", "Wi-Fi", "127.0.0.1", "7890"}));
  EXPECT_EQ(set[1], (Words{"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "7890"}));
  EXPECT_EQ(set[2], (Words{"-setsocksfirewallproxy", "Wi-Fi", "127.0.0.1", "7890"}));
  // Two words for the verb and the service, then seven defaults and one user entry.
  EXPECT_EQ(set[3].size(), 2u + 8u);
  EXPECT_EQ(set[3][0], "-setproxybypassdomains");
  EXPECT_EQ(set[3].back(), "corp.example");

  EXPECT_EQ(proxy_off_arguments("Wi-Fi"), (std::vector<Words>{{"-setwebproxystate", "Wi-Fi", "off"},
                                                              {"-setsecurewebproxystate", "Wi-Fi", "off"},
                                                              {"-setsocksfirewallproxystate", "Wi-Fi", "off"}}));

  struct Case {
    const char* name;
    ServiceSnapshot saved;
    std::vector<Words> commands;
  };
  // Web and SOCKS stay unset, so they must turn into "off" commands beside a secure proxy that is
  // set again.
  ServiceSnapshot mixed;
  mixed.secure = ProxyEndpoint{"proxy.lan", 443};
  // Gives four words: the leading space of " a" survives, its carriage return does not, and the
  // blank line becomes an empty word.
  mixed.bypass = " a\r\nb\n\nc";
  ServiceSnapshot empty_bypass;
  // Assigning "" makes the optional present but empty, which differs from leaving it unset as in
  // the next snapshot.
  empty_bypass.bypass = "";
  ServiceSnapshot all;
  all.web = ProxyEndpoint{"w", 1};
  all.secure = ProxyEndpoint{"s", 2};
  // An empty host is still a saved endpoint, so it gives a set command with an empty word and not
  // an "off" command.
  all.socks = ProxyEndpoint{"", 3};
  const Case cases[] = {
      {"bypass absent",
       all,
       {{"-setwebproxy", "S", "w", "1"},
        {"-setsecurewebproxy", "S", "s", "2"},
        {"-setsocksfirewallproxy", "S", "", "3"}}},
      {"empty bypass",
       empty_bypass,
       {{"-setwebproxystate", "S", "off"},
        {"-setsecurewebproxystate", "S", "off"},
        {"-setsocksfirewallproxystate", "S", "off"},
        {"-setproxybypassdomains", "S", "Empty"}}},
      // Lines split at line feeds, not trimmed, an empty line kept as a word.
      {"mixed",
       mixed,
       {{"-setwebproxystate", "S", "off"},
        {"-setsecurewebproxy", "S", "proxy.lan", "443"},
        {"-setsocksfirewallproxystate", "S", "off"},
        {"-setproxybypassdomains", "S", " a", "b", "", "c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restore_snapshot_arguments("S", c.saved), c.commands);
  }
}

// Compares whole scripts, line feeds included. Neither form ends in a line feed after its last
// command or exit line, but an empty batch in stopping mode keeps the one after "set -e".
TEST(NetworksetupText, ScriptText) {
  EXPECT_EQ(sysproxy_script({"a", "b"}, true), "exec 1>&2\nstatus=0\na || status=$?\nb || status=$?\nexit \"$status\"");
  EXPECT_EQ(sysproxy_script({}, true), "exec 1>&2\nstatus=0\nexit \"$status\"");
  EXPECT_EQ(sysproxy_script({"a", "b", "c"}, false), "exec 1>&2\nset -e\na\nb\nc");
  EXPECT_EQ(sysproxy_script({}, false), "exec 1>&2\nset -e\n");
}

// Valid two-byte and four-byte sequences must come through unchanged. The literal after \xFF is
// split because a hex escape would otherwise take the "b" as another digit.
TEST(NetworksetupText, LossyDecoding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // In the surrogate row, \xED may not be followed by \xA0, so it fails alone, and the two
  // continuation bytes left over fail one by one. \xC0 can never start a sequence, hence two
  // replacements in the last row.
  const Case cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A sequence cut short is one replacement; the byte that broke it starts anew.
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
}

}  // namespace
}  // namespace velmoran::core::sysproxy
