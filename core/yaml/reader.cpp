#include <libfyaml.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/utf8.h"
#include "core/yaml/scalar.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::yaml {

std::string Error::text() const {
  if (line <= 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
// Mappings with more entries than this check duplicate keys through a hash index.
constexpr std::size_t kIndexedMappingSize = 16;
// The parser keeps every token of a flow collection that might still turn out to be a key
// until the collection closes on its line: see prescan_flow_lines for how long lines are read.

// A position as the reader reports it: 1-based, 0 when unknown.
struct Mark {
  int line = 0;
  int column = 0;
};

Mark to_mark(const fy_mark* m) {
  if (m == nullptr || m->line < 0) return {};
  return {m->line + 1, m->column + 1};
}

Error error_at(std::string message, Mark mark) { return Error{std::move(message), mark.line, mark.column}; }

Mark mark_of_offset(std::string_view text, std::size_t offset) {
  Mark m{1, 1};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++m.line;
      m.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++m.column;
    }
  }
  return m;
}

std::string too_deep(std::size_t max_depth) { return fmt::format("nesting deeper than {} levels", max_depth); }

std::uint64_t mix(std::uint64_t h, std::uint64_t x) {
  h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

// A hash of a key that agrees with operator== on every kind: equal values hash alike (0.0 and
// -0.0, every NaN), so one index serves text, number, boolean, null, tagged and collection keys.
std::uint64_t key_hash(const Value& v) {
  std::uint64_t h = static_cast<std::uint64_t>(v.kind()) + 1;
  switch (v.kind()) {
    case Kind::null: return h;
    case Kind::boolean: return mix(h, *v.as_bool() ? 1 : 0);
    case Kind::integer:
      if (auto i = v.as_int()) return mix(h, static_cast<std::uint64_t>(*i));
      return mix(mix(h, 1), *v.as_uint());
    case Kind::floating: {
      const double d = *v.as_float();
      if (std::isnan(d)) return mix(h, 1);
      if (d == 0) return mix(h, 0);
      return mix(h, std::bit_cast<std::uint64_t>(d));
    }
    case Kind::string: return mix(h, std::hash<std::string_view>{}(*v.as_string()));
    case Kind::sequence:
      for (const Value& item : v.items()) h = mix(h, key_hash(item));
      return mix(h, v.items().size());
    case Kind::mapping:
      for (const auto& e : v.entries()) h = mix(mix(h, key_hash(e.key)), key_hash(e.value));
      return mix(h, v.entries().size());
    case Kind::tagged: return mix(mix(h, std::hash<std::string_view>{}(v.tag())), key_hash(v.inner()));
  }
  return h;
}

// What a node of the tree costs in the alias budget: the node itself and its text.
std::size_t node_bytes(const Value& v) {
  std::size_t n = sizeof(Value);
  if (const std::string* s = v.as_string()) n += s->size();
  return n;
}

// Builds the value tree from node events, with the limits, anchors and duplicate-key checks
// that every input path shares.
class TreeBuilder {
 public:
  TreeBuilder(const ReadLimits& limits, std::size_t text_size)
      : limits_(limits), max_alias_bytes_(alias_byte_budget(limits, text_size)) {}

  std::optional<Error> begin(Value collection, std::string wrap_tag, std::string anchor, Mark mark) {
    if (stack_.size() >= limits_.max_depth) return error_at(too_deep(limits_.max_depth), mark);
    Frame f;
    f.node = std::move(collection);
    take_scratch(f.node);
    f.wrap_tag = std::move(wrap_tag);
    f.anchor = std::move(anchor);
    f.before = size_;
    size_.nodes += 1;
    size_.bytes += sizeof(Value);
    stack_.push_back(std::move(f));
    return std::nullopt;
  }

  std::optional<Error> end(Mark mark) {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.merge) {
      if (auto e = expand_merge(f)) return e;
    }
    settle(f.node);
    Value v = std::move(f.node);
    if (!f.wrap_tag.empty()) {
      size_.bytes += sizeof(Value) + f.wrap_tag.size();
      v = Value::tagged(std::move(f.wrap_tag), std::move(v));
    }
    if (!f.anchor.empty()) {
      if (auto e = remember(f.anchor, v, size_ - f.before, mark)) return e;
    }
    return add(std::move(v), mark);
  }

  // `merge_key`: the scalar is a plain "<<" (or tagged !!merge), which in a key's place is a merge
  // key rather than a text.
  std::optional<Error> scalar(Value v, std::string_view anchor, Mark mark, bool merge_key = false) {
    Size s{1, node_bytes(v)};
    if (v.is_tagged()) s.bytes += node_bytes(v.inner()) + v.tag().size();
    size_ += s;
    if (!anchor.empty()) {
      if (auto e = remember(anchor, v, s, mark)) return e;
    }
    return add(std::move(v), mark, merge_key);
  }

  std::optional<Error> alias(std::string_view name, Mark mark) {
    auto it = anchors_.find(std::string(name));
    if (it == anchors_.end()) return error_at(fmt::format("unknown anchor \"{}\"", name), mark);
    if (auto e = charge(it->second.size, mark)) return e;
    size_ += it->second.size;
    return add(Value(it->second.value), mark);
  }

  // A subtree read on its own by another builder (a flow collection cut out of a long line), put
  // in where its stand-in scalar stands, as if its nodes had been read here.
  std::optional<Error> graft(Value v, const TreeBuilder& source, Mark mark) {
    if (stack_.size() + depth_of(v) > limits_.max_depth) return error_at(too_deep(limits_.max_depth), mark);
    size_ += source.size_;
    return add(std::move(v), mark);
  }

  Value take() { return root_ ? std::move(*root_) : Value(); }
  bool at_root() const { return stack_.empty(); }

 private:
  // Nodes and bytes of a part of the tree.
  struct Size {
    std::size_t nodes = 0;
    std::size_t bytes = 0;
    Size& operator+=(const Size& o) {
      nodes += o.nodes;
      bytes += o.bytes;
      return *this;
    }
    Size operator-(const Size& o) const { return {nodes - o.nodes, bytes - o.bytes}; }
  };

  // Entry positions of a large mapping by the hash of their keys.
  using KeyIndex = std::unordered_multimap<std::uint64_t, std::size_t>;

  struct Frame {
    Value node;
    std::string anchor;
    std::string wrap_tag;  // a tag that is kept around the finished node
    Size before;           // the size of the tree when this node began
    bool has_key = false;
    bool key_is_merge = false;
    Value key;
    Mark key_mark;
    std::unique_ptr<KeyIndex> key_index;
    // The value of the mapping's merge key, expanded when the mapping ends, and where it stood.
    std::optional<Value> merge;
    std::size_t merge_at = 0;
    Mark merge_mark;
  };

  struct Anchor {
    Value value;
    Size size;
  };

  // A collection fills a scratch vector left by an earlier one that has ended, so that its
  // elements are not moved at every growth; when it ends, they move once into a vector of their
  // exact number and the scratch goes back for the next collection. A document of thousands of
  // small mappings thus allocates each of them once.
  void take_scratch(Value& node) {
    if (node.is_mapping() && !entry_scratch_.empty()) {
      node.entries().swap(entry_scratch_.back());
      entry_scratch_.pop_back();
    } else if (node.is_sequence() && !item_scratch_.empty()) {
      node.items().swap(item_scratch_.back());
      item_scratch_.pop_back();
    }
  }

  template <typename T>
  static void settle_into(std::vector<T>& elements, std::vector<std::vector<T>>& scratch) {
    std::vector<T> exact;
    if (!elements.empty()) {
      exact.reserve(elements.size());
      std::move(elements.begin(), elements.end(), std::back_inserter(exact));
      elements.clear();
    }
    if (elements.capacity() > 0) scratch.push_back(std::move(elements));
    elements = std::move(exact);
  }

  void settle(Value& node) {
    if (node.is_mapping())
      settle_into(node.entries(), entry_scratch_);
    else if (node.is_sequence())
      settle_into(node.items(), item_scratch_);
  }

  // Anchored nodes are copied once for later aliases; the copies count against the budget
  // just as the expansions do.
  std::optional<Error> remember(std::string_view name, const Value& v, Size size, Mark mark) {
    if (auto e = charge(size, mark)) return e;
    anchors_.insert_or_assign(std::string(name), Anchor{v, size});
    return std::nullopt;
  }

  std::optional<Error> charge(Size size, Mark mark) {
    alias_ += size;
    if (alias_.nodes > limits_.max_alias_nodes)
      return error_at(fmt::format("aliases expand to more than {} nodes", limits_.max_alias_nodes), mark);
    if (alias_.bytes > max_alias_bytes_)
      return error_at(fmt::format("aliases expand to more than {} bytes", max_alias_bytes_), mark);
    return std::nullopt;
  }

  std::optional<Error> add(Value v, Mark mark, bool merge_key = false) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return std::nullopt;
    }
    Frame& top = stack_.back();
    if (top.node.is_sequence()) {
      top.node.push_back(std::move(v));
      return std::nullopt;
    }
    if (!top.has_key) {
      top.key = std::move(v);
      top.has_key = true;
      top.key_is_merge = merge_key;
      top.key_mark = mark;
      return std::nullopt;
    }
    top.has_key = false;
    if (top.key_is_merge) {
      if (top.merge) return error_at("duplicate key \"<<\"", top.key_mark);
      top.merge = std::move(v);
      top.merge_at = top.node.entries().size();
      top.merge_mark = top.key_mark;
      return std::nullopt;
    }
    if (is_duplicate(top)) {
      const Value& k = top.key.untagged();
      const std::string shown = k.is_string() ? *k.as_string() : scalar_text(k);
      return error_at(fmt::format("duplicate key \"{}\"", shown), top.key_mark);
    }
    top.node.entries().push_back(Value::Entry{std::move(top.key), std::move(v)});
    return std::nullopt;
  }

  // Small mappings compare the new key with every earlier one; large ones keep an index of
  // every key by key_hash, whatever its kind, so a mapping of n keys costs O(n) to check.
  static bool is_duplicate(Frame& top) {
    const auto& entries = top.node.entries();
    if (!top.key_index) {
      if (entries.size() < kIndexedMappingSize) {
        for (const auto& e : entries)
          if (e.key == top.key) return true;
        return false;
      }
      top.key_index = std::make_unique<KeyIndex>();
      top.key_index->reserve(entries.size() * 2);
      for (std::size_t i = 0; i < entries.size(); ++i) top.key_index->emplace(key_hash(entries[i].key), i);
    }
    const std::uint64_t h = key_hash(top.key);
    auto [first, last] = top.key_index->equal_range(h);
    for (auto it = first; it != last; ++it)
      if (entries[it->second].key == top.key) return true;
    top.key_index->emplace(h, entries.size());
    return false;
  }

  // Levels of nested collections in a value: 0 for a scalar.
  static std::size_t depth_of(const Value& v) {
    const Value& u = v.untagged();
    std::size_t deepest = 0;
    if (u.is_sequence()) {
      for (const Value& item : u.items()) deepest = std::max(deepest, depth_of(item));
    } else if (u.is_mapping()) {
      for (const auto& e : u.entries()) deepest = std::max({deepest, depth_of(e.key), depth_of(e.value)});
    } else {
      return 0;
    }
    return deepest + 1;
  }

  // Expands the mapping's merge key as the engine's reader does: the value is a mapping or a list of
  // mappings; the mapping's own keys win over merged ones, and an earlier merged mapping over a later
  // one. The merged entries take the place of the merge key. Their nodes are moved, not copied: they
  // come from aliases, whose copies the alias budget has counted already. One hash index of the keys
  // present makes the expansion linear in the entries involved.
  static std::optional<Error> expand_merge(Frame& f) {
    Value sources = std::move(*f.merge);
    f.merge.reset();
    std::vector<Value*> maps;
    Value& s = sources.untagged();
    if (s.is_mapping()) {
      maps.push_back(&s);
    } else if (s.is_sequence()) {
      for (Value& item : s.items()) {
        if (!item.untagged().is_mapping()) return error_at(std::string(kMergeNeedsMappings), f.merge_mark);
        maps.push_back(&item.untagged());
      }
    } else {
      return error_at(std::string(kMergeNeedsMappings), f.merge_mark);
    }

    std::vector<Value::Entry>& own = f.node.entries();
    std::size_t incoming = 0;
    for (const Value* m : maps) incoming += m->entries().size();
    std::vector<Value::Entry> merged;
    merged.reserve(incoming);  // no reallocation: the index below points into it
    std::unordered_multimap<std::uint64_t, const Value*> present;
    present.reserve(own.size() + incoming);
    for (const auto& e : own) present.emplace(key_hash(e.key), &e.key);
    for (Value* m : maps) {
      for (auto& e : m->entries()) {
        const std::uint64_t h = key_hash(e.key);
        auto [first, last] = present.equal_range(h);
        if (std::any_of(first, last, [&](const auto& p) { return *p.second == e.key; })) continue;
        merged.push_back(std::move(e));
        present.emplace(h, &merged.back().key);
      }
    }
    present.clear();

    std::vector<Value::Entry> out;
    out.reserve(own.size() + merged.size());
    const auto at = own.begin() + static_cast<std::ptrdiff_t>(f.merge_at);
    std::move(own.begin(), at, std::back_inserter(out));
    std::move(merged.begin(), merged.end(), std::back_inserter(out));
    std::move(at, own.end(), std::back_inserter(out));
    own = std::move(out);
    f.key_index.reset();
    return std::nullopt;
  }

  static constexpr std::string_view kMergeNeedsMappings = "map merge requires a mapping or a list of mappings";

  ReadLimits limits_;
  std::size_t max_alias_bytes_;
  std::vector<Frame> stack_;
  std::vector<std::vector<Value::Entry>> entry_scratch_;
  std::vector<std::vector<Value>> item_scratch_;
  std::optional<Value> root_;
  std::unordered_map<std::string, Anchor> anchors_;
  Size size_;   // the whole tree so far
  Size alias_;  // the copies made for anchors and aliases
};

// JSON text (the usual form of sing-box configurations) is read by the JSON parser, which is
// much faster on it and keeps no per-token state; the result is what the YAML reading gives.
class JsonSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit JsonSax(TreeBuilder& b) : b_(b) {}
  bool null() override { return ok(b_.scalar(Value(), {}, {})); }
  bool boolean(bool v) override { return ok(b_.scalar(Value(v), {}, {})); }
  bool number_integer(number_integer_t v) override { return ok(b_.scalar(Value(v), {}, {})); }
  bool number_unsigned(number_unsigned_t v) override { return ok(b_.scalar(Value(v), {}, {})); }
  bool number_float(number_float_t v, const string_t&) override { return ok(b_.scalar(Value(v), {}, {})); }
  // Copied rather than taken: a text then costs one allocation of its size, and the parser's
  // buffer keeps its room for the next one.
  bool string(string_t& v) override { return ok(b_.scalar(Value(std::string_view(v)), {}, {})); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return ok(b_.begin(Value::mapping(), {}, {}, {})); }
  bool key(string_t& v) override { return ok(b_.scalar(Value(std::string_view(v)), {}, {})); }
  bool end_object() override { return ok(b_.end({})); }
  bool start_array(std::size_t) override { return ok(b_.begin(Value::sequence(), {}, {}, {})); }
  bool end_array() override { return ok(b_.end({})); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  static bool ok(const std::optional<Error>& e) { return !e.has_value(); }
  TreeBuilder& b_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The text without the byte-order marks among its leading blanks, when one of them is not the
// text's first character (a mark there alone the parser takes as it should); none otherwise.
std::optional<std::string> without_leading_marks(std::string_view text) {
  std::size_t i = 0;
  bool later_mark = false;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (text.substr(i).starts_with(kByteOrderMark)) {
      later_mark = later_mark || i > 0;
      i += kByteOrderMark.size();
    } else {
      break;
    }
  }
  if (!later_mark) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (std::size_t j = 0; j < i;) {
    if (text.substr(j).starts_with(kByteOrderMark)) {
      j += kByteOrderMark.size();
    } else {
      out.push_back(text[j++]);
    }
  }
  out.append(text.substr(i));
  return out;
}

bool looks_like_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{' || c == '[';
  }
  return false;
}

// A flow collection that opens a line (after the indentation and any "- " or "? ") may be an
// implicit key until it closes, so the parser keeps every token of it until then, at a cost of
// about sixty bytes per byte of the collection. Such a collection on a long line, when it closes
// on its line with nothing but blanks or a comment after it, cannot be a key: it is read on its
// own, as the value of a one-entry mapping (where no key can start), and put into the tree in
// place of a short scalar that stands for it in the text the parser reads.
constexpr std::size_t kCutFlowLine = 4096;

struct FlowCut {
  std::size_t begin = 0;  // the opening bracket
  std::size_t end = 0;    // past the closing one
  int line = 0;           // 1-based
};

// Looks at each line for flow collections before the parser sees the text: more than the
// nesting limit of them open on one line is refused here, where it costs one pass and no
// memory, and so is a long line whose flow collection could be a key. A bracket counts when it
// can open a collection: inside one already open on the line after a blank or separator,
// otherwise only where a node starts (line start, after "- ", "? ", ": ", "," or node
// properties), so brackets inside plain text do not count. Answers the collections that are read
// on their own.
[[nodiscard]] std::expected<std::vector<FlowCut>, Error> prescan_flow_lines(std::string_view text,
                                                                            std::size_t max_depth) {
  enum class State { normal, single_quoted, double_quoted, comment } state = State::normal;
  // Tags of %TAG directives would not reach a collection read on its own.
  const bool cuts_allowed = text.find("%TAG") == std::string_view::npos;
  std::vector<FlowCut> cuts;
  std::size_t line_begin = 0;
  int line = 1;
  std::size_t depth = 0;
  bool line_has_flow = false;
  char last_sig = 0;     // last non-blank character of the line so far
  char token_first = 0;  // first character of the last blank-separated token
  // The line's first collection: where it opened and closed, what stood before it, whether an
  // anchor or alias is inside it and whether anything follows it.
  std::size_t first_open = std::string_view::npos;
  std::size_t first_close = std::string_view::npos;
  bool indicators_only = true;  // nothing but blanks, "- " and "? " before the first collection
  bool after_value_colon = false;
  bool anchors_inside = false;
  bool trailing = false;
  const std::size_t n = text.size();
  auto after_blank_or_separator = [&](std::size_t i) {
    if (i == line_begin) return true;
    const char p = text[i - 1];
    return p == ' ' || p == '\t' || p == '[' || p == '{' || p == ',' || p == ':';
  };
  auto at_node_start = [&] {
    return last_sig == 0 || last_sig == ':' || last_sig == '-' || last_sig == '?' || last_sig == ',' ||
           token_first == '!' || token_first == '&';
  };
  for (std::size_t i = 0; i <= n; ++i) {
    if (i == n || text[i] == '\n') {
      const std::size_t length = i - line_begin;
      if (line_has_flow && length > kCutFlowLine && !after_value_colon) {
        const bool cuttable = cuts_allowed && indicators_only && first_close != std::string_view::npos &&
                              !anchors_inside && !trailing && depth == 0;
        if (cuttable) {
          cuts.push_back(FlowCut{first_open, first_close + 1, line});
        } else if (length > kMaxFlowLine) {
          return std::unexpected(error_at(fmt::format("flow content on a line longer than {} bytes", kMaxFlowLine),
                                          mark_of_offset(text, line_begin)));
        }
      }
      line_begin = i + 1;
      ++line;
      depth = 0;
      line_has_flow = false;
      last_sig = token_first = 0;
      first_open = first_close = std::string_view::npos;
      indicators_only = true;
      after_value_colon = anchors_inside = trailing = false;
      if (state == State::comment) state = State::normal;
      continue;
    }
    const char c = text[i];
    switch (state) {
      case State::comment: break;
      case State::single_quoted:
        if (c == '\'') {
          if (i + 1 < n && text[i + 1] == '\'')
            ++i;
          else
            state = State::normal;
        }
        break;
      case State::double_quoted:
        if (c == '\\')
          ++i;
        else if (c == '"')
          state = State::normal;
        break;
      case State::normal:
        if (c == ' ' || c == '\t') break;
        if (c == '#' && (i == line_begin || text[i - 1] == ' ' || text[i - 1] == '\t')) {
          state = State::comment;
          break;
        }
        if (first_close != std::string_view::npos && depth == 0) trailing = true;
        if (c == '\'' || c == '"') {
          if (after_blank_or_separator(i) && (depth > 0 || at_node_start()))
            state = c == '\'' ? State::single_quoted : State::double_quoted;
        } else if ((c == '[' || c == '{') && (depth > 0 ? after_blank_or_separator(i) : at_node_start())) {
          if (!line_has_flow) {
            first_open = i;
            after_value_colon = last_sig == ':';
          }
          line_has_flow = true;
          if (++depth > max_depth) return std::unexpected(error_at(too_deep(max_depth), mark_of_offset(text, i)));
        } else if ((c == ']' || c == '}') && depth > 0) {
          if (--depth == 0 && first_close == std::string_view::npos) first_close = i;
        } else if ((c == '&' || c == '*') && depth > 0 && after_blank_or_separator(i)) {
          anchors_inside = true;
        }
        if (!line_has_flow) {
          const bool indicator = (c == '-' || c == '?') && (i + 1 == n || text[i + 1] == ' ' || text[i + 1] == '\t');
          if (!indicator) indicators_only = false;
        }
        if (i == line_begin || text[i - 1] == ' ' || text[i - 1] == '\t') token_first = c;
        last_sig = c;
        break;
    }
  }
  return cuts;
}

struct ParserCloser {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
struct DiagCloser {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};

std::string_view token_text(fy_token* t) {
  if (t == nullptr) return {};
  std::size_t len = 0;
  const char* s = fy_token_get_text(t, &len);
  return s == nullptr ? std::string_view() : std::string_view(s, len);
}

// The content of a single-quoted scalar from its source text (between the quotes): "''" is one
// quote; a line break and the blanks around it fold into one space, and every further line break
// (an empty line) into a line feed. The parser's own text of such a scalar is wrong when escaped
// quotes follow each other ('a''''b' comes out as "a'''") and leaks its buffer at five of them,
// so these scalars are decoded here.
std::string single_quoted_content(std::string_view raw) {
  auto unescape = [](std::string& out, std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      out.push_back(line[i]);
      if (line[i] == '\'' && i + 1 < line.size() && line[i + 1] == '\'') ++i;
    }
  };
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t brk = raw.find_first_of("\r\n", start);
    if (brk == std::string_view::npos) {
      lines.push_back(raw.substr(start));
      break;
    }
    lines.push_back(raw.substr(start, brk - start));
    start = brk + (raw[brk] == '\r' && brk + 1 < raw.size() && raw[brk + 1] == '\n' ? 2 : 1);
  }
  constexpr std::string_view kBlanks = " \t";
  std::string out;
  std::size_t empty_lines = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i > 0) line.remove_prefix(std::min(line.size(), line.find_first_not_of(kBlanks)));
    if (i + 1 < lines.size()) {
      const std::size_t last = line.find_last_not_of(kBlanks);
      line = last == std::string_view::npos ? std::string_view() : line.substr(0, last + 1);
    }
    if (i > 0) {
      if (line.empty() && i + 1 < lines.size()) {
        ++empty_lines;
        continue;
      }
      if (empty_lines > 0)
        out.append(empty_lines, '\n');
      else
        out.push_back(' ');
      empty_lines = 0;
    }
    unescape(out, line);
  }
  return out;
}

// How a tag is written back: "!!name" for the core namespace, local tags as they are, any
// other URI verbatim. A local tag that itself begins with "!!" ("!%21int") is kept verbatim too,
// or it would pass for the core tag of the same name.
std::string display_tag(std::string_view resolved) {
  if (resolved.starts_with(kCoreTagPrefix)) return "!!" + std::string(resolved.substr(kCoreTagPrefix.size()));
  if (resolved.starts_with("!") && !resolved.starts_with("!!")) return std::string(resolved);
  return "!<" + std::string(resolved) + ">";
}

class EventReader {
 public:
  EventReader(std::string_view text, TreeBuilder& builder) : text_(text), b_(builder) {}
  // The text with its cut-out collections replaced by stand-ins; `original` is the text they came
  // from, `limits` those of the whole reading.
  EventReader(std::string_view text, TreeBuilder& builder, const std::vector<FlowCut>& cuts, std::string_view original,
              const ReadLimits& limits)
      : text_(text), b_(builder), cuts_(&cuts), original_(original), limits_(&limits) {}

  std::optional<Error> run() {
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
    dcfg.user = nullptr;
    dcfg.colorize = false;
    dcfg.level = FYET_ERROR;
    std::unique_ptr<fy_diag, DiagCloser> diag(fy_diag_create(&dcfg));
    if (!diag) return Error{"cannot start the YAML reader"};
    fy_diag_set_collect_errors(diag.get(), true);

    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
    cfg.diag = diag.get();
    std::unique_ptr<fy_parser, ParserCloser> parser(fy_parser_create(&cfg));
    if (!parser || fy_parser_set_string(parser.get(), text_.data(), text_.size()) != 0)
      return Error{"cannot start the YAML reader"};

    while (fy_event* ev = fy_parser_parse(parser.get())) {
      std::optional<Error> failure = handle(ev);
      fy_parser_event_free(parser.get(), ev);
      if (failure) return failure;
    }
    if (fy_parser_get_stream_error(parser.get())) {
      void* iter = nullptr;
      if (fy_diag_error* de = fy_diag_errors_iterate(diag.get(), &iter))
        return error_at(de->msg != nullptr ? de->msg : "invalid YAML",
                        de->line > 0 ? Mark{de->line, de->column} : Mark{});
      return Error{"invalid YAML"};
    }
    return std::nullopt;
  }

 private:
  std::optional<Error> handle(fy_event* ev) {
    switch (ev->type) {
      case FYET_DOCUMENT_START:
        if (++documents_ > 1)
          return error_at("more than one document in the text; only one is read", to_mark(fy_event_start_mark(ev)));
        return std::nullopt;
      case FYET_SCALAR: return on_scalar(ev);
      case FYET_SEQUENCE_START:
        return on_start(ev, Value::sequence(), ev->sequence_start.anchor, ev->sequence_start.tag);
      case FYET_MAPPING_START: return on_start(ev, Value::mapping(), ev->mapping_start.anchor, ev->mapping_start.tag);
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END: return b_.end(to_mark(fy_event_start_mark(ev)));
      case FYET_ALIAS: {
        // The event starts at the name; point at the "*" just before it.
        Mark m = to_mark(fy_event_start_mark(ev));
        if (m.column > 1) --m.column;
        return b_.alias(token_text(ev->alias.anchor), m);
      }
      default: return std::nullopt;
    }
  }

  // The content of a single-quoted scalar token, read from the text between its quotes.
  bool single_quoted(fy_token* token, std::string& out) const {
    const fy_mark* start = fy_token_start_mark(token);
    const fy_mark* end = fy_token_end_mark(token);
    if (start == nullptr || end == nullptr || start->input_pos == 0 || end->input_pos < start->input_pos ||
        end->input_pos >= text_.size() || text_[start->input_pos - 1] != '\'' || text_[end->input_pos] != '\'')
      return false;
    out = single_quoted_content(text_.substr(start->input_pos, end->input_pos - start->input_pos));
    return true;
  }

  // Errors about a tagged node point at its tag.
  static Mark node_mark(fy_event* ev, fy_token* tag) {
    if (tag != nullptr) {
      if (Mark m = to_mark(fy_token_start_mark(tag)); m.line > 0) return m;
    }
    return to_mark(fy_event_start_mark(ev));
  }

  // The collection cut out of this line, read on its own as the value of a one-entry mapping, in
  // place of its stand-in. Positions of its errors are those in the original text.
  std::optional<Error> graft_cut(Mark mark) {
    const FlowCut& cut = (*cuts_)[next_cut_++];
    constexpr std::string_view kPrefix = "k: ";
    const std::string sub = std::string(kPrefix) + std::string(original_.substr(cut.begin, cut.end - cut.begin));
    TreeBuilder sub_builder(*limits_, sub.size());
    if (auto e = EventReader(sub, sub_builder).run()) {
      if (e->line == 1) {
        const std::size_t brk = original_.rfind('\n', cut.begin == 0 ? 0 : cut.begin - 1);
        const std::size_t line_start = brk == std::string_view::npos || cut.begin == 0 ? 0 : brk + 1;
        const int cut_column = mark_of_offset(original_.substr(line_start), cut.begin - line_start).column;
        e->line = cut.line;
        e->column = cut_column + e->column - 1 - static_cast<int>(kPrefix.size());
      }
      return e;
    }
    Value doc = sub_builder.take();
    Value* value = doc.find("k");
    if (value == nullptr) return error_at("invalid YAML", mark);
    return b_.graft(std::move(*value), sub_builder, mark);
  }

  std::optional<Error> on_scalar(fy_event* ev) {
    if (cuts_ != nullptr && next_cut_ < cuts_->size() &&
        to_mark(fy_event_start_mark(ev)).line == (*cuts_)[next_cut_].line)
      return graft_cut(to_mark(fy_event_start_mark(ev)));
    const fy_scalar_style style = fy_token_scalar_style(ev->scalar.value);
    // The parser builds the text of a block scalar that is the whole document and whose "|" or
    // ">" is indented from lengths that disagree: lines go missing and the rest of its buffer is
    // left unwritten (heap bytes in the result). No configuration is such a document.
    if ((style == FYSS_LITERAL || style == FYSS_FOLDED) && b_.at_root()) {
      const fy_mark* start = fy_token_start_mark(ev->scalar.value);
      const std::size_t pos = start == nullptr ? 0 : std::min<std::size_t>(start->input_pos, text_.size());
      const std::size_t header = pos == 0 ? std::string_view::npos : text_.find_last_of("|>", pos - 1);
      if (header != std::string_view::npos) {
        const std::size_t brk = text_.rfind('\n', header);
        const std::size_t line = brk == std::string_view::npos ? 0 : brk + 1;
        if (header > line && text_.substr(line, header - line).find_first_not_of(" \t") == std::string_view::npos)
          return error_at("a block scalar that is the whole document must start its line",
                          mark_of_offset(text_, header));
      }
    }
    std::string decoded;
    std::string_view text;
    if (style == FYSS_SINGLE_QUOTED && single_quoted(ev->scalar.value, decoded))
      text = decoded;
    else
      text = token_text(ev->scalar.value);
    const bool plain = style == FYSS_PLAIN;
    const Mark mark = node_mark(ev, ev->scalar.tag);
    // A plain "<<", or any scalar tagged !!merge, is a merge key where a key stands; quoted, it is text.
    const std::string_view scalar_tag = token_text(ev->scalar.tag);
    const bool merge_key = (ev->scalar.tag == nullptr && plain && text == "<<") ||
                           (ev->scalar.tag != nullptr && scalar_tag == "tag:yaml.org,2002:merge");
    auto untagged = [&] { return plain ? resolve_plain(text) : Value(text); };
    Value v;
    if (ev->scalar.tag == nullptr) {
      v = untagged();
    } else {
      const std::string_view tag = token_text(ev->scalar.tag);
      if (tag.empty()) return error_at("an empty tag", mark);  // "!<>", which YAML does not allow
      if (tag == "!") {
        v = Value(text);
      } else if (tag.starts_with(kCoreTagPrefix)) {
        const std::string_view name = tag.substr(kCoreTagPrefix.size());
        std::optional<Value> typed;
        if (name == "str")
          typed = Value(text);
        else if (name == "null")
          typed = resolve_null(text);
        else if (name == "bool")
          typed = resolve_bool(text);
        else if (name == "int")
          typed = resolve_int(text);
        else if (name == "float")
          typed = resolve_float(text);
        else if (name == "seq" || name == "map")
          return error_at(fmt::format("the tag !!{} cannot mark a scalar", name), mark);
        else
          typed = Value::tagged(display_tag(tag), untagged());
        if (!typed) return error_at(fmt::format("\"{}\" is not a valid !!{} value", text, name), mark);
        v = std::move(*typed);
      } else {
        v = Value::tagged(display_tag(tag), untagged());
      }
    }
    return b_.scalar(std::move(v), token_text(ev->scalar.anchor), mark, merge_key);
  }

  std::optional<Error> on_start(fy_event* ev, Value node, fy_token* anchor, fy_token* tag) {
    const Mark mark = node_mark(ev, tag);
    std::string wrap;
    if (tag != nullptr) {
      const std::string_view t = token_text(tag);
      if (t.empty()) return error_at("an empty tag", mark);
      const char* what = node.is_sequence() ? "sequence" : "mapping";
      if (t.starts_with(kCoreTagPrefix)) {
        const std::string_view name = t.substr(kCoreTagPrefix.size());
        const bool fits = (name == "seq" && node.is_sequence()) || (name == "map" && node.is_mapping());
        const bool core = name == "seq" || name == "map" || name == "str" || name == "null" || name == "bool" ||
                          name == "int" || name == "float";
        if (core && !fits) return error_at(fmt::format("the tag !!{} cannot mark a {}", name, what), mark);
        if (!core) wrap = display_tag(t);
      } else if (t != "!") {
        wrap = display_tag(t);
      }
    }
    return b_.begin(std::move(node), std::move(wrap), std::string(token_text(anchor)), mark);
  }

  std::string_view text_;
  TreeBuilder& b_;
  const std::vector<FlowCut>* cuts_ = nullptr;
  std::string_view original_;
  const ReadLimits* limits_ = nullptr;
  std::size_t next_cut_ = 0;
  int documents_ = 0;
};

}  // namespace

std::size_t alias_byte_budget(const ReadLimits& limits, std::size_t text_size) {
  const std::size_t per_input = limits.alias_bytes_per_input_byte;
  const std::size_t proportional =
      per_input != 0 && text_size > SIZE_MAX / per_input ? SIZE_MAX : text_size * per_input;
  return std::max(limits.alias_bytes_floor, proportional);
}

[[nodiscard]] std::expected<Value, Error> read(std::string_view text, const ReadLimits& limits) {
  if (const std::size_t bad = text::find_invalid_utf8(text); bad != std::string_view::npos)
    return std::unexpected(error_at("invalid UTF-8 in the text", mark_of_offset(text, bad)));
  // The parser would take a NUL byte for the end of the text and drop the rest silently.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected(error_at("NUL character in the text", mark_of_offset(text, nul)));

  // A byte-order mark may begin the text and any document prefix: marks among the leading blank
  // lines are read as marks, not as content, so that every reader of the same bytes sees the
  // same document.
  std::string unmarked;
  if (auto without = without_leading_marks(text)) {
    unmarked = std::move(*without);
    text = unmarked;
  }

  if (looks_like_json(text)) {
    TreeBuilder builder(limits, text.size());
    JsonSax sax(builder);
    if (nlohmann::json::sax_parse(text, &sax)) return builder.take();
    // Not plain JSON (or refused by a limit): the YAML reading below decides, and names the
    // place of any error.
  }

  auto cuts = prescan_flow_lines(text, limits.max_depth);
  if (!cuts) return std::unexpected(std::move(cuts.error()));
  TreeBuilder builder(limits, text.size());
  if (cuts->empty()) {
    if (auto e = EventReader(text, builder).run()) return std::unexpected(std::move(*e));
    return builder.take();
  }
  // Each cut-out collection leaves a plain scalar on its line, which the reader replaces.
  std::string stand_ins;
  stand_ins.reserve(text.size());
  std::size_t at = 0;
  for (const FlowCut& cut : *cuts) {
    stand_ins.append(text.substr(at, cut.begin - at));
    stand_ins.push_back('0');
    at = cut.end;
  }
  stand_ins.append(text.substr(at));
  if (auto e = EventReader(stand_ins, builder, *cuts, text, limits).run()) return std::unexpected(std::move(*e));
  return builder.take();
}

}  // namespace velmoran::core::yaml
