#pragma once
// Line-framed byte streams: one message per line, ended by a line feed, as the status-menu helper
// and the application speak to each other over pipes. The framer finds the line ends in what it is
// given and looks at every byte once, however many reads a line arrives in; a line longer than its
// limit ends the stream (memory never holds more than the limit of one unfinished line).
// `read_lines` feeds a framer from a file descriptor until the stream ends, fails, is refused or is
// stopped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <stop_token>
#include <string>
#include <string_view>

namespace velmoran::platform {

inline constexpr std::size_t kNoLineLimit = std::numeric_limits<std::size_t>::max();

class LineFramer {
 public:
  // One line without its line feed; false stops the stream there.
  using OnLine = std::function<bool(std::string_view line)>;
  enum class Status {
    More,     // waiting for more bytes
    TooLong,  // a line passed the limit: the stream is over
    Refused,  // the receiver stopped it: the stream is over
  };

  explicit LineFramer(std::size_t line_limit = kNoLineLimit) : limit_(line_limit) {}

  // Adds the bytes that came and hands on every line they complete, in order.
  Status push(std::string_view bytes, const OnLine& on_line);
  // The stream ended: a last line without its line feed is handed on too.
  Status finish(const OnLine& on_line);

  // The bytes looked at for a line feed so far (each byte once).
  std::uint64_t scanned() const { return scanned_; }
  // The bytes of the unfinished line held now.
  std::size_t held() const { return buffer_.size(); }

 private:
  const std::size_t limit_;
  std::string buffer_;
  std::uint64_t scanned_ = 0;
  Status status_ = Status::More;
};

enum class LineEnd {
  Eof,        // the stream ended (its last line handed on)
  ReadError,  // a read failed
  TooLong,    // a line passed the framer's limit
  Refused,    // the receiver stopped it
  Stopped,    // `stop` was requested (what was still unfinished is not handed on)
};

// Reads `fd` in reads of up to `chunk` bytes (an interrupted read is retried) and frames what comes
// with `framer`. With a stop token that can be stopped, a stop request wakes the wait at once; the
// descriptor is not closed here.
LineEnd read_lines(int fd, LineFramer& framer, const LineFramer::OnLine& on_line, std::stop_token stop = {},
                   std::size_t chunk = 8192);

}  // namespace velmoran::platform
