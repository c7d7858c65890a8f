#include "app/settings/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace velmoran::app::settings {

namespace {

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The lines of a text that ends its lines with "\n" (a last line without one counts too).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::unexpected("the cryptography library could not be initialised");
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected("invalid Base64");
  out.resize(len);
  return out;
}

[[nodiscard]] std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
    return std::unexpected("the public key is not a minisign public key");
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return std::unexpected("the public key is not a minisign Ed25519 key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

[[nodiscard]] std::expected<MinisignPublicKey, std::string> decode_packaged_public_key(std::string_view base64) {
  auto text = base64_decode(base64);
  if (!text) return std::unexpected("the packaged public key is not Base64");
  return parse_minisign_public_key(*text);
}

[[nodiscard]] std::expected<std::string, std::string> minisign_verify(std::string_view data,
                                                                      std::string_view signature_text,
                                                                      const MinisignPublicKey& key) {
  if (!sodium_ready()) return std::unexpected("the cryptography library could not be initialised");
  const auto lines = split_lines(signature_text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return std::unexpected("the signature is not a minisign signature");
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return std::unexpected("the signature is not a minisign signature");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return std::unexpected("the signature's trusted comment is not signed");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return std::unexpected("the signature was made with another key");
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  const std::string_view algorithm(sig->data(), 2);
  int ok = -1;
  if (algorithm == "Ed") {
    ok = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key.key.data());
  } else if (algorithm == "ED") {
    unsigned char digest[64];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    ok = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.key.data());
  } else {
    return std::unexpected("the signature's algorithm is not supported");
  }
  if (ok != 0) return std::unexpected("the signature does not match the update");
  const std::string_view comment = lines[2].substr(kTrusted.size());
  std::string signed_part(reinterpret_cast<const char*>(sig_bytes), 64);
  signed_part.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0)
    return std::unexpected("the signature's trusted comment does not match");
  return std::string(comment);
}

}  // namespace velmoran::app::settings
