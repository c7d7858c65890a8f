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
  explicit Working(std::string text) : owned_(std::move(text)) {}
  // The text with its reading, which the caller has made already (yaml::read of this very text).
  Working(std::string text, yaml::Value tree) : owned_(std::move(text)), tree_(std::move(tree)) { after_read(); }

  // The same over a text that stays the caller's (a profile of the store being rendered), which
  // must outlive the working copy: it is copied only when someone takes the text as it stands.
  static Working borrowing(const std::string& text) {
    Working w{std::string()};
    w.borrowed_ = &text;
    return w;
  }
  static Working borrowing(const std::string& text, yaml::Value tree) {
    Working w{std::string()};
    w.borrowed_ = &text;
    w.tree_ = std::move(tree);
    w.after_read();
    return w;
  }

  // The tree, read from the text the first time; the reader's error when the text is not YAML.
  [[nodiscard]] std::expected<yaml::Value*, yaml::Error> doc() {
    if (tree_) return &*tree_;
    if (read_error_) return std::unexpected(*read_error_);
    auto read = yaml::read(current());
    if (!read) {
      read_error_ = std::move(read.error());
      return std::unexpected(*read_error_);
    }
    tree_ = std::move(*read);
    after_read();
    return &*tree_;
  }

  // A step changed the tree: the text is out of date.
  void changed() { text_current_ = false; }
  bool text_current() const { return text_current_; }

  // The text of the configuration as it stands; written from the tree when it changed.
  [[nodiscard]] std::expected<const std::string*, yaml::Error> text() {
    if (!text_current_) {
      auto written = yaml::write(*tree_);
      if (!written) return std::unexpected(std::move(written.error()));
      own(std::move(*written));
      text_current_ = true;
    }
    return &current();
  }

  // A step answered a new text (a script's result): it is read again when needed.
  void replace_text(std::string text) {
    own(std::move(text));
    text_current_ = true;
    tree_.reset();
    read_error_.reset();
  }

  // The text as it stands, without the tree (which must be current or absent).
  std::string take_text() { return borrowed_ ? *borrowed_ : std::move(owned_); }

 private:
  const std::string& current() const { return borrowed_ ? *borrowed_ : owned_; }
  void own(std::string text) {
    owned_ = std::move(text);
    borrowed_ = nullptr;
  }
  // The reader expanded any merge keys: the text is written from the tree, so no "<<" reaches the
  // engine, which would merge what no step has looked at.
  void after_read() {
    if (current().find("<<") != std::string::npos) text_current_ = false;
  }

  std::string owned_;
  const std::string* borrowed_ = nullptr;  // the caller's text, while it is the current one
  bool text_current_ = true;
  std::optional<yaml::Value> tree_;
  std::optional<yaml::Error> read_error_;
};

}  // namespace velmoran::core::render
