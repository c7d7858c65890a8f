#pragma once
// Helpers for the tests of this folder.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/share_links/share_link.h"
#include "core/text/base64.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::share_links::test_support {

inline constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
// A 32-byte REALITY key (bytes 0..31) in URL-safe Base64 without padding.
inline constexpr std::string_view kPublicKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// The display text of a share-subscription error with this English detail.
inline std::string wrapped(std::string_view detail) {
  return fmt::format(
      "network: Share subscription: {} (supported: ss/vmess/trojan/vless/hy2/tuic; TCP/WS/gRPC per protocol; "
      "unsupported parameters are not ignored)",
      detail);
}

inline std::string b64(std::string_view bytes) {
  return text::base64_encode(bytes, text::Base64Alphabet::standard, text::Base64Padding::required);
}

inline std::string vmess(std::string_view json) { return "vmess://" + b64(json); }

// The error as the user sees it in the language.
inline std::string shown(const CoreError& e, Language language = Language::English) { return e.message().in(language); }

// The entry of a link as block YAML, or "ERR " and the error's display text in the language.
inline std::string parse_to_yaml(std::string_view link, Language language = Language::English) {
  auto entry = parse_share_link(link);
  if (!entry) return "ERR " + shown(entry.error(), language);
  auto text = yaml::write(*entry);
  return text ? *text : "WRITE " + text.error().text();
}

}  // namespace velmoran::core::share_links::test_support
