/*
 * Wraps RE2 behind a value type that callers use without seeing the engine. A pattern is first
 * rewritten so that its white-space escapes cover Unicode, then compiled once; the engine object
 * is immutable and shared by copies of the Regex. Searches report byte offsets and views into the
 * caller's text, and replacing is a loop over single searches that takes care of empty matches.
 */
#include "core/text/regex.h"

#include <re2/re2.h>

#include "core/text/utf8.h"

namespace velmoran::core::text {

namespace {

// Ranges of the White_Space property and of its complement, written for use inside a class.
constexpr std::string_view kSpaceRanges =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";
// Must stay the exact complement of the list above: U+0085, for example, is the gap between 84 and
// 86. It is spelled out because a negated class could not be spliced into a class such as "[\S,]".
constexpr std::string_view kNonSpaceRanges =
    "\\x{0}-\\x{8}\\x{E}-\\x{1F}\\x{21}-\\x{84}\\x{86}-\\x{9F}\\x{A1}-\\x{167F}"
    "\\x{1681}-\\x{1FFF}\\x{200B}-\\x{2027}\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}"
    "\\x{2060}-\\x{2FFF}\\x{3001}-\\x{10FFFF}";

// Rewrites "\s" and "\S" (outside "\Q...\E") into explicit White_Space classes, since the
// engine's own "\s" knows only ASCII blanks.
std::string widen_space_classes(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 32);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      if (e == 'Q') {  // literal text up to "\E" (or the end)
        const std::size_t stop = p.find("\\E", i + 2);
        // An unclosed "\Q" quotes the rest of the pattern. The markers are copied too, since the
        // engine interprets them itself.
        const std::size_t until = stop == std::string_view::npos ? p.size() : stop + 2;
        out.append(p.substr(i, until - i));
        i = until - 1;
        continue;
      }
      if (e == 's' || e == 'S') {
        const std::string_view ranges = e == 's' ? kSpaceRanges : kNonSpaceRanges;
        if (in_class) {
          out.append(ranges);
        } else {
          out.push_back('[');
          out.append(ranges);
          out.push_back(']');
        }
        ++i;
        continue;
      }
      // Copying any other escape as a pair keeps "\[" and "\]" from changing in_class, and keeps
      // the s in "\\s" (an escaped backslash, then s) from being widened.
      out.push_back(c);
      out.push_back(e);
      ++i;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out.push_back(c);
      // A "]" right after "[" or "[^" is a literal member.
      if (i + 1 < p.size() && p[i + 1] == '^') out.push_back(p[++i]);
      // Without this, "[]\s]" would seem to close at its first "]" and the ranges would be wrapped
      // in a second pair of brackets.
      if (i + 1 < p.size() && p[i + 1] == ']') out.push_back(p[++i]);
      continue;
    }
    // The "]" of a named class must not end the enclosing class, so the name is copied whole.
    if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {  // [:alpha:]
      const std::size_t stop = p.find(":]", i + 2);
      if (stop != std::string_view::npos) {
        out.append(p.substr(i, stop + 2 - i));
        i = stop + 1;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

struct Regex::Compiled {
  explicit Compiled(const std::string& pattern, const RE2::Options& options) : re(pattern, options) {}
  RE2 re;
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, RegexOptions options) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_case_sensitive(!options.case_insensitive);
  auto compiled = std::make_shared<const Compiled>(widen_space_classes(pattern), o);
  // Only a pattern that compiled becomes a Regex, so the matching methods need not check again.
  if (!compiled->re.ok()) return std::unexpected(compiled->re.error());
  return Regex(std::move(compiled));
}

bool Regex::full_match(std::string_view text) const { return RE2::FullMatch(text, compiled_->re); }

bool Regex::contains_match(std::string_view text) const { return RE2::PartialMatch(text, compiled_->re); }

int Regex::group_count() const { return compiled_->re.NumberOfCapturingGroups(); }

std::optional<Regex::Match> Regex::find(std::string_view text, std::size_t from) const {
  // An offset equal to the size is allowed, as an empty match can still lie at the end.
  if (from > text.size()) return std::nullopt;
  const int n = compiled_->re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(n));
  // The whole text is passed with a start offset, not a cut-off tail, so that "^" and "\b" still
  // see what precedes `from`.
  if (!compiled_->re.Match(text, from, text.size(), RE2::UNANCHORED, pieces.data(), n)) return std::nullopt;
  Match m;
  m.begin = static_cast<std::size_t>(pieces[0].data() - text.data());
  m.end = m.begin + pieces[0].size();
  m.groups.reserve(pieces.size());
  for (const auto& piece : pieces) {
    // A null pointer marks a group that took no part; one that matched nothing has a position and
    // yields an empty view. The views are valid only as long as the searched text.
    if (piece.data() == nullptr)
      m.groups.emplace_back(std::nullopt);
    else
      m.groups.emplace_back(std::string_view(piece.data(), piece.size()));
  }
  return m;
}

std::string Regex::replace_all(std::string_view text,
                               const std::function<std::string(const Match&)>& replacement) const {
  std::string out;
  out.reserve(text.size());
  // `copied` is the end of the input already written out, `from` the start of the next search.
  // They differ after an empty match: the character stepped over is written later, with the next
  // gap or the tail.
  std::size_t copied = 0;
  std::size_t from = 0;
  std::optional<std::size_t> last_end;
  while (from <= text.size()) {
    auto m = find(text, from);
    if (!m) break;
    if (m->begin == m->end && last_end == m->end) {
      // No empty match right where the previous match ended: step over one character.
      if (m->end >= text.size()) break;
      // Stepping by a whole code point keeps a replacement from landing inside a multi-byte
      // character.
      std::size_t next = m->end;
      next_code_point(text, next);
      from = next;
      continue;
    }
    out.append(text.substr(copied, m->begin - copied));
    out.append(replacement(*m));
    copied = m->end;
    last_end = m->end;
    if (m->end > m->begin) {
      from = m->end;
    } else {
      if (m->end >= text.size()) break;
      std::size_t next = m->end;
      next_code_point(text, next);
      from = next;
    }
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace velmoran::core::text
