/*
 * Classifies where the network services' proxies point relative to one port. Each service is read
 * through the networksetup layer and sorted into lists, and the lists then collapse into one of
 * four results, a conflict taking precedence over the others. A service that cannot be read ends
 * the inspection with that error, so a result describes a full pass over the services.
 */
#include "app/network/sysproxy/inspection.h"

#include <set>

#include "app/language/message_language.h"
#include "app/network/sysproxy/enable.h"
#include "app/network/sysproxy/networksetup.h"
#include "app/network/sysproxy/texts.h"

namespace velmoran::app::sysproxy {

namespace {

// An unset proxy is not foreign; only a present endpoint that is not the application's own is.
bool foreign(const std::optional<ProxyEndpoint>& e, std::uint16_t port) {
  return e && !core::sysproxy::is_own_endpoint(e, port);
}

}  // namespace

[[nodiscard]] Result<ServiceProxyInspection> inspect_network_services_proxy(std::uint16_t port) {
  auto services = list_network_services();
  if (!services) return std::unexpected(std::move(services.error()));
  if (services->empty()) return fail(texts::no_services_to_inspect());

  // Services with no device or only a tunnel device may leave every proxy unset; when that set
  // cannot be read, is empty or holds every service, each service counts.
  std::set<std::string> optional_services;
  if (auto excluded = excluded_services(); excluded && !excluded->empty()) {
    bool every = true;
    // With services Wi-Fi and VPN, an excluded set of VPN alone makes VPN optional; a set holding
    // both is dropped, since otherwise no service would be required.
    for (const auto& s : *services) every = every && excluded->contains(s);
    if (!every) optional_services = std::move(*excluded);
  }

  InspectionPartial lists;
  InspectionConflicting conflict;
  for (const std::string& service : *services) {
    auto snapshot = read_service_snapshot(service);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    auto automatic = read_auto_proxy_state(service, *snapshot);
    if (!automatic) return std::unexpected(std::move(automatic.error()));
    const bool required = !optional_services.contains(service);
    const auto& [web, secure, socks] = std::tie(snapshot->web, snapshot->secure, snapshot->socks);
    const bool mismatch = foreign(web, port) || foreign(secure, port) || foreign(socks, port);
    // The order matters: one foreign protocol outweighs the application's own on the others, and
    // an optional service with every proxy unset lands in no list.
    if (*automatic) {
      conflict.automatic.push_back(service);
      if (mismatch) conflict.mismatched.push_back(service);
    } else if (mismatch) {
      conflict.mismatched.push_back(service);
    } else if (core::sysproxy::is_own_endpoint(web, port) && core::sysproxy::is_own_endpoint(secure, port) &&
               core::sysproxy::is_own_endpoint(socks, port)) {
      lists.configured.push_back(service);
    } else if (core::sysproxy::is_own_endpoint(web, port) || core::sysproxy::is_own_endpoint(secure, port) ||
               core::sysproxy::is_own_endpoint(socks, port)) {
      lists.partial.push_back(service);
    } else if (required) {
      lists.off.push_back(service);
    }
    // An unset proxy clears the flag only for a required service, a foreign one for any service.
    const auto keep = [&](bool& all, const std::optional<ProxyEndpoint>& e) {
      if ((required && !core::sysproxy::is_own_endpoint(e, port)) || foreign(e, port)) all = false;
    };
    keep(conflict.http_all, web);
    keep(conflict.https_all, secure);
    keep(conflict.socks_all, socks);
  }
  if (!conflict.automatic.empty() || !conflict.mismatched.empty()) return conflict;
  // Services in `off` alone do not make the result partial; one configured service beside one
  // required service that is off does.
  if (lists.configured.empty() && lists.partial.empty()) return InspectionOff{};
  if (lists.partial.empty() && lists.off.empty()) return InspectionConfigured{};
  return lists;
}

}  // namespace velmoran::app::sysproxy
