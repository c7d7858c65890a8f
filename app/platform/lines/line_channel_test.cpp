// test-label: shell
#include "app/platform/lines/line_channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using velmoran::platform::LineEnd;
using velmoran::platform::LineFramer;
using velmoran::platform::read_lines;

namespace {

struct Lines {
  std::vector<std::string> got;
  LineFramer::OnLine take() {
    return [this](std::string_view line) {
      got.emplace_back(line);
      return true;
    };
  }
};

}  // namespace

// Lines come whole whatever the reads cut them into: split anywhere, several in one read, empty
// ones, a carriage return kept for the decoder, and a last one without its line feed at the end.
TEST(LineFramer, FramesLinesAcrossReads) {
  const struct {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
  } cases[] = {
      {"one read, several lines", {"a\nbb\n\nc"}, {"a", "bb", "", "c"}},
      {"a line in pieces", {"ab", "c", "d\ne", "\n"}, {"abcd", "e"}},
      {"a line feed alone", {"x", "\n", "\n"}, {"x", ""}},
      {"CR LF keeps the CR", {"a\r\n"}, {"a\r"}},
      {"nothing after the last line feed", {"a\n"}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineFramer framer;
    Lines lines;
    for (const auto& r : c.reads) ASSERT_EQ(framer.push(r, lines.take()), LineFramer::Status::More);
    ASSERT_EQ(framer.finish(lines.take()), LineFramer::Status::More);
    EXPECT_EQ(lines.got, c.lines);
  }
}

// A megabyte line in 8 KiB reads: every byte is looked at once, not once per read.
TEST(LineFramer, ALineInManyReadsIsScannedOnce) {
  LineFramer framer;
  Lines lines;
  const std::string chunk(8192, 'x');
  const int reads = 128;
  for (int i = 0; i < reads; ++i) ASSERT_EQ(framer.push(chunk, lines.take()), LineFramer::Status::More);
  EXPECT_TRUE(lines.got.empty());
  ASSERT_EQ(framer.push("y\nz", lines.take()), LineFramer::Status::More);
  ASSERT_EQ(lines.got.size(), 1u);
  EXPECT_EQ(lines.got[0].size(), chunk.size() * reads + 1);
  EXPECT_EQ(framer.scanned(), chunk.size() * reads + 3);
  EXPECT_EQ(framer.held(), 1u);  // "z"
}

// A line past the limit ends the stream, whether it is still coming or came whole, and nothing of
// it is handed on or kept; a line of exactly the limit passes, as do the lines before.
TEST(LineFramer, ALinePastTheLimitEndsTheStream) {
  {
    LineFramer framer(8);
    Lines lines;
    EXPECT_EQ(framer.push("12345678\nabc", lines.take()), LineFramer::Status::More);
    EXPECT_EQ(framer.push("defgh", lines.take()), LineFramer::Status::More);
    EXPECT_EQ(framer.push("i", lines.take()), LineFramer::Status::TooLong);
    EXPECT_EQ(framer.held(), 0u);
    EXPECT_EQ(framer.push("\nok\n", lines.take()), LineFramer::Status::TooLong);
    EXPECT_EQ(framer.finish(lines.take()), LineFramer::Status::TooLong);
    EXPECT_EQ(lines.got, std::vector<std::string>{"12345678"});
  }
  {
    LineFramer framer(4);
    Lines lines;
    EXPECT_EQ(framer.push("12345\n", lines.take()), LineFramer::Status::TooLong);
    EXPECT_TRUE(lines.got.empty());
  }
}

// The receiver ends the stream by refusing a line; nothing after it is handed on.
TEST(LineFramer, ARefusedLineEndsTheStream) {
  LineFramer framer;
  std::vector<std::string> got;
  auto take = [&](std::string_view line) {
    got.emplace_back(line);
    return line != "stop";
  };
  EXPECT_EQ(framer.push("a\nstop\nb\n", take), LineFramer::Status::Refused);
  EXPECT_EQ(framer.finish(take), LineFramer::Status::Refused);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "stop"}));
}

// Over a pipe: the stream's end hands on the last line without its line feed; a refusal and a line
// past the limit end the reading; a stop request wakes a reader that waits on a silent pipe.
TEST(ReadLines, EndsAtTheStreamsEndARefusalALongLineOrAStop) {
  auto pipe_with = [](const std::string& bytes, bool close_after) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (close_after) {
      ::close(fds[1]);
      fds[1] = -1;
    }
    return std::pair{fds[0], fds[1]};
  };
  {
    auto [in, out] = pipe_with("one\ntwo", true);
    LineFramer framer;
    Lines lines;
    EXPECT_EQ(read_lines(in, framer, lines.take(), {}, 3), LineEnd::Eof);
    EXPECT_EQ(lines.got, (std::vector<std::string>{"one", "two"}));
    ::close(in);
  }
  {
    auto [in, out] = pipe_with("one\nbad\ntwo\n", true);
    LineFramer framer;
    std::vector<std::string> got;
    EXPECT_EQ(read_lines(in, framer,
                         [&](std::string_view l) {
                           got.emplace_back(l);
                           return l != "bad";
                         }),
              LineEnd::Refused);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "bad"}));
    ::close(in);
  }
  {
    auto [in, out] = pipe_with(std::string(100, 'a'), false);  // still open: no end in sight
    LineFramer framer(64);
    Lines lines;
    std::stop_source stop;
    EXPECT_EQ(read_lines(in, framer, lines.take(), stop.get_token()), LineEnd::TooLong);
    EXPECT_TRUE(lines.got.empty());
    ::close(in);
    ::close(out);
  }
  {
    auto [in, out] = pipe_with("half a li", false);
    LineFramer framer;
    Lines lines;
    std::stop_source stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(50ms);
      stop.request_stop();
    });
    EXPECT_EQ(read_lines(in, framer, lines.take(), stop.get_token()), LineEnd::Stopped);
    stopper.join();
    EXPECT_TRUE(lines.got.empty()) << "an unfinished line was handed on at a stop";
    ::close(in);
    ::close(out);
  }
}
