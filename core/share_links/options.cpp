/*
 * Checks the query options of share links and writes them into a ProxyEntry as TLS, REALITY and
 * transport settings. apply_security_options hands security=reality to apply_reality and then adds
 * server name and certificate checking. The two transport functions for links refuse parameters
 * that do not fit, and both end in share_link_transport. Fields are set as the checks pass, so
 * after a refusal the entry may already hold some of them.
 */
#include "core/share_links/options.h"

#include <cstddef>
#include <string>

#include "core/share_links/helpers.h"
#include "core/text/ascii.h"
#include "core/text/base64.h"

namespace velmoran::core::share_links {

namespace {

// Two spellings of one option that both carry a value, and not the same text ("1" and "true"
// differ). An alias given empty carries nothing and yields to the other spelling.
bool aliases_disagree(const QueryMap& query, std::string_view a, std::string_view b) {
  const std::string_view va = param_or_empty(query, a);
  const std::string_view vb = param_or_empty(query, b);
  return !va.empty() && !vb.empty() && va != vb;
}

using text::is_hex_digit;

// The REALITY public key: 32 bytes in URL-safe Base64, unpadded or canonically padded; the
// entry always keeps the unpadded form.
Status apply_reality(const QueryMap& query, ProxyEntry& entry) {
  const std::string_view pbk = param_or_empty(query, "pbk");
  if (pbk.empty()) return share_refusal(texts::reality_missing_pbk());
  if (!param_or_empty(query, "spx").empty()) return share_refusal(texts::reality_spx_unsupported());
  // 32 bytes take 43 characters unpadded or 44 with one "=". Each decoder call accepts just one of
  // these forms, so both are tried.
  auto key = text::base64_decode(pbk, text::Base64Alphabet::url_safe, text::Base64Padding::none);
  if (!key) key = text::base64_decode(pbk, text::Base64Alphabet::url_safe, text::Base64Padding::required);
  if (!key) return share_refusal(texts::reality_invalid_pbk());
  if (key->size() != 32) return share_refusal(texts::reality_invalid_pbk_length());

  const std::string_view sid = param_or_empty(query, "sid");
  // Up to 16 hex digits in pairs, so at most 8 bytes; "abc" is refused for its odd length. An
  // empty id passes and is simply not written.
  bool sid_ok = sid.size() % 2 == 0 && sid.size() <= 16;
  for (char c : sid) sid_ok = sid_ok && is_hex_digit(c);
  if (!sid_ok) return share_refusal(texts::reality_invalid_sid());

  entry.set("tls", true);
  yaml::Value opts = yaml::Value::mapping();
  opts.set("public-key", text::base64_encode(*key, text::Base64Alphabet::url_safe, text::Base64Padding::none));
  if (!sid.empty()) opts.set("short-id", sid);
  entry.set("reality-opts", std::move(opts));
  return {};
}

}  // namespace

// Matches exact spellings only, so "True" gives nothing and the caller can refuse it instead of
// guessing.
std::optional<bool> parse_flag(std::string_view value) {
  if (value == "true" || value == "1") return true;
  if (value == "false" || value == "0") return false;
  return std::nullopt;
}

Status apply_security_options(const QueryMap& query, std::string_view scheme, ProxyEntry& entry) {
  // Comes before any field is set. Once it passes, the fallbacks below cannot hide a contradiction
  // between two spellings.
  if (aliases_disagree(query, "sni", "peer") || aliases_disagree(query, "allowInsecure", "skip-cert-verify")) {
    return share_refusal(texts::conflicting_aliases());
  }

  const bool vless = scheme == "vless";
  const std::string_view security = param_or_empty(query, "security");
  if (vless) {
    const std::string_view flow = param_or_empty(query, "flow");
    if (security != "reality" && any_query_param_present(query, {"pbk", "sid", "spx"})) {
      return share_refusal(texts::reality_params_without_reality());
    }
    if (security != "reality" && security != "tls" && (!flow.empty() || query_param(query, "fp"))) {
      return share_refusal(texts::vless_flow_requires_tls());
    }
    const std::string_view type = param_or_empty(query, "type");
    // An empty type counts as tcp here, just as it does in share_link_transport.
    if (!flow.empty() && !type.empty() && type != "tcp") return share_refusal(texts::vless_vision_requires_tcp());
    if (!flow.empty()) {
      if (flow != "xtls-rprx-vision") return share_refusal(texts::unsupported_vless_flow());
      entry.set("flow", flow);
    }
  }

  if (security.empty() || security == "none" || security == "tls") {
    // Plain TLS settings only.
  } else if (vless && security == "reality") {
    // Only vless gets here; security=reality on any other scheme falls through to the refusal.
    if (auto done = apply_reality(query, entry); !done) return done;
  } else {
    return share_refusal(texts::unsupported_security_mode());
  }

  if (vless) {
    // For vless the flag is always written, so a link without security gets an explicit false.
    entry.set("tls", security == "reality" || security == "tls");
    if (const std::string_view fp = param_or_empty(query, "fp"); !fp.empty()) entry.set("client-fingerprint", fp);
  }

  std::string_view server_name = param_or_empty(query, "sni");
  if (server_name.empty()) server_name = param_or_empty(query, "peer");
  if (!server_name.empty()) {
    entry.set("sni", server_name);
    // Both keys get the name because mihomo reads sni for some proxy types and servername for
    // others.
    entry.set("servername", server_name);
  }

  std::string_view insecure = param_or_empty(query, "allowInsecure");
  if (insecure.empty()) insecure = param_or_empty(query, "skip-cert-verify");
  if (!insecure.empty()) {
    const auto flag = parse_flag(insecure);
    // An unclear value is refused, since ignoring it would silently choose a certificate policy.
    // Without the option the key stays unset.
    if (!flag) return share_refusal(texts::invalid_cert_verification());
    entry.set("skip-cert-verify", *flag);
  }
  return {};
}

Status apply_uri_transport(const QueryMap& query, ProxyEntry& entry) {
  const std::string_view type = param_or_empty(query, "type");
  const std::string_view service = param_or_empty(query, "serviceName");
  const std::string_view host = param_or_empty(query, "host");
  const std::string_view path = param_or_empty(query, "path");
  const bool grpc = type == "grpc";
  // Path and service name share one argument in the call below, so the one not passed on would be
  // lost without a word.
  if (!grpc && !service.empty()) return share_refusal(texts::service_name_without_grpc());
  if (grpc && (!host.empty() || !path.empty())) return share_refusal(texts::grpc_host_or_path());
  return share_link_transport(entry, type, grpc ? service : path, host);
}

Status apply_vmess_transport(std::string_view net, std::string_view path, std::string_view host, ProxyEntry& entry) {
  // For gRPC the path holds the service name, so only a host is out of place; share_link_transport
  // would ignore it.
  if (net == "grpc" && !host.empty()) return share_refusal(texts::vmess_grpc_host());
  return share_link_transport(entry, net, path, host);
}

Status share_link_transport(ProxyEntry& entry, std::string_view network, std::string_view path, std::string_view host) {
  if (network.empty() || network == "tcp") {
    // Plain TCP has nowhere to put either value, and it writes no network key at all.
    if (!path.empty() || !host.empty()) return share_refusal(texts::tcp_host_or_path());
    return {};
  }
  if (network == "ws") {
    yaml::Value opts = yaml::Value::mapping();
    if (!host.empty()) {
      yaml::Value headers = yaml::Value::mapping();
      headers.set("Host", host);
      opts.set("headers", std::move(headers));
    }
    // WebSocket needs a request path, so an empty one becomes "/". The gRPC branch writes an empty
    // service name as it is.
    opts.set("path", path.empty() ? std::string_view("/") : path);
    entry.set("network", "ws");
    entry.set("ws-opts", std::move(opts));
    return {};
  }
  if (network == "grpc") {
    yaml::Value opts = yaml::Value::mapping();
    opts.set("grpc-service-name", path);
    entry.set("network", "grpc");
    entry.set("grpc-opts", std::move(opts));
    return {};
  }
  return share_refusal(texts::unsupported_transport());
}

}  // namespace velmoran::core::share_links
