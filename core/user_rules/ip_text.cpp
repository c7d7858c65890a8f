/*
 * Parses address text into bytes in network order, formats such bytes back into one canonical
 * spelling, and clears the bits behind a prefix. IPv6 text is cut at "::", each side goes through
 * parse_groups, and the gap is filled with zero groups; a dotted tail goes through the IPv4
 * parser, so both kinds share its strictness. Every parser answers nullopt on malformed input and
 * never a partial address. No state is kept between calls.
 */
#include "core/user_rules/ip_text.h"
#include "core/text/ascii.h"

#include <fmt/core.h>

#include <vector>

namespace velmoran::core::rules {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using text::hex_value;

// One group of one to four hex digits.
std::optional<std::uint16_t> parse_group(std::string_view g) {
  // Four hex digits reach at most 0xFFFF, so this length limit is what makes the narrowing cast at
  // the end lossless.
  if (g.empty() || g.size() > 4) return std::nullopt;
  unsigned v = 0;
  for (char c : g) {
    const int h = hex_value(c);
    if (h < 0) return std::nullopt;
    v = v * 16 + unsigned(h);
  }
  return static_cast<std::uint16_t>(v);
}

// Groups of one side of "::" (or of the whole text without one). A dotted tail is allowed only
// when `tail_allowed`; it adds two groups.
std::optional<std::vector<std::uint16_t>> parse_groups(std::string_view text, bool tail_allowed) {
  std::vector<std::uint16_t> groups;
  // An empty side is legal: "::1" has an empty head and "::" has two empty sides. An empty piece
  // within a side is not, so "1:" fails in parse_group.
  if (text.empty()) return groups;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    const std::string_view piece = text.substr(start, colon == std::string_view::npos ? text.npos : colon - start);
    if (colon == std::string_view::npos && tail_allowed && piece.find('.') != std::string_view::npos) {
      auto v4 = parse_ipv4_strict(piece);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
      groups.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
      return groups;
    }
    auto g = parse_group(piece);
    if (!g) return std::nullopt;
    groups.push_back(*g);
    if (colon == std::string_view::npos) return groups;
    start = colon + 1;
  }
}

}  // namespace

std::optional<Ipv4Bytes> parse_ipv4_strict(std::string_view text) {
  Ipv4Bytes out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    const std::size_t begin = i;
    // The loop below takes up to four digits, one more than allowed: "1234" then has length 4 and
    // is refused, while v stays at 9999 or less and cannot overflow.
    unsigned v = 0;
    while (i < text.size() && is_digit(text[i]) && i - begin < 4) v = v * 10 + unsigned(text[i++] - '0');
    const std::size_t len = i - begin;
    // Length 0 catches "1..2.3"; the leading-zero test refuses "01" but lets "0" through.
    if (len == 0 || len > 3 || v > 255 || (len > 1 && text[begin] == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(v);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  // Four parts have been read, so anything left, as in "1.2.3.4.5", makes the text invalid.
  if (i != text.size()) return std::nullopt;
  return out;
}

std::optional<Ipv6Bytes> parse_ipv6_strict(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::vector<std::uint16_t> groups;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    auto all = parse_groups(text, true);
    if (!all || all->size() != 8) return std::nullopt;
    groups = std::move(*all);
  } else {
    const std::string_view head = text.substr(0, gap);
    const std::string_view tail = text.substr(gap + 2);
    if (tail.find("::") != std::string_view::npos) return std::nullopt;
    // The head may not be dotted, because an IPv4 part can only stand at the very end of the
    // address.
    auto h = parse_groups(head, false);
    auto t = parse_groups(tail, true);
    // "::" stands for at least one zero group.
    if (!h || !t || h->size() + t->size() > 7) return std::nullopt;
    groups = std::move(*h);
    // Pads the head with zeros up to where the tail begins. For "1::2:3" the head grows from one
    // group to six and the two tail groups make eight. The limit of 7 above ensures that this
    // never cuts the head.
    groups.resize(8 - t->size(), 0);
    groups.insert(groups.end(), t->begin(), t->end());
  }
  Ipv6Bytes out{};
  for (std::size_t k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(groups[k] & 0xFF);
  }
  return out;
}

std::optional<IpAddress> parse_ip_strict(std::string_view text) {
  if (auto v4 = parse_ipv4_strict(text)) return IpAddress(*v4);
  if (auto v6 = parse_ipv6_strict(text)) return IpAddress(*v6);
  return std::nullopt;
}

std::optional<unsigned> parse_prefix(std::string_view text, unsigned max) {
  // One sign is dropped: "+24" gives 24, while "+" and "++24" fail. Leading zeros are accepted
  // here, unlike in an IPv4 part.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + unsigned(c - '0');
    if (v > max) return std::nullopt;  // also stops any overflow
  }
  return v;
}

std::string format_ip(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Bytes>(&address))
    return fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  const auto& b = std::get<Ipv6Bytes>(address);
  std::array<unsigned, 8> g{};
  for (std::size_t k = 0; k < 8; ++k) g[k] = (unsigned(b[2 * k]) << 8) | b[2 * k + 1];
  const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  // Longest run of zero groups, at least two long; the first wins a tie.
  std::size_t best = 8, best_len = 0;
  for (std::size_t k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < 8 && g[end] == 0) ++end;
    // The strict comparison keeps the earlier of two equal runs.
    if (end - k > best_len) {
      best = k;
      best_len = end - k;
    }
    k = end;
  }
  // A lone zero group is printed as "0". Index 8 is never reached by the output loop, so it means
  // that nothing is shortened.
  if (best_len < 2) best = 8;
  std::string out;
  for (std::size_t k = 0; k < 8; ++k) {
    if (k == best) {
      out += "::";
      // Together with the loop's own ++k this lands on the first group after the run.
      k += best_len - 1;
      continue;
    }
    // No separator follows "::", which already ends in a colon: 2001:db8::1 is built from
    // "2001:db8", "::" and "1".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[k]);
  }
  return out;
}

IpAddress mask_address(const IpAddress& address, unsigned prefix) {
  // The array is taken by value, so the caller's address stays as it was, and auto lets one body
  // serve both lengths.
  auto clear = [prefix](auto bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const unsigned bit = unsigned(i) * 8;
      if (prefix >= bit + 8) continue;
      const unsigned keep = prefix > bit ? prefix - bit : 0;
      // With prefix 20, byte 2 starts at bit 16 and keeps 4 bits: 0xFF00 >> 4 is 0x0FF0, whose low
      // byte 0xF0 is the mask. Byte 3 keeps 0 bits and becomes zero. A prefix of the full length
      // or more changes nothing.
      bytes[i] = static_cast<std::uint8_t>(bytes[i] & (0xFF00u >> keep));
    }
    return bytes;
  };
  return std::visit([&](const auto& bytes) { return IpAddress(clear(bytes)); }, address);
}

}  // namespace velmoran::core::rules
