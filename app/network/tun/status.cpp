/*
 * Answers read-only questions about TUN: which IPv4 addresses the machine offers, whether an
 * authorized engine copy is in place, and what the running engine and the routing table say about
 * capture. lan_addresses gathers the system's interface list and leaves the filtering to
 * select_lan_addresses, which needs no system call for its input. tun_capture_state combines the
 * controller's answer from fetch_controller_tun_config with the routes from check_tun_routes.
 */
#include "app/network/tun/status.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include <nlohmann/json.hpp>

#include "app/engine/tun_copy.h"
#include "app/network/tun/routes.h"

namespace velmoran::app::tun {

namespace fs = std::filesystem;

std::vector<LanAddress> select_lan_addresses(const std::vector<InterfaceEntry>& entries) {
  std::vector<std::pair<std::string, std::uint32_t>> kept;
  for (const auto& e : entries) {
    const std::uint32_t a = e.address;
    if (!e.running) continue;
    if (a == 0 || a == 0xFFFFFFFFu) continue;
    if ((a >> 24) == 127) continue;                      // loopback
    if ((a >> 16) == 0xA9FE) continue;                   // 169.254/16, link-local
    if (a >= 0xE0000000u && a <= 0xEFFFFFFFu) continue;  // multicast
    kept.emplace_back(e.name, a);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<LanAddress> out;
  for (const auto& [name, a] : kept) {
    in_addr addr{};
    // inet_ntop reads network byte order, so the conversion made in lan_addresses is reversed
    // here.
    addr.s_addr = htonl(a);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr, text, sizeof text);
    out.push_back({name, text});
  }
  return out;
}

[[nodiscard]] Result<std::vector<LanAddress>> lan_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(core::Message::verbatim(std::strerror(errno)));
  std::vector<InterfaceEntry> entries;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before its
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    // Name and address are copied out, because the list is freed before the selection runs.
    entries.push_back({i->ifa_name, (i->ifa_flags & IFF_RUNNING) != 0, ntohl(sin->sin_addr.s_addr)});
  }
  ::freeifaddrs(list);
  return select_lan_addresses(entries);
}

std::string lan_addresses_json(const std::vector<LanAddress>& addresses) {
  // Starting from an explicit array makes an empty list print as "[]" instead of "null".
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : addresses) out.push_back({{"interface", a.interface}, {"address", a.address}});
  return out.dump();
}

namespace {

// The mask 07777 takes in the setuid, setgid and sticky bits, so the mode must be exactly 0700:
// 01700 fails just as 0750 does. The owner must be the effective user.
bool private_dir(const fs::path& p, bool follow) {
  struct stat st{};
  const int r = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  return r == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

}  // namespace

bool tun_copy_ready(const fs::path& data_dir, const std::string& executable_name) {
  const fs::path root = data_dir / "tun-binaries";
  if (!private_dir(root, true)) return false;
  std::error_code ec;
  // The non-throwing forms report through ec; an error while opening or advancing ends the search,
  // and the answer is then false.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows links, so a link to a directory needs the second test to be skipped.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    if (!private_dir(it->path(), true)) continue;
    // The house's authorized copy: root-owned, the user's group, mode 0750 and exactly the two
    // network capabilities (never a setuid executable).
    if (engine::tun_copy_is_authorized(it->path() / executable_name)) return true;
  }
  return false;
}

[[nodiscard]] Result<std::optional<std::string>> fetch_controller_tun_config(
    const bridge::ControllerEndpoint& endpoint) {
  auto answer = bridge::controller_get_json(endpoint, "/configs");
  if (!answer) return fail(std::move(answer.error()));
  // From here on the controller has answered, so an unexpected shape means none, not an error;
  // tun_capture_state turns the first into "inactive" and the second into "unknown".
  if (!answer->is_object()) return std::nullopt;
  auto tun = answer->find("tun");
  if (tun == answer->end() || !tun->is_object()) return std::nullopt;
  auto enable = tun->find("enable");
  auto device = tun->find("device");
  if (enable == tun->end() || !enable->is_boolean() || !enable->get<bool>()) return std::nullopt;
  if (device == tun->end() || !device->is_string()) return std::nullopt;
  const std::string name = device->get<std::string>();
  // Five characters is the shortest valid name, "utun" and one digit such as "utun4"; the loop
  // then checks everything from index 4.
  if (name.size() < 5 || !name.starts_with("utun")) return std::nullopt;
  for (std::size_t i = 4; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  return name;
}

std::string tun_capture_state(bool tun_enable, engine::CoreStatus::State state,
                              const std::optional<bridge::ControllerEndpoint>& endpoint, platform::Clock& clock) {
  // The order decides the answer: with TUN off the engine is not looked at, and a stopped engine
  // is "inactive" even without an endpoint.
  if (!tun_enable) return "off";
  if (state != engine::CoreStatus::State::Running) return "inactive";
  if (!endpoint) return "unknown";
  auto device = fetch_controller_tun_config(*endpoint);
  if (!device) return "unknown";
  if (!*device) return "inactive";
  auto routes = check_tun_routes(clock);
  if (!routes) return "unknown";
  // The route must go through the engine's own device; another tunnel's default route does not
  // count as ready.
  for (const auto& e : *routes)
    if (e.netif == **device && is_default_route_entry(e)) return "ready";
  return "inactive";
}

}  // namespace velmoran::app::tun
