// Stands in for networksetup: lists the network services and reads and sets their web, secure web
// and SOCKS proxies, their bypass domains and (read only) their automatic proxy settings, with the
// tool's output format and exit statuses. The services live in networksetup.state.json:
//   {"services": [{"name": "Wi-Fi", "enabled": true, "hardware_port": "Wi-Fi", "device": "en0",
//                  "web": {"enabled": false, "server": "", "port": 0}, "secure": {...}, "socks": {...},
//                  "bypass": ["*.local"], "auto_proxy_url": {"enabled": false, "url": ""},
//                  "auto_discovery": false}]}
// (absent members read as off or empty; without a state file there are two services, Wi-Fi on en0
// and Thunderbolt Bridge on bridge0). Like the tool, it writes every report to standard output,
// error lines included. Every call is recorded in networksetup.calls; networksetup.control.json
// makes it fail or hang ("only_service" limits that to calls naming one service), and with
// "require_admin" its set verbs fail as for a user without administrator rights unless run by the
// osascript stand-in's administrator script.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/macos/standin_state.h"

using nlohmann::json;
namespace st = velmoran::standins;

namespace {

constexpr const char* kTool = "networksetup";
constexpr int kInvalidParameters = 4;
constexpr int kNeedsAdmin = 14;

json default_service(const std::string& name, const std::string& device) {
  return {{"name", name}, {"enabled", true}, {"hardware_port", name}, {"device", device}};
}

json load() {
  auto j = json::parse(st::read_state(kTool), nullptr, false);
  if (!j.is_object() || !j.contains("services") || !j["services"].is_array())
    j = {
        {"services", json::array({default_service("Wi-Fi", "en0"), default_service("Thunderbolt Bridge", "bridge0")})}};
  return j;
}

void save(const json& j) { st::write_state(kTool, j.dump(2)); }

bool flag(const json& obj, const char* key) { return obj.is_object() && obj.value(key, false); }

std::string text(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return {};
  return obj[key].get<std::string>();
}

long number(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_number_integer()) return 0;
  return obj[key].get<long>();
}

// Whether the control file limits its switches to calls that name another service.
bool control_skips_service(const json& control, const std::vector<std::string>& args) {
  if (!control.contains("only_service") || !control["only_service"].is_string()) return false;
  return args.size() < 2 || args[1] != control["only_service"].get<std::string>();
}

int invalid_parameters() {
  std::puts("** Error: The parameters were not valid.");
  return kInvalidParameters;
}

int not_a_service(const std::string& name) {
  std::printf("%s is not a recognized network service.\n", name.c_str());
  return invalid_parameters();
}

// A port as the tool takes it: decimal digits only, at most 65535.
bool parse_port(const std::string& s, long& port) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stol(s);
  return port <= 65535;
}

// The proxy member that a verb reads or sets ("-getwebproxy", "-setsecurewebproxystate", ...).
const char* proxy_kind(const std::string& verb) {
  if (verb.find("secureweb") != std::string::npos) return "secure";
  if (verb.find("socksfirewall") != std::string::npos) return "socks";
  if (verb.find("web") != std::string::npos) return "web";
  return nullptr;
}

void list_services(const json& services) {
  std::puts("An asterisk (*) denotes that a network service is disabled.");
  for (const auto& s : services) std::printf("%s%s\n", flag(s, "enabled") ? "" : "*", text(s, "name").c_str());
}

void list_service_order(const json& services) {
  std::puts("An asterisk (*) denotes that a network service is disabled.");
  int n = 0;
  for (const auto& s : services) {
    const std::string number_text = flag(s, "enabled") ? std::to_string(++n) : "*";
    std::printf("(%s) %s\n", number_text.c_str(), text(s, "name").c_str());
    std::printf("(Hardware Port: %s, Device: %s)\n\n", text(s, "hardware_port").c_str(), text(s, "device").c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  st::record_call(kTool, args);
  const json control = st::read_control(kTool);
  const bool control_acts = !control_skips_service(control, args) && st::control_applies(control, args);
  if (control_acts)
    if (auto status = st::apply_control(kTool, args)) return *status;
  if (args.empty()) {
    std::puts("Usage: networksetup -<command> [arguments]");
    return 1;
  }
  const std::string& verb = args[0];
  json state = load();
  json& services = state["services"];

  if (verb == "-listallnetworkservices") {
    list_services(services);
    return 0;
  }
  if (verb == "-listnetworkserviceorder") {
    list_service_order(services);
    return 0;
  }

  static const char* const kServiceVerbs[] = {
      "-getwebproxy",           "-getsecurewebproxy",      "-getsocksfirewallproxy",
      "-setwebproxy",           "-setsecurewebproxy",      "-setsocksfirewallproxy",
      "-setwebproxystate",      "-setsecurewebproxystate", "-setsocksfirewallproxystate",
      "-getproxybypassdomains", "-setproxybypassdomains",  "-getautoproxyurl",
      "-getproxyautodiscovery",
  };
  bool known = false;
  for (const char* v : kServiceVerbs) known = known || verb == v;
  if (!known) {
    std::printf("Error: %s is not a valid command.\n", verb.c_str());
    return 1;
  }
  if (args.size() < 2 || args[1].empty()) return invalid_parameters();
  json* service = nullptr;
  for (auto& s : services)
    if (text(s, "name") == args[1]) service = &s;
  if (!service) return not_a_service(args[1]);
  json& svc = *service;
  if (verb.starts_with("-set") && control_acts && control.value("require_admin", false) && !st::simulated_admin()) {
    std::puts("** Error: Command requires admin privileges.");
    return kNeedsAdmin;
  }

  if (verb.starts_with("-get") && verb.ends_with("proxy") && verb != "-getautoproxyurl") {
    const json proxy = svc.value(proxy_kind(verb), json::object());
    std::printf("Enabled: %s\nServer: %s\nPort: %ld\nAuthenticated Proxy Enabled: 0\n",
                flag(proxy, "enabled") ? "Yes" : "No", text(proxy, "server").c_str(), number(proxy, "port"));
    return 0;
  }
  if (verb.starts_with("-set") && verb.ends_with("proxy")) {
    // -set...proxy <service> <server> <port> [on|off <user> <password>]
    long port = 0;
    if (args.size() < 4 || !parse_port(args[3], port)) return invalid_parameters();
    if (args.size() > 4 && (args.size() != 7 || (args[4] != "on" && args[4] != "off"))) return invalid_parameters();
    svc[proxy_kind(verb)] = {{"enabled", true}, {"server", args[2]}, {"port", port}};
    save(state);
    return 0;
  }
  if (verb.ends_with("proxystate")) {
    if (args.size() < 3 || (args[2] != "on" && args[2] != "off")) return invalid_parameters();
    json& proxy = svc[proxy_kind(verb)];
    if (!proxy.is_object()) proxy = {{"server", ""}, {"port", 0}};
    proxy["enabled"] = args[2] == "on";
    save(state);
    return 0;
  }
  if (verb == "-getproxybypassdomains") {
    const json bypass = svc.value("bypass", json::array());
    if (!bypass.is_array() || bypass.empty()) {
      std::printf("There aren't any bypass domains set on %s.\n", args[1].c_str());
      return 0;
    }
    for (const auto& d : bypass)
      if (d.is_string()) std::printf("%s\n", d.get<std::string>().c_str());
    return 0;
  }
  if (verb == "-setproxybypassdomains") {
    if (args.size() < 3) return invalid_parameters();
    json domains = json::array();
    if (!(args.size() == 3 && args[2] == "Empty"))
      for (size_t i = 2; i < args.size(); ++i) domains.push_back(args[i]);
    svc["bypass"] = domains;
    save(state);
    return 0;
  }
  if (verb == "-getautoproxyurl") {
    const json pac = svc.value("auto_proxy_url", json::object());
    const std::string url = text(pac, "url");
    std::printf("URL: %s\nEnabled: %s\n", url.empty() ? "(null)" : url.c_str(), flag(pac, "enabled") ? "Yes" : "No");
    return 0;
  }
  // -getproxyautodiscovery
  std::printf("Auto Proxy Discovery: %s\n", flag(svc, "auto_discovery") ? "On" : "Off");
  return 0;
}
