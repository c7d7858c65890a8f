#pragma once
// An error of the JSON reader or writer: its message and, when it has one, the 1-based line and
// the column (bytes read on that line) where it was found.
#include <cstddef>
#include <string>

namespace velmoran::core {

struct JsonError {
  std::string message;
  std::size_t line = 0;  // 0: the error has no position
  std::size_t column = 0;

  // "<message> at line <line> column <column>", or the message alone without a position.
  std::string to_string() const;
};

}  // namespace velmoran::core
