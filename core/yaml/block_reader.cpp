// The block form reader: the common shape of configuration files (block mappings and sequences,
// scalars and flow collections on one line, comments) read straight from the text into the tree.
// It never refuses a text: at anything outside that shape, or anything the events reading would
// refuse, it gives up and the events reading decides, with its own errors and their places. So it
// must build exactly the tree the events reading builds, and take nothing that reading refuses;
// where the two could differ, it gives up.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text/utf8.h"
#include "core/yaml/byte_words.h"
#include "core/yaml/plain_text.h"
#include "core/yaml/read_paths.h"
#include "core/yaml/scalar.h"

namespace velmoran::core::yaml::detail {

namespace {

// Deeper than this the events reading takes over (it has no recursion of its own).
constexpr std::size_t kBlockFormMaxDepth = 256;
// An implicit key may not run past 1024 characters; a longer one is left to the events reading.
constexpr std::ptrdiff_t kBlockFormLongKey = 1000;

// The bytes at which a scan of a scalar or comment stops to look closer: line breaks, control
// characters (tab included), and the lead bytes of the characters that YAML takes for line breaks
// or refuses (U+0080 to U+009F, U+2028, U+2029, U+FEFF, U+FFFE, U+FFFF).
enum StopSet : std::uint8_t {
  kStopComment = 1,
  kStopSingle = 2,
  kStopDouble = 4,
  kStopPlainBlock = 8,
  kStopPlainFlow = 16,
};

constexpr std::array<std::uint8_t, 256> make_stops() {
  std::array<std::uint8_t, 256> t{};
  constexpr std::uint8_t all = kStopComment | kStopSingle | kStopDouble | kStopPlainBlock | kStopPlainFlow;
  for (int c = 0; c < 0x20; ++c) t[c] = all;
  t[0x7F] = all;
  t[0xC2] = all;
  t[0xE2] = all;
  t[0xEF] = all;
  t['\''] |= kStopSingle;
  t['"'] |= kStopDouble;
  t['\\'] |= kStopDouble;
  t[' '] |= kStopPlainBlock | kStopPlainFlow;
  t[':'] |= kStopPlainBlock | kStopPlainFlow;
  for (char c : {',', '[', ']', '{', '}'}) t[static_cast<unsigned char>(c)] |= kStopPlainFlow;
  // Plain text in block context may hold these; the scan notes them for the writer.
  t['['] |= kStopPlainBlock;
  t['{'] |= kStopPlainBlock;
  return t;
}

constexpr std::array<std::uint8_t, 256> kStops = make_stops();

inline bool stops(char c, StopSet set) { return (kStops[static_cast<unsigned char>(c)] & set) != 0; }

// The character at `p` (a lead byte of kStops) is one the reading leaves to the events reader:
// a C1 control or NEL, LS, PS, a byte-order mark, U+FFFE or U+FFFF. Otherwise its length. The text
// is valid UTF-8, so the continuation bytes are there.
int ordinary_length(const char* p) {
  const auto b0 = static_cast<unsigned char>(p[0]);
  if (b0 != 0xC2 && b0 != 0xE2 && b0 != 0xEF) return 0;
  const auto b1 = static_cast<unsigned char>(p[1]);
  if (b0 == 0xC2) return b1 <= 0x9F ? 0 : 2;
  const auto b2 = static_cast<unsigned char>(p[2]);
  if (b0 == 0xE2) return b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9) ? 0 : 3;
  return (b1 == 0xBB && b2 == 0xBF) || (b1 == 0xBF && b2 >= 0xBE) ? 0 : 3;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using KeyIndex = std::unordered_multimap<std::uint64_t, std::size_t>;

// A plain scalar as scanned: its text, whether a ": " (or ":" at the end of the line) ended it,
// and whether it holds an opening bracket.
struct Plain {
  std::string_view text;
  bool colon = false;
  bool bracket = false;
};

class BlockFormReader {
 public:
  BlockFormReader(std::string_view text, const ReadLimits& limits)
      : p_(text.data()),
        end_(text.data() + text.size()),
        max_depth_(std::min(limits.max_depth, kBlockFormMaxDepth)),
        item_hint_(max_depth_ + 2),
        entry_hint_(max_depth_ + 2) {}

  std::optional<Value> run() {
    // A byte-order mark at the start is the parser's, not the document's.
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
    if (!next_content()) return std::nullopt;
    Value root;
    if (indent_ < 0) return root;  // blank lines and comments only
    if (!block_node(root, indent_, 0)) return std::nullopt;
    if (indent_ >= 0) return std::nullopt;  // something after the document's node
    return root;
  }

 private:
  bool at_break(const char* q) const { return q == end_ || *q == '\n' || (*q == '\r' && q + 1 < end_ && q[1] == '\n'); }
  // A blank or the end of the line after an indicator ("-", ":"). A tab is left to the events
  // reader.
  bool blank_or_break(const char* q) const { return at_break(q) || *q == ' '; }

  // Past the line break at p_ (or at the end of the text). A lone carriage return is a break the
  // reading leaves alone.
  bool take_break() {
    if (p_ == end_) return true;
    if (*p_ == '\n') {
      ++p_;
      return true;
    }
    if (*p_ == '\r' && p_ + 1 < end_ && p_[1] == '\n') {
      p_ += 2;
      return true;
    }
    return false;
  }

  // Past the blanks at q; an indentation eight at a time.
  const char* skip_blanks(const char* q) const {
    while (end_ - q >= 8 && load_word(q) == kEachByte * ' ') q += 8;
    while (q < end_ && *q == ' ') ++q;
    return q;
  }

  // From '#' to the end of its line, every character checked as the parser checks it.
  bool skip_comment() {
    for (;;) {
      while (p_ < end_ && !stops(*p_, kStopComment)) ++p_;
      if (p_ == end_ || *p_ == '\n' || *p_ == '\r') return true;
      const int n = ordinary_length(p_);
      if (n == 0) return false;
      p_ += n;
    }
  }

  // From the start of a line: past blank and comment lines to the first character of the next
  // line with content, whose indentation it records (-1 at the end of the text).
  bool next_content() {
    for (;;) {
      line_ = p_;
      p_ = skip_blanks(p_);
      if (p_ == end_) {
        indent_ = -1;
        return true;
      }
      const char c = *p_;
      if (c == '\n' || c == '\r') {
        if (!take_break()) return false;
        continue;
      }
      if (c == '#') {
        if (!skip_comment() || !take_break()) return false;
        continue;
      }
      indent_ = static_cast<int>(p_ - line_);
      // Directives and document markers belong to the events reader.
      if (indent_ == 0 && (c == '%' || ((c == '-' || c == '.') && end_ - p_ >= 3 && p_[1] == c && p_[2] == c)))
        return false;
      return true;
    }
  }

  // After a value on its line: blanks, a comment after a blank, the line break.
  bool finish_line() {
    const char* q = p_;
    while (q < end_ && *q == ' ') ++q;
    if (q < end_ && *q == '#') {
      if (q == p_) return false;
      p_ = q;
      if (!skip_comment()) return false;
    } else {
      p_ = q;
    }
    return take_break();
  }

  bool next_line() { return finish_line() && next_content(); }

  int column() const { return static_cast<int>(p_ - line_); }

  bool entry_indicator() const { return *p_ == '-' && blank_or_break(p_ + 1); }

  // A plain scalar may begin here (the same test in block and flow context, stricter than YAML's
  // own where the two contexts differ).
  bool plain_start(const char* q) const {
    const auto c = static_cast<unsigned char>(*q);
    if (c >= 0x80) return c != 0xC2 && c != 0xE2 && c != 0xEF ? true : ordinary_length(q) != 0;
    if (c <= ' ' || c == 0x7F || is_indicator(*q)) return false;
    switch (c) {
      // "-1", "-foo"; a "-" before anything that could end or break it is left alone.
      case '-': return q + 1 < end_ && std::string_view(" \t\r\n,[]{}#:?").find(q[1]) == std::string_view::npos;
      default: return true;
    }
  }

  // A plain scalar on one line, from p_ (a plain start). Block context: it ends at the line's end,
  // at " #" and at ": " or a colon that ends the line. Flow context: also at ",[]{}", and it must
  // end on its line.
  // Past the bytes that a plain scalar in block context holds without a second look, eight at a
  // time where a word holds none of its stops (blanks, controls, ":", DEL, anything above ASCII).
  const char* skip_plain_block(const char* p) const {
    for (;;) {
      while (end_ - p >= 8) {
        const std::uint64_t w = load_word(p);
        // With bit 0x20 set, "{" stands for "[" too.
        if (has_byte_below_or_high(w, 0x21) | has_byte(w, ':') | has_byte(w, 0x7F) |
            has_byte(w | (kEachByte * 0x20), '{'))
          break;
        p += 8;
      }
      const char* limit = end_ - p > 8 ? p + 8 : end_;
      while (p < limit && !stops(*p, kStopPlainBlock)) ++p;
      if (p < limit || p == end_) return p;
    }
  }

  bool scan_plain(Plain& out, bool flow) {
    const StopSet set = flow ? kStopPlainFlow : kStopPlainBlock;
    const char* start = p_;
    const char* last = p_;
    out.colon = false;
    out.bracket = false;
    for (;;) {
      const char* run = p_;
      if (flow) {
        while (p_ < end_ && !stops(*p_, set)) ++p_;
      } else {
        p_ = skip_plain_block(p_);
      }
      if (p_ != run) last = p_;
      if (p_ == end_) {
        if (flow) return false;
        break;
      }
      const char c = *p_;
      if (c == ' ') {
        const char* q = p_;
        while (q < end_ && *q == ' ') ++q;
        if (q < end_ && *q == '#') {
          if (flow) return false;
          break;  // a comment; p_ stays on the blank before it
        }
        if (flow && at_break(q)) return false;
        p_ = q;
        continue;
      }
      if (c == ':') {
        const char* q = p_ + 1;
        if (flow) {
          if (q < end_ && *q == ' ') {
            out.colon = true;
            break;
          }
          if (at_break(q) || std::string_view(",[]{}?\t").find(*q) != std::string_view::npos) return false;
        } else if (blank_or_break(q)) {
          out.colon = true;
          break;
        }
        ++p_;
        last = p_;
        continue;
      }
      if (c == '\n' || c == '\r') {
        if (flow) return false;
        break;
      }
      if (flow && (c == ',' || c == '[' || c == ']' || c == '{' || c == '}')) break;
      if (c == '[' || c == '{') {
        out.bracket = true;
        ++p_;
        last = p_;
        continue;
      }
      const int n = ordinary_length(p_);
      if (n == 0) return false;  // control characters, tabs, and the characters above
      p_ += n;
      last = p_;
    }
    out.text = std::string_view(start, static_cast<std::size_t>(last - start));
    return true;
  }

  // The scalar of a plain text, made in `out`; a string that the writer writes as it stands is
  // marked so.
  static void plain_scalar(const Plain& plain, Value& out) {
    if (auto typed = resolve_plain_typed(plain.text)) {
      out = std::move(*typed);
      return;
    }
    BlockFormValues::set_text(out, plain.text);
    if (!plain.bracket && starts_plain(plain.text) && ends_plain(plain.text)) BlockFormValues::set(out);
  }

  // A quoted scalar on one line, from its opening quote to past its closing one.
  bool quoted(Value& out) {
    const char quote = *p_++;
    const StopSet set = quote == '"' ? kStopDouble : kStopSingle;
    const char* start = p_;
    std::string text;
    bool unescaped = false;  // `text` holds the scalar so far, up to `start`
    for (;;) {
      while (p_ < end_ && !stops(*p_, set)) ++p_;
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == quote) {
        if (quote == '\'' && p_ + 1 < end_ && p_[1] == '\'') {
          text.append(start, p_ + 1);
          unescaped = true;
          p_ += 2;
          start = p_;
          continue;
        }
        if (unescaped) {
          text.append(start, p_);
          BlockFormValues::set_text(out, std::move(text));
        } else {
          BlockFormValues::set_text(out, std::string_view(start, static_cast<std::size_t>(p_ - start)));
        }
        ++p_;
        return true;
      }
      if (c == '\\') {
        text.append(start, p_);
        unescaped = true;
        ++p_;
        if (!escape(text)) return false;
        start = p_;
        continue;
      }
      const int n = ordinary_length(p_);
      if (n == 0) return false;  // a line break, a control character, a tab, the characters above
      p_ += n;
    }
  }

  // The escape after a backslash in a double-quoted scalar, appended to `text`.
  bool escape(std::string& text) {
    if (p_ == end_) return false;
    const char e = *p_++;
    int digits = 0;
    switch (e) {
      case '0': text.push_back('\0'); return true;
      case 'a': text.push_back('\a'); return true;
      case 'b': text.push_back('\b'); return true;
      case 't': text.push_back('\t'); return true;
      case 'n': text.push_back('\n'); return true;
      case 'v': text.push_back('\v'); return true;
      case 'f': text.push_back('\f'); return true;
      case 'r': text.push_back('\r'); return true;
      case 'e': text.push_back('\x1B'); return true;
      case ' ': text.push_back(' '); return true;
      case '"': text.push_back('"'); return true;
      case '/': text.push_back('/'); return true;
      case '\\': text.push_back('\\'); return true;
      case 'N': text::append_utf8(text, 0x85); return true;
      case '_': text::append_utf8(text, 0xA0); return true;
      case 'L': text::append_utf8(text, 0x2028); return true;
      case 'P': text::append_utf8(text, 0x2029); return true;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return false;
    }
    if (end_ - p_ < digits) return false;
    char32_t cp = 0;
    for (int i = 0; i < digits; ++i) {
      const int d = hex_digit(*p_++);
      if (d < 0) return false;
      cp = (cp << 4) | static_cast<char32_t>(d);
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    text::append_utf8(text, cp);
    return true;
  }

  // What a mapping knows of its keys so far, to find a duplicate: while it is small, one bit for
  // each text key (most keys are texts, and most pairs of them differ in that bit); then an
  // index of every key by its hash.
  struct KeyCheck {
    std::uint64_t text_bits = 0;
    std::unique_ptr<KeyIndex> index;
  };

  static std::uint64_t text_key_bit(const std::string& s) {
    const std::size_t ends =
        s.empty() ? 0 : static_cast<unsigned char>(s.front()) * 3u + static_cast<unsigned char>(s.back());
    return std::uint64_t{1} << ((s.size() * 7 + ends) & 63);
  }

  // Whether the key of the last entry is the key of an earlier one.
  static bool is_duplicate(const std::vector<Value::Entry>& entries, KeyCheck& check) {
    const std::size_t before = entries.size() - 1;
    const Value& key = entries.back().key;
    if (!check.index) {
      if (before < kIndexedMappingSize) {
        if (const std::string* text = key.as_string()) {
          // A text equals only a text (the form holds no tags), and an equal one has the same bit.
          const std::uint64_t bit = text_key_bit(*text);
          const bool seen = (check.text_bits & bit) != 0;
          check.text_bits |= bit;
          if (!seen) return false;
        }
        for (std::size_t i = 0; i < before; ++i)
          if (entries[i].key == key) return true;
        return false;
      }
      check.index = std::make_unique<KeyIndex>();
      check.index->reserve(before * 2);
      for (std::size_t i = 0; i < before; ++i) check.index->emplace(key_hash(entries[i].key), i);
    }
    const std::uint64_t h = key_hash(key);
    auto [first, last] = check.index->equal_range(h);
    for (auto it = first; it != last; ++it)
      if (entries[it->second].key == key) return true;
    check.index->emplace(h, before);
    return false;
  }

  // A collection is read straight into its own vector, given at once the size of the last one
  // of its kind at its depth (the nodes of a profile mostly have as many keys as their
  // neighbours), and cut to its exact size when it ends.
  template <typename T>
  static void fit(std::vector<T>& elements, std::size_t& hint) {
    if (elements.capacity() != elements.size()) elements.shrink_to_fit();
    hint = elements.size();
  }

  // The node whose first line starts at p_, at indentation n: a sequence or a mapping.
  bool block_node(Value& out, int n, std::size_t depth) {
    if (entry_indicator()) return sequence(out, n, depth);
    return mapping(out, n, depth, nullptr);
  }

  // A block sequence whose entries are at indentation n; p_ at the first "-".
  bool sequence(Value& out, int n, std::size_t depth) {
    if (++depth > max_depth_) return false;
    out = Value::sequence();
    std::vector<Value>& items = out.items();
    items.reserve(item_hint_[depth]);
    // Each element is read in its place, which stays where it is until the next one is added.
    for (;;) {
      ++p_;  // the "-"
      if (!sequence_entry(items.emplace_back(), n, depth)) return false;
      if (indent_ == n && entry_indicator()) continue;
      if (indent_ > n) return false;
      break;
    }
    fit(items, item_hint_[depth]);
    return true;
  }

  // What follows a "-" of a sequence at indentation n.
  bool sequence_entry(Value& out, int n, std::size_t depth) {
    const char* q = p_;
    while (q < end_ && *q == ' ') ++q;
    if (at_break(q) || *q == '#') {
      if (!next_line()) return false;
      if (indent_ > n) return block_node(out, indent_, depth);
      out = Value();
      return true;
    }
    p_ = q;
    if (entry_indicator()) return sequence(out, column(), depth);
    return inline_node(out, depth, true);
  }

  // A node that starts on the current line after an indicator: a scalar, a flow collection, or
  // (after "-", with `compact`) a mapping whose first key is here.
  bool inline_node(Value& out, std::size_t depth, bool compact) {
    const int col = column();
    const char* start = p_;
    const char c = *p_;
    Value scalar;
    if (c == '[' || c == '{') {
      if (!flow_node(out, depth)) return false;
      const char* q = p_;
      while (q < end_ && *q == ' ') ++q;
      if (q < end_ && *q == ':') return false;  // a collection as a key
      return next_line();
    }
    if (c == '"' || c == '\'') {
      if (!quoted(scalar)) return false;
      const char* q = p_;
      while (q < end_ && *q == ' ') ++q;
      if (q == end_ || *q != ':') {
        out = std::move(scalar);
        return next_line();
      }
      if (!compact || !blank_or_break(q + 1)) return false;
      p_ = q;
    } else {
      if (!plain_start(p_)) return false;
      Plain plain;
      if (!scan_plain(plain, false)) return false;
      if (!plain.colon) {
        plain_scalar(plain, out);
        return next_line();
      }
      if (!compact || plain.text == "<<") return false;
      plain_scalar(plain, scalar);
    }
    if (p_ - start >= kBlockFormLongKey) return false;
    ++p_;  // the ":"
    return mapping(out, col, depth, &scalar);
  }

  // A key at p_ in block context, through its ":".
  bool block_key(Value& key) {
    const char* start = p_;
    if (*p_ == '"' || *p_ == '\'') {
      if (!quoted(key)) return false;
      while (p_ < end_ && *p_ == ' ') ++p_;
      if (p_ == end_ || *p_ != ':' || !blank_or_break(p_ + 1)) return false;
    } else {
      if (!plain_start(p_)) return false;
      Plain plain;
      if (!scan_plain(plain, false) || !plain.colon || plain.text == "<<") return false;
      plain_scalar(plain, key);
    }
    if (p_ - start >= kBlockFormLongKey) return false;
    ++p_;
    return true;
  }

  // A block mapping whose keys are at indentation n; p_ at its first key, or just past the ":" of
  // `first_key` when a sequence entry began it.
  bool mapping(Value& out, int n, std::size_t depth, Value* first_key) {
    if (++depth > max_depth_) return false;
    out = Value::mapping();
    std::vector<Value::Entry>& entries = out.entries();
    entries.reserve(entry_hint_[depth]);
    KeyCheck keys;
    Value::Entry* entry = &entries.emplace_back();
    if (first_key != nullptr) {
      entry->key = std::move(*first_key);
    } else if (!block_key(entry->key)) {
      return false;
    }
    for (;;) {
      if (is_duplicate(entries, keys)) return false;
      if (!mapping_value(entry->value, n, depth)) return false;
      if (indent_ != n) {
        if (indent_ > n) return false;
        break;
      }
      entry = &entries.emplace_back();
      if (!block_key(entry->key)) return false;
    }
    fit(entries, entry_hint_[depth]);
    return true;
  }

  // What follows the ":" of a key of a mapping at indentation n.
  bool mapping_value(Value& out, int n, std::size_t depth) {
    const char* q = p_;
    while (q < end_ && *q == ' ') ++q;
    if (at_break(q) || *q == '#') {
      if (!next_line()) return false;
      if (indent_ > n) return block_node(out, indent_, depth);
      // A sequence may stand at its key's own indentation.
      if (indent_ == n && entry_indicator()) return sequence(out, n, depth);
      out = Value();
      return true;
    }
    p_ = q;
    if (entry_indicator()) return false;
    return inline_node(out, depth, false);
  }

  // Blanks inside a flow collection, which must go on on the same line.
  bool flow_space() {
    while (p_ < end_ && *p_ == ' ') ++p_;
    return !at_break(p_) && *p_ != '#' && *p_ != '\t' && *p_ != '\r';
  }

  bool flow_node(Value& out, std::size_t depth) {
    const char c = *p_;
    if (c == '[') return flow_sequence(out, depth);
    if (c == '{') return flow_mapping(out, depth);
    if (c == '"' || c == '\'') return quoted(out);
    if (!plain_start(p_)) return false;
    Plain plain;
    if (!scan_plain(plain, true) || plain.colon) return false;
    plain_scalar(plain, out);
    return true;
  }

  bool flow_sequence(Value& out, std::size_t depth) {
    if (++depth > max_depth_) return false;
    ++p_;  // "["
    out = Value::sequence();
    std::vector<Value>& items = out.items();
    items.reserve(item_hint_[depth]);
    if (!flow_space()) return false;
    if (*p_ != ']') {
      for (;;) {
        if (!flow_node(items.emplace_back(), depth)) return false;
        if (!flow_space()) return false;
        if (*p_ == ']') break;
        if (*p_ != ',') return false;
        ++p_;
        if (!flow_space() || *p_ == ']') return false;
      }
    }
    ++p_;  // "]"
    fit(items, item_hint_[depth]);
    return true;
  }

  bool flow_mapping(Value& out, std::size_t depth) {
    if (++depth > max_depth_) return false;
    ++p_;  // "{"
    out = Value::mapping();
    std::vector<Value::Entry>& entries = out.entries();
    entries.reserve(entry_hint_[depth]);
    KeyCheck keys;
    if (!flow_space()) return false;
    if (*p_ != '}') {
      for (;;) {
        const char* start = p_;
        Value::Entry& entry = entries.emplace_back();
        Value& key = entry.key;
        if (*p_ == '"' || *p_ == '\'') {
          if (!quoted(key) || !flow_space()) return false;
          if (*p_ != ':' || p_ + 1 == end_ || p_[1] != ' ') return false;
        } else {
          if (!plain_start(p_)) return false;
          Plain plain;
          if (!scan_plain(plain, true) || !plain.colon || plain.text == "<<") return false;
          plain_scalar(plain, key);
        }
        if (p_ - start >= kBlockFormLongKey) return false;
        p_ += 2;  // ": "
        if (!flow_space() || *p_ == ',' || *p_ == '}') return false;
        if (is_duplicate(entries, keys)) return false;
        if (!flow_node(entry.value, depth)) return false;
        if (!flow_space()) return false;
        if (*p_ == '}') break;
        if (*p_ != ',') return false;
        ++p_;
        if (!flow_space() || *p_ == '}') return false;
      }
    }
    ++p_;  // "}"
    fit(entries, entry_hint_[depth]);
    return true;
  }

  const char* p_;
  const char* const end_;
  const char* line_ = nullptr;  // the start of the current line
  int indent_ = -1;             // the indentation of the line with content at p_; -1 at the end
  const std::size_t max_depth_;
  // Per depth, the size of the last sequence and of the last mapping read there.
  std::vector<std::size_t> item_hint_;
  std::vector<std::size_t> entry_hint_;
};

}  // namespace

[[nodiscard]] std::optional<Value> read_block_form(std::string_view text, const ReadLimits& limits) {
  return BlockFormReader(text, limits).run();
}

}  // namespace velmoran::core::yaml::detail
