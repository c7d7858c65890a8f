// test-label: standins
// networksetup: every invocation the application makes, answered as the macOS tool answers it.
#include "standins/macos/conformance_support.h"

namespace velmoran::standins::conformance {
namespace {

// Runs networksetup with fixed argument lists against a state file of four services and compares
// standard output, standard error and exit status with the expected answer. The fixture writes
// that file before each test, and the rows of a table share it, so a row that sets something
// changes what later rows read. Tests that look into the file directly find Wi-Fi by its position
// in the list, index 2.
json service(const std::string& name, const std::string& port, const std::string& device, json extra = json::object()) {
  json s = {{"name", name}, {"enabled", true}, {"hardware_port", port}, {"device", device}};
  // Members in extra replace the defaults of the same name: Old VPN passes enabled as false, which
  // overwrites the true set above.
  s.update(extra);
  return s;
}

// Keep the order of the services: the listing expects it, and the tests read Wi-Fi as services[2].
class Networksetup : public StandinTest {
 protected:
  // GoogleTest calls this before every test, so a proxy changed in one test is back to its
  // starting value in the next.
  void SetUp() override {
    StandinTest::SetUp();
    // Gaps here are deliberate inputs: Wi-Fi has no secure, socks or auto_discovery member and the
    // USB services have no proxies or bypass list, so reading those exercises the defaults.
    write("networksetup.state.json",
          {{"services", json::array({
                            service("USB 10/100/1000 LAN", "USB 10/100/1000 LAN", "en5"),
                            service("USB 10/100/1000 LAN 2", "USB 10/100/1000 LAN", "en11"),
                            service("Wi-Fi", "Wi-Fi", "en0",
                                    {{"web", {{"enabled", true}, {"server", "127.0.0.1"}, {"port", 7890}}},
                                     {"bypass", {"*.local", "169.254/16"}},
                                     {"auto_proxy_url", {{"enabled", true}, {"url", "http://192.0.2.1/proxy.pac"}}}}),
                            service("Old VPN", "L2TP", "", {{"enabled", false}}),
                        })}});
  }
};

const char* const kNote = "An asterisk (*) denotes that a network service is disabled.\n";
// Goes to standard output with status 4, either alone or after the line that names an unknown
// service.
const char* const kInvalid = "** Error: The parameters were not valid.\n";
// The answer when a service has no member for that proxy: a missing flag reads as No, a missing
// server as empty and a missing port as 0.
const char* const kNeverSet = "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n";

// Disabled services take an asterisk in place of a number and do not use one up, so the three
// enabled ones are 1 to 3. An empty device still prints its label, as in "Device: )".
TEST_F(Networksetup, ReadsAnswerAsTheTool) {
  // A std::string is needed here because two C string pointers or literals cannot be joined with
  // +.
  const std::string note = kNote;
  check(
      "networksetup",
      {
          {{"-listallnetworkservices"}, note + "USB 10/100/1000 LAN\nUSB 10/100/1000 LAN 2\nWi-Fi\n*Old VPN\n", "", 0},
          {{"-listnetworkserviceorder"},
           note + "(1) USB 10/100/1000 LAN\n(Hardware Port: USB 10/100/1000 LAN, Device: en5)\n\n"
                  "(2) USB 10/100/1000 LAN 2\n(Hardware Port: USB 10/100/1000 LAN, Device: en11)\n\n"
                  "(3) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
                  "(*) Old VPN\n(Hardware Port: L2TP, Device: )\n\n",
           "",
           0},
          {{"-getwebproxy", "Wi-Fi"},
           "Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n",
           "",
           0},
          {{"-getsecurewebproxy", "Wi-Fi"}, kNeverSet, "", 0},
          {{"-getsocksfirewallproxy", "Wi-Fi"}, kNeverSet, "", 0},
          {{"-getproxybypassdomains", "Wi-Fi"}, "*.local\n169.254/16\n", "", 0},
          {{"-getproxybypassdomains", "USB 10/100/1000 LAN 2"},
           "There aren't any bypass domains set on USB 10/100/1000 LAN 2.\n",
           "",
           0},
          {{"-getautoproxyurl", "Wi-Fi"}, "URL: http://192.0.2.1/proxy.pac\nEnabled: Yes\n", "", 0},
          {{"-getautoproxyurl", "USB 10/100/1000 LAN"}, "URL: (null)\nEnabled: No\n", "", 0},
          {{"-getproxyautodiscovery", "Wi-Fi"}, "Auto Proxy Discovery: Off\n", "", 0},
      });
}

// The rows must stay in this order, as each read checks the set before it. Setting a server and
// port also switches that proxy on, without a separate state call. The single word Empty clears
// the bypass list instead of being stored as a domain.
TEST_F(Networksetup, SetVerbsAreSilentAndTakeEffect) {
  check("networksetup",
        {
            {{"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "7899"}, "", "", 0},
            {{"-getsecurewebproxy", "Wi-Fi"},
             "Enabled: Yes\nServer: 127.0.0.1\nPort: 7899\nAuthenticated Proxy Enabled: 0\n",
             "",
             0},
            // Switching off keeps the server and the port.
            {{"-setwebproxystate", "Wi-Fi", "off"}, "", "", 0},
            {{"-getwebproxy", "Wi-Fi"},
             "Enabled: No\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n",
             "",
             0},
            {{"-setproxybypassdomains", "Wi-Fi", "127.0.0.1", "*.local"}, "", "", 0},
            {{"-getproxybypassdomains", "Wi-Fi"}, "127.0.0.1\n*.local\n", "", 0},
            {{"-setproxybypassdomains", "Wi-Fi", "Empty"}, "", "", 0},
            {{"-getproxybypassdomains", "Wi-Fi"}, "There aren't any bypass domains set on Wi-Fi.\n", "", 0},
        });
}

// The service name is looked up before the other arguments are judged, so an unknown name gives
// two lines, while a missing or empty name gives just the parameter error. Port 65536 has five
// digits and passes the length check, but is one above the limit. Bypass domains with no value are
// an error, not a way to clear the list.
TEST_F(Networksetup, ParameterErrorsGoToStandardOutputWithStatus4) {
  const std::string nope = std::string("Nope is not a recognized network service.\n") + kInvalid;
  check("networksetup", {
                            {{"-getwebproxy", "Nope"}, nope, "", 4},
                            {{"-getproxybypassdomains", "Nope"}, nope, "", 4},
                            {{"-setwebproxy", "Nope", "127.0.0.1", "7890"}, nope, "", 4},
                            {{"-setsocksfirewallproxystate", "Nope", "off"}, nope, "", 4},
                            {{"-getwebproxy"}, kInvalid, "", 4},
                            {{"-getwebproxy", ""}, kInvalid, "", 4},
                            {{"-setwebproxystate", "Wi-Fi", "maybe"}, kInvalid, "", 4},
                            {{"-setwebproxystate", "Wi-Fi"}, kInvalid, "", 4},
                            {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "65536"}, kInvalid, "", 4},
                            {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "port"}, kInvalid, "", 4},
                            {{"-setwebproxy", "Wi-Fi", "127.0.0.1"}, kInvalid, "", 4},
                            {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "7890", "maybe", "u", "p"}, kInvalid, "", 4},
                            {{"-setproxybypassdomains", "Wi-Fi"}, kInvalid, "", 4},
                        });
  // None of them changed anything.
  EXPECT_EQ(read("networksetup.state.json")["services"][2]["web"]["port"], 7890);
}

// The privilege check comes after the service lookup, so setting a proxy on Nope still ends with
// status 4 rather than 14, even with the fault on.
TEST_F(Networksetup, AdminPrivilegeFaultRefusesSetVerbsUnlessRunAsAdministrator) {
  write("networksetup.control.json", {{"require_admin", true}});
  const std::string refused = "** Error: Command requires admin privileges.\n";
  check("networksetup", {
                            {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "7899"}, refused, "", 14},
                            {{"-setwebproxystate", "Wi-Fi", "off"}, refused, "", 14},
                            {{"-setproxybypassdomains", "Wi-Fi", "Empty"}, refused, "", 14},
                            // Reads work for every user; an unknown service is still reported as such.
                            {{"-getwebproxy", "Wi-Fi"},
                             "Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n",
                             "",
                             0},
                            {{"-setwebproxy", "Nope", "127.0.0.1", "1"},
                             std::string("Nope is not a recognized network service.\n") + kInvalid,
                             "",
                             4},
                        });
  // A refused set returns before the state is saved, so the port is still the fixture's 7890, not
  // the 7899 from the first row.
  EXPECT_EQ(read("networksetup.state.json")["services"][2]["web"]["port"], 7890);

  // The administrator script of osascript may.
  const auto admin =
      run("osascript",
          {"-e", admin_applescript(shell_line("networksetup", {"-setwebproxy", "Wi-Fi", "127.0.0.1", "7899"}))});
  // The set verb prints nothing, and osascript adds one line feed to the empty result.
  EXPECT_EQ(admin.out, "\n");
  EXPECT_EQ(admin.err, "");
  EXPECT_EQ(admin.exit_code, 0);
  // require_admin is still on at this point, so the new port shows that networksetup saw the
  // administrator mark passed down through the shell's environment.
  EXPECT_EQ(read("networksetup.state.json")["services"][2]["web"]["port"], 7899);

  // Limited to one service, the fault leaves the others alone.
  write("networksetup.control.json", {{"require_admin", true}, {"only_service", "USB 10/100/1000 LAN"}});
  // The limit compares the whole service name with the first argument after the verb, so Wi-Fi is
  // switched off normally while the named USB service is refused.
  check("networksetup", {
                            {{"-setwebproxystate", "Wi-Fi", "off"}, "", "", 0},
                            {{"-setwebproxystate", "USB 10/100/1000 LAN", "off"}, refused, "", 14},
                        });
}

}  // namespace
}  // namespace velmoran::standins::conformance
