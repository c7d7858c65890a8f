/*
 * Converts between bytes and Base64 text in two alphabets, with or without padding. Encoding
 * indexes the symbol strings; decoding uses reverse tables built from the same strings at compile
 * time. base64_decode is strict and rejects whitespace, so decode_base64_text removes that first,
 * then tries the four combinations in turn and returns only valid UTF-8.
 */
#include "core/text/base64.h"

#include <array>
#include <cstdint>

#include "core/text/utf8.h"

namespace velmoran::core::text {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(std::string_view symbols) {
  Table t{};
  // Zero is the value of "A", so bytes outside the alphabet need a mark of their own.
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < symbols.size(); ++i)
    t[static_cast<unsigned char>(symbols[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

}  // namespace

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  const Table& table = alphabet == Base64Alphabet::standard ? kStandardTable : kUrlSafeTable;
  std::string_view data = text;
  if (padding == Base64Padding::required) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" are taken off. "TQ==" leaves 2 symbols, and 2 equals 4 - 2, so it passes; a
    // third "=" would stay in the data and fail the table lookup.
    std::size_t pads = 0;
    while (pads < 2 && pads < data.size() && data[data.size() - 1 - pads] == '=') ++pads;
    data.remove_suffix(pads);
    // Canonical padding: exactly as many "=" as the last group needs.
    if (pads > 0 && data.size() % 4 != 4 - pads) return std::nullopt;
  }
  // A single leftover symbol holds 6 bits, too few for a byte.
  if (data.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  // Counts the bits in acc not yet written out. Older bits are shifted out of the top of acc,
  // which does no harm. "TQ==" ends with four zero bits and gives "M"; "TR==" ends with 0001 and
  // is refused.
  int bits = 0;
  for (char c : data) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;  // "=" inside the text lands here too
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits of the final symbol must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view symbols = alphabet == Base64Alphabet::standard ? kStandard : kUrlSafe;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                            (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                            std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(symbols[(n >> 18) & 63]);
    out.push_back(symbols[(n >> 12) & 63]);
    out.push_back(symbols[(n >> 6) & 63]);
    out.push_back(symbols[n & 63]);
  }
  // One leftover byte gives two symbols and two "=", two bytes give three symbols and one "=".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(symbols[(n >> 18) & 63]);
    out.push_back(symbols[(n >> 12) & 63]);
    if (rest == 2) out.push_back(symbols[(n >> 6) & 63]);
    if (padding == Base64Padding::required) out.append(3 - rest, '=');
  }
  return out;
}

[[nodiscard]] std::expected<std::string, Base64TextError> decode_base64_text(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    compact.push_back(c);
  }
  static constexpr std::pair<Base64Alphabet, Base64Padding> kVariants[] = {
      {Base64Alphabet::standard, Base64Padding::required},
      {Base64Alphabet::standard, Base64Padding::none},
      {Base64Alphabet::url_safe, Base64Padding::required},
      {Base64Alphabet::url_safe, Base64Padding::none},
  };
  for (const auto& [alphabet, padding] : kVariants) {
    if (auto bytes = base64_decode(compact, alphabet, padding)) {
      // Returning at once loses nothing: symbols shared by both alphabets have the same value, so
      // no later variant could yield other bytes.
      if (!is_valid_utf8(*bytes)) return std::unexpected(Base64TextError::not_utf8);
      return std::move(*bytes);
    }
  }
  return std::unexpected(Base64TextError::invalid_encoding);
}

}  // namespace velmoran::core::text
