#pragma once
// Signatures of downloaded updates in the minisign format (Ed25519, through libsodium): the
// packaged public key, the four-line signature file, and its check over the bytes of a file.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/language/result.h"

namespace velmoran::app::settings {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The two-line public key text ("untrusted comment: ..." and the Base64 line).
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The public key as the packaged configuration holds it: Base64 of the two-line text.
[[nodiscard]] Result<MinisignPublicKey> decode_packaged_public_key(std::string_view base64);

// Checks the signature file's text over `data` with the key: the key ids must match, the file
// signature ("Ed" over the bytes, "ED" over their BLAKE2b-512) and the global signature over the
// file signature and the trusted comment must both hold. Answers the trusted comment.
[[nodiscard]] Result<std::string> minisign_verify(std::string_view data, std::string_view signature_text,
                                                  const MinisignPublicKey& key);

// Standard Base64 with padding; none when the text is not such Base64.
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

}  // namespace velmoran::app::settings
