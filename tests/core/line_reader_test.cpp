#include "core/line_reader.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vornell::testing {
namespace {

using Lines = std::vector<std::string>;

// The lines a reader gives for bytes that arrive over a real socket. With
// keep_open the writer never closes, and the reader's next read fails with a
// receive time-out instead of seeing the end of the stream.
Lines read_lines(const std::string& bytes, bool keep_open, std::size_t buffer_size, std::size_t max_line) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  timeval timeout{};
  timeout.tv_usec = 100 * 1000;
  EXPECT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (!keep_open) ::close(fds[1]);

  LineReader reader(platform::PipeReader(fds[0]), buffer_size, max_line);
  Lines lines;
  while (auto line = reader.next_line()) lines.push_back(*line);
  // Reading has stopped for good.
  EXPECT_EQ(reader.next_line(), std::nullopt);
  if (keep_open) ::close(fds[1]);
  return lines;
}

TEST(LineReaderTest, SplitsLinesAndStopsAtTheFirstBadOne) {
  struct Case {
    const char* name;
    std::string bytes;
    bool keep_open;
    std::size_t max_line;
    Lines expected;
  };
  const Case cases[] = {
      {"nothing", "", false, 64, {}},
      {"a last line without a feed", "a\nbc", false, 64, {"a", "bc"}},
      {"empty lines", "\n\n", false, 64, {"", ""}},
      {"carriage return only before a feed", "a\r\nb\r\r\nc\r", false, 64, {"a", "b\r", "c\r"}},
      {"invalid UTF-8 ends the reading", "a\n\xff\nb\n", false, 64, {"a"}},
      {"a character cut by the feed", "a\n\xc3\n\xa9\n", false, 64, {"a"}},
      {"a read error at a line boundary", "a\nb\n", true, 64, {"a", "b"}},
      {"a read error inside a line drops it", "a\npart", true, 64, {"a"}},
      {"a long line is cut on a character", "abc\xc3\xa9" "d\ne\n", false, 4, {"abc", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A three-byte buffer makes lines and characters span reads.
    EXPECT_EQ(read_lines(c.bytes, c.keep_open, 3, c.max_line), c.expected);
  }
}

}  // namespace
}  // namespace vornell::testing
