#pragma once
// The configuration as it moves through the render: its text until a step needs it read, then
// its one parsed tree. The text is written again only when a step changed the tree and someone
// needs the text (a script's request, the end of the render).
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/yaml/value.h"
#include "core/yaml/yaml.h"

namespace velmoran::core::render {

class Working {
 public:
  explicit Working(std::string text) : text_(std::move(text)) {}
  // The text with its reading, which the caller has made already (yaml::read of this very text).
  Working(std::string text, yaml::Value tree) : text_(std::move(text)), tree_(std::move(tree)) {
    if (text_.find("<<") != std::string::npos) text_current_ = false;  // as doc() after a read
  }

  // The tree, read from the text the first time; the reader's error when the text is not YAML.
  std::expected<yaml::Value*, yaml::Error> doc() {
    if (tree_) return &*tree_;
    if (read_error_) return std::unexpected(*read_error_);
    auto read = yaml::read(text_);
    if (!read) {
      read_error_ = std::move(read.error());
      return std::unexpected(*read_error_);
    }
    tree_ = std::move(*read);
    // The reader expanded any merge keys: the text is written from the tree, so no "<<" reaches
    // the engine, which would merge what no step has looked at.
    if (text_.find("<<") != std::string::npos) text_current_ = false;
    return &*tree_;
  }

  // A step changed the tree: the text is out of date.
  void changed() { text_current_ = false; }
  bool text_current() const { return text_current_; }

  // The text of the configuration as it stands; written from the tree when it changed.
  std::expected<const std::string*, yaml::Error> text() {
    if (!text_current_) {
      auto written = yaml::write(*tree_);
      if (!written) return std::unexpected(std::move(written.error()));
      text_ = std::move(*written);
      text_current_ = true;
    }
    return &text_;
  }

  // A step answered a new text (a script's result): it is read again when needed.
  void replace_text(std::string text) {
    text_ = std::move(text);
    text_current_ = true;
    tree_.reset();
    read_error_.reset();
  }

  // The text as it stands, without the tree (which must be current or absent).
  std::string take_text() { return std::move(text_); }

 private:
  std::string text_;
  bool text_current_ = true;
  std::optional<yaml::Value> tree_;
  std::optional<yaml::Error> read_error_;
};

}  // namespace velmoran::core::render
