// The host parser: IPv6 and IPv4 addresses, opaque hosts and domains (IDNA through ICU's UTS #46).
#include <unicode/uidna.h>

#include <algorithm>
#include <fmt/core.h>

#include "core/url/internal.h"
#include "core/url/url.h"

namespace velmoran::core::url {

namespace {

using detail::hex_value;
using detail::is_ascii_digit;
using detail::is_ascii_hex_digit;

// The percent sign is absent on purpose of the opaque hosts, which are checked with this set and
// may carry escapes. Domains use the stricter set below.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// An IPv4 part: decimal, "0x" hexadecimal or "0" octal. Values past 32 bits saturate, which is
// enough for the range checks of the caller.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // A prefix needs at least two characters, so a lone 0 stays decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Reached with nothing left only for a bare 0x, which counts as zero.
  if (input.empty()) return 0;
  // The cap of 2^40 lies above the largest limit parse_ipv4 tests, 2^32, so a capped value is
  // still refused there. It is also small enough that cap * 16 + 15 fits in 64 bits.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      // A digit that does not suit the radix makes the whole part invalid, so 08 is refused: the
      // leading 0 selects octal.
      digit = hex_value(c);
    } else if (radix != 16 && is_ascii_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min(kCap, value * radix + digit);
  }
  return value;
}

// The result has at least one element, even for empty input, and the callers rely on that when
// they use back(). Empty parts are kept: a..b gives a, an empty part and b.
std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether parse_host must treat a domain as IPv4. One trailing dot is ignored, so 1.2.3.4.
// still counts.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Plain digits are tested apart from the number parser because 09 is not valid octal. It still
  // counts as a number here, so the host is refused as a bad IPv4 address instead of passing as a
  // domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every part but the last stands for exactly one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t last = numbers.back();
  // The last part fills all the bytes that remain: with two parts it must be below 2^24, with four
  // below 2^8.
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = last;
  // Places the leading parts from the top byte down. For 1.2 the sum is 2 + (1 << 24), which is
  // 1.0.0.2.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Parses the text between the brackets. Pieces are stored from the left as they are read, compress
// remembers the index just after a "::", and the pieces behind it are moved to the right end at
// the close.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  // Gives -1 past the end, so the look-ahead below needs no bounds checks of its own.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The index is raised first, so "::" takes up at least one zero piece.
    compress = ++piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros in each gap undecided.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex_digit(at(p))) {
      value = value * 0x10 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so the position goes
      // back to read them again as decimal.
      p -= length;
      // The tail fills two pieces, so it can start at piece 6 at the latest.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          // Numbers after the first need a dot before them, and a fifth number is refused here.
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(at(p))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A leading zero followed by another digit is refused, so 01 fails while 0 is fine.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end is an error. In "1::" the second colon is still there and is
      // handled by the next round.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first. For 1::2, compress is 2 and
    // piece_index is 3, so one swap exchanges pieces 2 and 7 and leaves zeros between.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::" all eight pieces must be written out.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs, and starting best at 1 leaves a
    // single zero uncompressed.
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // Inside the address the piece before has already written its colon, so one more completes
      // the "::"; at the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// One UTS #46 processor, opened on first use and shared: ICU allows concurrent use of an opened
// UIDNA object. Transitional processing stays off (the NONTRANSITIONAL flags), CheckBidi and
// CheckJoiners are on, and the STD3 rules are off (no UIDNA_USE_STD3_RULES).
const UIDNA* idna_processor() {
  // A function-local static is initialized once, even with concurrent callers. If opening fails,
  // the null result is kept as well, and run_idna answers it with an absent result.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// ICU always checks hyphens and DNS lengths; names on the web may break those rules.
constexpr uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

using IdnaFunction = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// Runs one ICU conversion; returns the output and the error bits (absent when ICU itself failed).
std::optional<std::pair<std::string, uint32_t>> run_idna(IdnaFunction fn, const UIDNA* idna, std::string_view in) {
  if (idna == nullptr) return std::nullopt;
  // A first guess at the size; it need not be enough, because ICU reports the length it wants.
  std::string out(in.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = fn(idna, in.data(), static_cast<int32_t>(in.size()), out.data(), static_cast<int32_t>(out.size()),
                        &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // The second and last attempt uses the reported length, plus one for a terminating NUL.
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    // Cuts the zero-filled buffer down to the bytes ICU wrote.
    out.resize(static_cast<std::size_t>(length));
    // Faults in the name itself arrive in info.errors while status reports success, so the caller
    // has to look at the bits.
    return std::pair{std::move(out), info.errors};
  }
  return std::nullopt;
}

}  // namespace

std::string_view describe(UrlError error) {
  switch (error) {
    case UrlError::missing_scheme: return "relative URL without a base";
    case UrlError::invalid_host: return "invalid host";
    case UrlError::invalid_ipv4: return "invalid IPv4 address";
    case UrlError::invalid_ipv6: return "invalid IPv6 address";
    case UrlError::invalid_port: return "invalid port";
    case UrlError::missing_credentials_host: return "credentials without a host";
  }
  // Reached only for a value that is none of the enumerators above.
  return "invalid URL";
}

[[nodiscard]] std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  if (detail::is_ascii(domain)) {
    // An ASCII name only changes case here; its labels (xn-- ones too) are kept as written.
    std::string lower = text::ascii_lower(domain);
    if (lower.empty()) return std::unexpected(UrlError::invalid_host);
    return lower;
  }
  auto result = run_idna(uidna_nameToASCII_UTF8, idna_processor(), domain);
  if (!result) return std::unexpected(UrlError::invalid_host);
  // Only error bits outside the ignored ones reject the name. The empty check is separate because
  // the empty-label bit is among those ignored.
  if ((result->second & ~kIgnoredErrors) != 0 || result->first.empty()) {
    return std::unexpected(UrlError::invalid_host);
  }
  return std::move(result->first);
}

// Meant to give a result in every case: the error bits are dropped, and if the conversion itself
// fails the input is returned unchanged.
std::string domain_to_unicode(std::string_view domain) {
  auto result = run_idna(uidna_nameToUnicodeUTF8, idna_processor(), domain);
  if (!result) return std::string(domain);
  return std::move(result->first);
}

// The opening bracket selects IPv6 for any scheme. After that, a non-special URL gets an opaque
// host and a special one a domain or IPv4 address.
[[nodiscard]] std::expected<Host, UrlError> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::unexpected(UrlError::invalid_ipv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(UrlError::invalid_ipv6);
    // The text is built from the parsed pieces, so different spellings of one address give the
    // same host. The numeric form is stored beside it.
    Host host{HostKind::ipv6, serialize_ipv6(*address)};
    host.ipv6 = *address;
    return host;
  }
  if (!special) {
    if (std::any_of(input.begin(), input.end(),
                    [](char c) { return is_forbidden_host_code_point(static_cast<unsigned char>(c)); })) {
      return std::unexpected(UrlError::invalid_host);
    }
    std::string text;
    // The c0_control set does not contain the percent sign, so escapes already in the host are
    // kept and not encoded twice.
    detail::append_percent_encoded(text, detail::to_well_formed_utf8(input), EncodeSet::c0_control);
    HostKind kind = text.empty() ? HostKind::empty : HostKind::opaque;
    return Host{kind, std::move(text)};
  }
  // Decoding comes before the IDNA step, so an escaped non-ASCII name is converted like one
  // written directly.
  std::string domain = detail::to_well_formed_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  // This check must follow decoding and conversion, as both can bring forbidden characters to
  // light: a%2Fb turns into a/b and is refused. A percent sign left after the single decoding pass
  // is refused too.
  if (std::any_of(ascii->begin(), ascii->end(),
                  [](char c) { return is_forbidden_domain_code_point(static_cast<unsigned char>(c)); })) {
    return std::unexpected(UrlError::invalid_host);
  }
  // Tested on the converted name, so other spellings of digits and dots that IDNA maps to ASCII
  // count as well. For 0x7f.1 the parts are 127 and 1, and the host becomes 127.0.0.1.
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(UrlError::invalid_ipv4);
    Host host{HostKind::ipv4, serialize_ipv4(*address)};
    host.ipv4 = *address;
    return host;
  }
  return Host{HostKind::domain, std::move(*ascii)};
}

}  // namespace velmoran::core::url
