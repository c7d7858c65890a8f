#pragma once
// Reading and writing YAML text. The syntax is read by libyaml's event parser, the reference
// parser, into a tree of our own; the common block form of configuration files is read straight
// from the text into the same tree, and at anything else the events reading decides (the two are
// held against each other by a test and the fuzz target). Scalars are typed by the YAML 1.2 core
// schema. JSON text is YAML too and reads the same way. Mappings keep their document order.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/yaml/value.h"

namespace velmoran::core::yaml {

struct Error {
  std::string message;
  int line = 0;  // 1-based position in the text read; 0 when there is none
  int column = 0;
  // "message at line L column C", or the message alone without a position.
  std::string text() const;
};

// Limits against hostile input (subscriptions and pasted text come from outside).
//
// Anchors and aliases are expanded into copies, so a short text could ask for a huge tree. The
// copies made for anchors and aliases are bounded in nodes and in bytes; the byte budget grows
// with the text: the larger of alias_bytes_floor and alias_bytes_per_input_byte times the text's
// length. A byte of a copy is a byte of a string or tag, and every node counts sizeof(Value).
// The tree a read makes is thus at most this budget above what the same text makes without
// aliases, and every conversion of the tree (JSON, sing-box, the render) is linear in the tree.
struct ReadLimits {
  std::size_t max_depth = 128;                // nested sequences and mappings
  std::size_t max_alias_nodes = 1'000'000;    // nodes copied through anchors and aliases
  std::size_t alias_bytes_floor = 16u << 20;  // 16 MiB
  std::size_t alias_bytes_per_input_byte = 8;
};

// The byte budget of anchor and alias copies for a text of `text_size` bytes.
std::size_t alias_byte_budget(const ReadLimits& limits, std::size_t text_size);

// The longest line the writer makes for a key that is a collection: it writes such a key in flow
// form on one line after "? ", and refuses one that would be longer.
inline constexpr std::size_t kMaxFlowLine = 65536;

// Reads one document. An empty text, or one of comments only, is null. Refused: text that is
// not UTF-8 or not YAML (YAML has no raw control characters but tab and line breaks, indents with
// spaces only, and holds an implicit key to one line of at most 1024 characters; NEL, U+2028 and
// U+2029 end a line), more than one document, a duplicate key in a mapping, an alias
// without its anchor, a value that does not fit its core-schema tag (!!int, !!bool, ...), a tag
// with a character outside ASCII, and input past the limits. An error names the parser's place:
// line and column, counted in characters from 1. Anchors and aliases are expanded, and so are merge keys, as the
// engine's reader applies them: a plain "<<" key (or one tagged !!merge) whose value is a mapping or a list of
// mappings; the mapping's own keys win, then the merged mappings in their order, and the merged entries take the merge
// key's place (a merge of anything else is refused). A quoted "<<" is text.
[[nodiscard]] std::expected<Value, Error> read(std::string_view text, const ReadLimits& limits = {});

// Writes a document in block style: two-space indentation, "- " items, keys in the tree's
// order, empty collections as "{}" and "[]". Strings that would read back as another type or
// that hold special characters are double-quoted, so every value reads back as itself. A key
// that is a collection is written in flow form after "? " ("? {[a]: b}"), on one line.
// Fails for strings that are not UTF-8, for malformed tags, and for a collection key whose flow
// form would be longer than kMaxFlowLine.
[[nodiscard]] std::expected<std::string, Error> write(const Value& value);

// What write() answers for the value, without making its text: success, or the same error. For
// callers that only need to know that a document can be written.
[[nodiscard]] std::expected<void, Error> check_writable(const Value& value);

}  // namespace velmoran::core::yaml
