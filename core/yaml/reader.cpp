#include <yaml.h>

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
#include "core/yaml/read_paths.h"
#include "core/yaml/scalar.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::yaml {

std::string Error::text() const {
  if (line <= 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
using detail::key_hash;
using detail::kIndexedMappingSize;

// A position as the reader reports it: 1-based, 0 when unknown.
struct Mark {
  int line = 0;
  int column = 0;
};

Mark to_mark(const yaml_mark_t& m) { return {static_cast<int>(m.line) + 1, static_cast<int>(m.column) + 1}; }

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

  Value take() { return root_ ? std::move(*root_) : Value(); }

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

// How a tag is written back: "!!name" for the core namespace, local tags as they are, any
// other URI verbatim. A local tag that itself begins with "!!" or "!<" ("!%21int", "!%3Cx") is kept
// verbatim too, or it would pass for the core tag of the same name or for a verbatim tag.
std::string display_tag(std::string_view resolved) {
  if (resolved.starts_with(kCoreTagPrefix)) return "!!" + std::string(resolved.substr(kCoreTagPrefix.size()));
  if (resolved.starts_with("!") && !resolved.starts_with("!!") && !resolved.starts_with("!<"))
    return std::string(resolved);
  return "!<" + std::string(resolved) + ">";
}

// A tag the tree can hold: not empty ("!<>" is no tag), and ASCII only. The parser decodes
// percent-escapes in tags ("!%C3%A9"), but no tag of a configuration needs more than ASCII, and the
// writer writes no other character in a tag.
std::optional<Error> refused_tag(std::string_view tag, Mark mark) {
  if (tag.empty()) return error_at("an empty tag", mark);
  if (std::any_of(tag.begin(), tag.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return error_at("a tag with a character outside ASCII", mark);
  return std::nullopt;
}

std::string_view event_text(const yaml_char_t* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// The parser's own words for why it stopped, at the place it names.
Error parser_error(const yaml_parser_t& parser, std::string_view text) {
  switch (parser.error) {
    case YAML_MEMORY_ERROR: return Error{"out of memory while reading YAML"};
    case YAML_READER_ERROR: {
      // The reader reports a byte offset into the text rather than a line and column.
      std::string message = parser.problem != nullptr ? parser.problem : "invalid YAML";
      if (parser.problem_value >= 0) message += fmt::format(" (U+{:04X})", parser.problem_value);
      return error_at(std::move(message), mark_of_offset(text, parser.problem_offset));
    }
    case YAML_SCANNER_ERROR:
    case YAML_PARSER_ERROR: {
      std::string message = parser.problem != nullptr ? parser.problem : "invalid YAML";
      if (parser.context != nullptr) message += fmt::format(" {}", parser.context);
      return error_at(std::move(message), to_mark(parser.problem_mark));
    }
    default: return Error{"invalid YAML"};
  }
}

// Feeds the parser's events into the tree builder. The parser is libyaml's event parser: it keeps
// no tree of its own, and between events it holds at most the tokens of one possible implicit key,
// which YAML bounds at 1024 characters, so its memory does not grow with the text or with what the
// builder refuses.
class EventReader {
 public:
  EventReader(std::string_view text, TreeBuilder& builder) : text_(text), b_(builder) {}

  std::optional<Error> run() {
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) return Error{"cannot start the YAML reader"};
    struct ParserCloser {
      yaml_parser_t* p;
      ~ParserCloser() { yaml_parser_delete(p); }
    } closer{&parser};
    // The text is valid UTF-8 by now, so the parser's own detection of the encoding finds UTF-8
    // and takes a leading byte-order mark out of the positions, as it should. The parser asserts
    // that it is given a text, and an empty view may hold none.
    static constexpr unsigned char kNoText[] = "";
    const unsigned char* input = text_.empty() ? kNoText : reinterpret_cast<const unsigned char*>(text_.data());
    yaml_parser_set_input_string(&parser, input, text_.size());

    for (;;) {
      yaml_event_t ev;
      if (yaml_parser_parse(&parser, &ev) == 0) return parser_error(parser, text_);
      struct EventCloser {
        yaml_event_t* e;
        ~EventCloser() { yaml_event_delete(e); }
      } event_closer{&ev};
      if (ev.type == YAML_STREAM_END_EVENT) return std::nullopt;
      if (std::optional<Error> failure = handle(ev)) return failure;
    }
  }

 private:
  std::optional<Error> handle(const yaml_event_t& ev) {
    const Mark mark = to_mark(ev.start_mark);
    switch (ev.type) {
      case YAML_DOCUMENT_START_EVENT:
        if (++documents_ > 1) return error_at("more than one document in the text; only one is read", mark);
        return std::nullopt;
      case YAML_SCALAR_EVENT: return on_scalar(ev, mark);
      case YAML_SEQUENCE_START_EVENT:
        return on_start(Value::sequence(), ev.data.sequence_start.anchor, ev.data.sequence_start.tag, mark);
      case YAML_MAPPING_START_EVENT:
        return on_start(Value::mapping(), ev.data.mapping_start.anchor, ev.data.mapping_start.tag, mark);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: return b_.end(mark);
      case YAML_ALIAS_EVENT: return b_.alias(event_text(ev.data.alias.anchor), mark);
      default: return std::nullopt;
    }
  }

  // A node's mark is where it starts, with its properties: errors about a tagged node point at
  // its anchor or its tag, whichever comes first.
  std::optional<Error> on_scalar(const yaml_event_t& ev, Mark mark) {
    const auto& s = ev.data.scalar;
    const std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
    const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
    const yaml_char_t* tag_ptr = s.tag;
    const std::string_view tag = event_text(tag_ptr);
    // A plain "<<", or any scalar tagged !!merge, is a merge key where a key stands; quoted, it is text.
    const bool merge_key =
        (tag_ptr == nullptr && plain && text == "<<") || (tag_ptr != nullptr && tag == "tag:yaml.org,2002:merge");
    auto untagged = [&] { return plain ? resolve_plain(text) : Value(text); };
    Value v;
    if (tag_ptr == nullptr) {
      v = untagged();
    } else {
      if (auto e = refused_tag(tag, mark)) return e;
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
    return b_.scalar(std::move(v), event_text(s.anchor), mark, merge_key);
  }

  std::optional<Error> on_start(Value node, const yaml_char_t* anchor, const yaml_char_t* tag_ptr, Mark mark) {
    std::string wrap;
    if (tag_ptr != nullptr) {
      const std::string_view t = event_text(tag_ptr);
      if (auto e = refused_tag(t, mark)) return e;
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
    return b_.begin(std::move(node), std::move(wrap), std::string(event_text(anchor)), mark);
  }

  std::string_view text_;
  TreeBuilder& b_;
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
  // A NUL byte cannot be in YAML text; named here, it reads plainer than the parser's refusal of
  // control characters.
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

  // Most configurations are of the common block form, which is read straight from the text; the
  // parser's events read everything else, and name the place of every refusal.
  if (auto tree = detail::read_block_form(text, limits)) return std::move(*tree);
  return detail::read_through_events(text, limits);
}

namespace detail {

[[nodiscard]] std::expected<Value, Error> read_through_events(std::string_view text, const ReadLimits& limits) {
  TreeBuilder builder(limits, text.size());
  if (auto e = EventReader(text, builder).run()) return std::unexpected(std::move(*e));
  return builder.take();
}

}  // namespace detail

}  // namespace velmoran::core::yaml
