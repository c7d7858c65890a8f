#pragma once
// Regular expressions with linear-time matching. Patterns use the usual syntax on UTF-8 text;
// "\s" and "\S" follow the Unicode White_Space property (not only ASCII blanks).
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::core::text {

struct RegexOptions {
  bool case_insensitive = false;  // Unicode simple case folding; "(?i)" in the pattern works too
};

class Regex {
 public:
  struct Match {
    std::size_t begin = 0;  // byte offsets of the whole match in the searched text
    std::size_t end = 0;
    // Group 0 is the whole match; a group that took no part in the match is empty.
    std::vector<std::optional<std::string_view>> groups;
  };

  // Compiles the pattern; a pattern that does not compile answers the compiler's message.
  [[nodiscard]] static std::expected<Regex, std::string> compile(std::string_view pattern, RegexOptions options = {});

  bool full_match(std::string_view text) const;
  bool contains_match(std::string_view text) const;
  // The leftmost match that begins at or after byte offset `from`.
  std::optional<Match> find(std::string_view text, std::size_t from = 0) const;
  // Every non-overlapping match from left to right is replaced by what `replacement` answers.
  std::string replace_all(std::string_view text, const std::function<std::string(const Match&)>& replacement) const;
  int group_count() const;

 private:
  struct Compiled;
  explicit Regex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace velmoran::core::text
