/*
 * Splits a pipe's bytes into lines through one buffer that fill refills only once begin_ reaches
 * end_, so bytes after one line's feed wait for the next call. Each line is checked as UTF-8
 * across refills and capped at max_line_.
 */
#include "core/line_reader.h"

#include <cstring>

#include "core/utf8_stream_check.h"

namespace vornell {

LineReader::LineReader(platform::PipeReader pipe, std::size_t buffer_size, std::size_t max_line)
    : pipe_(std::move(pipe)), buffer_(buffer_size), max_line_(max_line) {}

LineReader::Fill LineReader::fill() {
  // After close() the pipe is gone, so bytes still buffered are given as lines and then the end is
  // reported.
  if (!pipe_) return Fill::end;
  auto n = pipe_->read(buffer_);
  if (!n) return Fill::failed;
  if (*n == 0) return Fill::end;
  begin_ = 0;
  end_ = *n;
  return Fill::data;
}

std::optional<std::string> LineReader::next_line() {
  if (done_) return std::nullopt;
  std::string line;
  Utf8StreamCheck check;
  bool any = false;
  bool ended_by_feed = false;
  bool truncated = false;
  for (;;) {
    if (begin_ == end_) {
      const Fill filled = fill();
      if (filled == Fill::failed) {
        done_ = true;
        return std::nullopt;
      }
      if (filled == Fill::end) break;
    }
    // Set as soon as any byte or feed arrives, so a bare line feed gives an empty line, not the
    // end.
    any = true;
    const char* start = buffer_.data() + begin_;
    const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    const std::size_t take = feed ? static_cast<std::size_t>(feed - start) : end_ - begin_;
    const std::string_view piece(start, take);
    check.feed(piece);
    // With max_line 4 and pieces "abc" then "de", only "d" is appended: the line is "abcd" and
    // truncated is set.
    if (line.size() + piece.size() > max_line_) truncated = true;
    if (line.size() < max_line_) line.append(piece.substr(0, max_line_ - line.size()));
    begin_ += take;
    if (feed) {
      ++begin_;
      ended_by_feed = true;
      break;
    }
  }
  if (!any || !check.valid()) {
    done_ = true;
    return std::nullopt;
  }
  if (truncated) {
    // The cap can split a multi-byte character, so the line is cut back to whole characters. A
    // truncated line keeps any carriage return.
    line.resize(utf8_complete_prefix(line));
  } else if (ended_by_feed && !line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

}  // namespace vornell
