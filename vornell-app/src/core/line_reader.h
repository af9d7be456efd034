// Reading a child's output line by line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace vornell {

class LineReader {
 public:
  // buffer_size: bytes asked of the pipe per read. max_line: bytes kept of
  // one line; the rest of a longer line is read and checked, then dropped.
  LineReader(platform::PipeReader pipe, std::size_t buffer_size, std::size_t max_line);

  // The next line, without one trailing line feed and, only when a line feed
  // was removed, one carriage return before it. A last line without a line
  // feed still counts. None at the end of the stream, after a read error, or
  // for a line that is not valid UTF-8; reading stops for good then. A line
  // cut short by a read error is dropped, not given as a last line.
  std::optional<std::string> next_line();

  // Closes the pipe.
  void close() { pipe_.reset(); }

 private:
  enum class Fill { data, end, failed };
  Fill fill();

  std::optional<platform::PipeReader> pipe_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t max_line_;
  bool done_ = false;
};

}  // namespace vornell
