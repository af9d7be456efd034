// A strict JSON (RFC 8259) reader over a byte stream, one byte of look-ahead.
//
// It offers the pieces a record reader needs: whitespace, object members and
// array elements with their separators, decoded strings, unsigned 64-bit
// integers, and skipping a whole value of any kind. It never builds a tree.
//
// Limits: the reader sets no size limit; a decoded string grows the scratch
// buffer to its length, so callers that read from the network bound the
// stream. Skipping costs one byte per open bracket and never recurses.
//
// Errors end the read. Each one carries the reader's position as
// "<message> at line L column C" (line from 1, column = bytes consumed on that
// line). When the source itself fails, that failure is the error instead.
// Not thread-safe; one reader per stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/byte_source.h"
#include "support/result.h"

namespace vornell {

class JsonReader {
 public:
  // Returned by peek() when no byte is left (or the source failed).
  static constexpr int kEnd = -1;

  explicit JsonReader(ByteSource& source) : source_(source) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // The next byte (0 to 255) without consuming it, or kEnd.
  int peek();
  // Consumes the byte that peek() returned.
  void bump();
  // Consumes space, tab, line feed and carriage return; returns peek().
  int peek_after_whitespace();

  // The error at the current position (or the source's failure).
  [[nodiscard]] Error error(std::string_view message) const;
  // A value of the wrong kind stands next: "invalid type: <found>, expected
  // <expected>". Syntax errors take precedence when no value starts here.
  [[nodiscard]] Error invalid_type(std::string_view expected);

  // Objects: after '{' was consumed, call with first = true, then false.
  // True when a member's key (its opening quote) stands next; false when the
  // closing brace was consumed.
  [[nodiscard]] Result<bool> next_member(bool first);
  // After a key: optional whitespace, then ':'.
  [[nodiscard]] Status expect_colon();

  // Arrays: after '[' was consumed, call with first = true, then false.
  // True when an element stands next; false when the closing bracket was consumed.
  [[nodiscard]] Result<bool> next_element(bool first);
  // After the last element a record takes: the closing bracket must follow.
  // Another element is refused as trailing characters.
  [[nodiscard]] Status end_array();

  // Decodes the string that stands next (after optional whitespace): escapes
  // resolved, surrogate pairs joined, the result valid UTF-8. The view points
  // into a scratch buffer that the next decode reuses. A value that is no
  // string is a type error against "a string".
  [[nodiscard]] Result<std::string_view> decode_string();

  // A JSON number written as plain decimal digits up to 2^64-1; everything
  // else (sign, fraction, exponent, any other kind of value) is refused.
  [[nodiscard]] Result<std::uint64_t> read_u64();

  // Skips the literal null that peek() shows.
  [[nodiscard]] Status read_null();

  // Checks and skips one well-formed value of any kind and depth. Strings are
  // checked only for raw control bytes and the form of their escapes.
  [[nodiscard]] Status skip_value();

  // After the value: only whitespace may follow, to the end of the stream.
  [[nodiscard]] Status finish_document();

  std::uint64_t line() const { return line_; }
  std::uint64_t column() const { return column_; }

 private:
  enum class StringMode { decode, skip };

  [[nodiscard]] Status scan_string(StringMode mode);
  [[nodiscard]] Result<std::uint16_t> read_hex4();
  [[nodiscard]] Status skip_number();
  [[nodiscard]] Status skip_literal(std::string_view word);
  [[nodiscard]] Status skip_scalar(int c);
  [[nodiscard]] Error end_or(std::string_view eof_message, std::string_view message) const;
  void fill();

  ByteSource& source_;
  std::array<char, 4096> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool source_done_ = false;
  std::optional<Error> source_error_;
  std::uint64_t line_ = 1;
  std::uint64_t column_ = 0;
  std::string scratch_;
};

}  // namespace vornell
