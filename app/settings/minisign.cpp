/*
 * Turns minisign key and signature texts into raw bytes and checks them with libsodium. Each text
 * is split into lines, its Base64 lines are decoded, and the fixed-size result is cut by offset,
 * so the length checks must come before the copies and comparisons. A signature passes in two
 * stages: first the one over the data, then the one that binds the trusted comment to it.
 */
#include "app/settings/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "app/settings/texts.h"

namespace velmoran::app::settings {

namespace {

// `sodium_init` answers 0 the first time, 1 when already initialised and -1 on failure, hence `>=
// 0`. The static runs it once, even with several threads arriving together.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The lines of a text that ends its lines with "\n" (a last line without one counts too).
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\nb\n" gives two lines, not three, and
  // an empty text gives none.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this break `nl + 1` would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

[[nodiscard]] Result<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return fail(texts::crypto_unavailable());
  // Integer division drops a partial group of four, so 3 spare bytes are added: "QUJD" gets room
  // for 6 and `len` then cuts the string to 3.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // Given an end pointer, libsodium reports where it stopped instead of failing on trailing
  // characters, so the comparison with the end of the text is what refuses them.
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail(texts::invalid_base64());
  out.resize(len);
  return out;
}

[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) return fail(texts::not_a_minisign_key());
  auto raw = base64_decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return fail(texts::not_an_ed25519_key());
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

[[nodiscard]] Result<MinisignPublicKey> decode_packaged_public_key(std::string_view base64) {
  auto text = base64_decode(base64);
  if (!text) return fail(texts::packaged_key_not_base64());
  return parse_minisign_public_key(*text);
}

[[nodiscard]] Result<std::string> minisign_verify(std::string_view data, std::string_view signature_text,
                                                  const MinisignPublicKey& key) {
  if (!sodium_ready()) return fail(texts::crypto_unavailable());
  const auto lines = split_lines(signature_text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return fail(texts::not_a_minisign_signature());
  auto sig = base64_decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (!sig || sig->size() != 74) return fail(texts::not_a_minisign_signature());
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail(texts::comment_not_signed());
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return fail(texts::signed_with_other_key());
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  const std::string_view algorithm(sig->data(), 2);
  int ok = -1;
  if (algorithm == "Ed") {
    ok = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key.key.data());
  } else if (algorithm == "ED") {
    // 64 bytes of output without a key is BLAKE2b-512; the signature then covers this digest
    // instead of the data.
    unsigned char digest[64];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    ok = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.key.data());
  } else {
    return fail(texts::algorithm_unsupported());
  }
  if (ok != 0) return fail(texts::signature_mismatch());
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 bare signature bytes followed by the comment without its
  // prefix, so algorithm, key id and "trusted comment: " stay out.
  std::string signed_part(reinterpret_cast<const char*>(sig_bytes), 64);
  signed_part.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0)
    return fail(texts::comment_mismatch());
  return std::string(comment);
}

}  // namespace velmoran::app::settings
