/*
 * Produces text the way Go programs write it and decodes URL escapes. JSON strings have two routes
 * that must agree byte for byte: go_json rewrites a finished dump, while append_go_string escapes
 * the text directly and hands invalid UTF-8 to go_json, so a change to an escape belongs in both.
 * The other helpers order objects, format times, make ids, handle URL text and hash; the only
 * state kept between calls is uuid4's per-thread generator.
 */
#include "standins/engine/util.h"

#include <algorithm>
#include <ctime>
#include <random>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/text/ascii.h"
#include "core/text/utf8.h"

namespace velmoran::standin {

std::string go_json(const Json& value) {
  const std::string raw = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // Outside string literals JSON has no <, > or &, so replacing them across the whole dump
    // cannot touch its structure.
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
             (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      // U+2028 is E2 80 A8 in UTF-8 and U+2029 is E2 80 A9; the extra step of 2 passes over the
      // bytes this escape already covers.
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else
      out += c;
  }
  return out;
}

void append_go_string(std::string& out, std::string_view s) {
  // Malformed text takes the encoder's own way (each bad byte becomes U+FFFD).
  if (!core::text::is_valid_utf8(s)) {
    out += go_json(Json(std::string(s)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
                   (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
          out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// An ordered object looks its keys up one by one, so rebuilding through out[k] and at(k) is
// quadratic; a group of 17,000 nodes took seconds. The keys of an object are unique: the sorted
// entries are appended as they are.
Json sorted_object(const Json& value) {
  // Throws when the value is not an object. Only the top level is sorted; nested objects keep
  // their order.
  const auto& in = value.get_ref<const Json::object_t&>();
  std::vector<const Json::object_t::value_type*> entries;
  entries.reserve(in.size());
  for (const auto& entry : in) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  Json out = Json::object();
  auto& dst = out.get_ref<Json::object_t&>();
  dst.reserve(entries.size());
  for (const auto* entry : entries) dst.emplace_back(entry->first, entry->second);
  return out;
}

std::string rfc3339_nano(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5000 ns becomes 000005000, then .000005 once
    // the trailing zeros go.
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign comes off first so that quotient and remainder stay positive: -12600 s gives 3 and
  // 30, written -03:30.
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::string uuid4() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    const auto v = rng();
    for (int j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
  // Version 4 goes in the high half of byte 6 and the variant, binary 10, in the top two bits of
  // byte 8: 0xab becomes 0x4b there, and 0xff becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

namespace {

using velmoran::core::text::hex_value;

std::optional<std::string> unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two more characters must follow: %41 passes and becomes A, while a final %4 fails the
      // whole text.
      if (i + 2 >= s.size()) return std::nullopt;
      const int h = hex_value(s[i + 1]);
      const int l = hex_value(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (s[i] == '+' && plus_is_blank) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> path_unescape(std::string_view s) { return unescape(s, false); }
std::optional<std::string> query_unescape(std::string_view s) { return unescape(s, true); }

std::string go_path_escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // The percent sign is not in the list, so text that is already escaped is escaped again: %20
    // becomes %2520.
    if (std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  std::size_t start = 0;
  // The inclusive bound gives an empty query, or the empty part after a trailing &, one pass of
  // its own.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const auto part = query.substr(start, amp - start);
    const auto eq = part.find('=');
    const auto k = query_unescape(part.substr(0, eq));
    if (k && *k == key) {
      if (eq == std::string_view::npos) return std::string();
      // A value that fails to decode does not end the search: for key a, a=%zz&a=1 gives 1. Among
      // values that decode, the first wins.
      if (auto v = query_unescape(part.substr(eq + 1))) return v;
    }
    start = amp + 1;
  }
  return std::nullopt;
}

std::uint32_t fnv1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    // XOR before multiply is what makes this the 1a variant; the product wraps modulo 2^32, and an
    // empty text returns the starting value.
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace velmoran::standin
