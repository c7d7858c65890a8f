#pragma once
// Reading and writing YAML text (YAML 1.2, core schema). JSON text is YAML too and reads the
// same way. Mappings keep their document order.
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
struct ReadLimits {
  std::size_t max_depth = 128;               // nested sequences and mappings
  std::size_t max_alias_nodes = 1'000'000;   // nodes copied through anchors and aliases
};

// Reads one document. An empty text, or one of comments only, is null. Refused: text that is
// not UTF-8 or not YAML, more than one document, a duplicate key in a mapping, an alias
// without its anchor, a value that does not fit its core-schema tag (!!int, !!bool, ...), and
// input past the limits. Anchors and aliases are expanded; "<<" stays an ordinary key.
std::expected<Value, Error> read(std::string_view text, const ReadLimits& limits = {});

// Writes a document in block style: two-space indentation, "- " items, keys in the tree's
// order, empty collections as "{}" and "[]". Strings that would read back as another type or
// that hold special characters are double-quoted, so every value reads back as itself.
// Fails for strings that are not UTF-8 and for malformed tags.
std::expected<std::string, Error> write(const Value& value);

}  // namespace velmoran::core::yaml
