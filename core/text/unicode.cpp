#include "core/text/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

#include "core/text/utf8.h"

namespace velmoran::core::text {

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The text with its ASCII capitals lowered, when that is its whole lower case: well-formed, and no
// code point beyond ASCII that lowers (by its simple or its full mapping). Most node names are
// such (Chinese, Japanese, emoji and ASCII), and are lowered so without the case map.
bool lower_without_case_map(std::string_view utf8, std::string& out) {
  out.assign(utf8);
  for (std::size_t pos = 0; pos < utf8.size();) {
    const auto byte = static_cast<unsigned char>(utf8[pos]);
    if (byte < 0x80) {
      if (byte >= 'A' && byte <= 'Z') out[pos] = static_cast<char>(byte - 'A' + 'a');
      ++pos;
      continue;
    }
    const char32_t cp = next_code_point(utf8, pos);
    if (cp == kInvalidCodePoint) return false;
    if (cp >= 0x4E00 && cp <= 0x9FFF) continue;  // the CJK unified ideographs have no case
    const auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED) || u_tolower(c) != c) return false;
  }
  return true;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
  std::string out;
  if (lower_without_case_map(utf8, out)) return out;
  UErrorCode status = U_ZERO_ERROR;
  // The root locale ("") gives the language-independent default mapping whatever the process
  // locale says. A UCaseMap is not shared between threads: each thread opens its own, once.
  thread_local const std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  if (!map) return std::string(utf8);
  out.assign(utf8.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                           static_cast<int32_t>(utf8.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return std::string(utf8);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(utf8);
}

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
}

bool has_white_space(std::string_view utf8) {
  for (std::size_t pos = 0; pos < utf8.size();) {
    if (is_white_space(next_code_point(utf8, pos))) return true;
  }
  return false;
}

std::string_view trim_start(std::string_view utf8) {
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    std::size_t next = pos;
    const char32_t cp = next_code_point(utf8, next);
    if (cp == kInvalidCodePoint || !is_white_space(cp)) break;
    pos = next;
  }
  return utf8.substr(pos);
}

std::string_view trim_end(std::string_view utf8) {
  std::size_t end = utf8.size();
  while (end > 0) {
    // Step back to the lead byte of the last sequence (at most four bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    const char32_t cp = next_code_point(utf8, next);
    if (cp == kInvalidCodePoint || next != end || !is_white_space(cp)) break;
    end = start;
  }
  return utf8.substr(0, end);
}

std::string_view trim(std::string_view utf8) { return trim_end(trim_start(utf8)); }

}  // namespace velmoran::core::text
