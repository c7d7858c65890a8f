/*
 * Tells what a piece of import text is and whether the configured engine could run it. The text is
 * tested for size, emptiness and a lone web link before the costlier conversion into a document is
 * tried. Only a converted document has its nodes counted and labelled and is then held against the
 * engine and DNS settings of the store. The outcome goes back as one JSON object, and nothing is
 * kept between calls.
 */
#include "app/profiles/inspection.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/render/dns_settings.h"
#include "core/singbox_convert/convert.h"
#include "core/text/unicode.h"

namespace velmoran::app::profiles {

namespace {

using core::yaml::Value;

// A native sing-box document: a mapping without `proxies` whose `outbounds` is a sequence.
bool is_native_singbox(const Value& doc) {
  const Value& root = doc.untagged();
  if (!root.is_mapping() || root.contains("proxies")) return false;
  const Value* outbounds = root.find("outbounds");
  return outbounds && outbounds->untagged().is_sequence();
}

// The node list: `proxies` when the mapping has it, else `outbounds`; only a sequence counts.
const Value* node_list(const Value& doc) {
  const Value& root = doc.untagged();
  if (!root.is_mapping()) return nullptr;
  const Value* list = root.find("proxies");
  // The fallback needs `proxies` to be absent: a `proxies` that is there but is no sequence gives
  // null, even beside a good `outbounds`. The result points into the document and lasts no longer
  // than it does.
  if (!list) list = root.find("outbounds");
  if (!list || !list->untagged().is_sequence()) return nullptr;
  return &list->untagged();
}

// Each item gets some label, so a malformed node is still listed, as "other". The views refer to
// string literals and don't depend on the document. A vless node with `reality-opts` gives
// "reality", one without gives "vless".
std::string_view protocol_label(const Value& item) {
  const Value& node = item.untagged();
  if (!node.is_mapping()) return "other";
  const Value* type = node.find("type");
  const std::string* name = type ? type->untagged().as_string() : nullptr;
  if (!name) return "other";
  if (*name == "ss") return "ss";
  if (*name == "tuic") return "tuic";
  if (*name == "vless") return node.contains("reality-opts") ? "reality" : "vless";
  if (*name == "vmess") return "vmess";
  if (*name == "trojan") return "trojan";
  if (*name == "hysteria2") return "hy2";
  return "other";
}

}  // namespace

bool content_runs_on_engine(const core::StoreSchema& store, const core::share_links::ConvertedContent& content) {
  // A truthy result is an objection to the DNS settings themselves, which rules out any document,
  // so it comes first.
  if (core::render::validate_dns_settings(store.dns, store.engine.engine)) return false;
  const bool native = is_native_singbox(content.document);
  if (store.engine.engine != core::EngineKind::Singbox) return !native;
  if (native) return store.dns.mode != core::DnsMode::Custom;
  const core::render::AppDnsChecks checks;
  // Only success matters here; the converted configuration is dropped.
  return core::singbox::convert_clash_document_to_singbox(content.document, store.engine.mixed_port,
                                                          store.engine.allow_lan, store.dns, checks)
      .has_value();
}

std::string inspect_profile_import(const core::StoreSchema& store, std::string_view content) {
  const bool singbox = store.engine.engine == core::EngineKind::Singbox;
  nlohmann::ordered_json reply;
  reply["engine"] = singbox ? "singbox" : "mihomo";
  reply["tested_version"] = fmt::format(fmt::runtime(kTestedVersions), kTestedSingboxVersion);

  std::string status;
  std::size_t node_count = 0;
  std::vector<std::string> protocols;
  // The size limit and the link test both see the trimmed text, so a link followed by a newline
  // still counts as a single line.
  const std::string_view trimmed = core::text::trim(content);
  if (trimmed.size() > core::share_links::kMaxContentBytes) {
    status = "invalid";
  } else if (trimmed.empty()) {
    status = "empty";
  } else if (trimmed.find('\n') == std::string_view::npos &&
             (trimmed.starts_with("http://") || trimmed.starts_with("https://"))) {
    status = "remote";  // recognised, never fetched
  } else if (auto converted = core::share_links::convert_subscription_content(trimmed); !converted) {
    status = "invalid";
  } else {
    if (const Value* list = node_list(converted->document)) {
      node_count = list->items().size();
      for (const Value& item : list->items()) {
        const std::string_view label = protocol_label(item);
        // Labels keep the order of first appearance: nodes of type ss, tuic, ss give a count of 3
        // and the protocols ss, tuic.
        if (std::find(protocols.begin(), protocols.end(), label) == protocols.end()) protocols.emplace_back(label);
      }
    }
    status = content_runs_on_engine(store, *converted) ? "compatible" : "unsupported";
  }
  reply["status"] = status;
  reply["node_count"] = node_count;
  reply["protocols"] = protocols;
  nlohmann::ordered_json capabilities = nlohmann::ordered_json::array();
  for (const auto& [protocol, mihomo, sb] :
       {std::tuple{"hy2", "subset", "limited"}, std::tuple{"tuic", "subset", "subset"},
        std::tuple{"reality", "subset", "unsupported"}}) {
    nlohmann::ordered_json row;
    row["protocol"] = protocol;
    row["mihomo"] = mihomo;
    row["singbox"] = sb;
    capabilities.push_back(std::move(row));
  }
  reply["capabilities"] = std::move(capabilities);
  // The strings in the reply are constants of this code, never pieces of the content, so invalid
  // UTF-8 in the input can't make dump() throw.
  return reply.dump();
}

}  // namespace velmoran::app::profiles
