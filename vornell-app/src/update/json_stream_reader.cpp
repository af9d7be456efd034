/*
 * Implements the pull reader: a caller walks a document with next_member, next_element,
 * expect_colon, decode_string, read_u64 and skip_value. Every one of them reads through peek and
 * bump, over a 4096-byte buffer that fill reloads from the source only once it is used up. bump
 * keeps the line and column that error appends to each message. error returns the source's own
 * failure instead, whenever the source failed. end_or chooses an EOF message only when nothing is
 * left. skip_value walks nested containers with a string of open brackets in place of recursion.
 */
#include "update/json_stream_reader.h"

#include <algorithm>
#include <limits>

#include "support/unicode_text.h"

namespace vornell {
namespace {

// Used when input runs out inside a value, an object, a list or a string.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";

// Takes int so that kEnd (-1) is simply no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Yields -1 for anything that is not a hexadecimal digit, kEnd included.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes by range into 1 to 4 bytes; for example U+00E9 is below 0x800, giving 0xC0|0x03 = 0xC3
// then 0x80|0x29 = 0xA9. scan_string passes no surrogates here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Reached only when every buffered byte is consumed. pos_ and len_ are reset first, so an end or a
// failure leaves them equal, which peek reads as kEnd. Both a failed read and a zero-byte read
// mark the source done, and later calls do nothing.
void JsonReader::fill() {
  if (source_done_) return;
  pos_ = 0;
  len_ = 0;
  auto n = source_.read(buffer_);
  if (!n) {
    source_error_ = std::move(n).error();
    source_done_ = true;
    return;
  }
  if (*n == 0) {
    source_done_ = true;
    return;
  }
  // The min keeps len_ within the buffer even if the source reports more than it was given.
  len_ = std::min(*n, buffer_.size());
}

// Bytes come back as 0 to 255, so none can be mistaken for kEnd.
int JsonReader::peek() {
  if (pos_ == len_) {
    fill();
    if (pos_ == len_) return kEnd;
  }
  return static_cast<unsigned char>(buffer_[pos_]);
}

// Requires a prior peek that returned a byte, so that pos_ < len_. The column counts bytes, so a
// two-byte UTF-8 character advances it by two.
void JsonReader::bump() {
  if (buffer_[pos_++] == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
}

int JsonReader::peek_after_whitespace() {
  for (;;) {
    const int c = peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    bump();
  }
}

Error JsonReader::error(std::string_view message) const {
  // A failed source looks like an early end to the parser; the failure is the
  // real cause, not the syntax error that the missing bytes produced.
  if (source_error_) return *source_error_;
  return Error(std::string(message) + " at line " + std::to_string(line_) + " column " +
               std::to_string(column_));
}

// For example, input {"a" ends where the colon belongs, so expect_colon reports "EOF while parsing
// an object" rather than "expected `:`".
Error JsonReader::end_or(std::string_view eof_message, std::string_view message) const {
  return error(source_done_ && pos_ == len_ ? eof_message : message);
}

// For example, read_u64 facing -5 finds "number", skips it, then reports "invalid type: number,
// expected u64". A byte that starts no value leaves found empty, but skip_scalar then reports its
// syntax error first.
Error JsonReader::invalid_type(std::string_view expected) {
  const int c = peek_after_whitespace();
  std::string found;
  switch (c) {
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    case '"': found = "string"; break;
    case 'n': found = "null"; break;
    case 't': found = "boolean `true`"; break;
    case 'f': found = "boolean `false`"; break;
    default:
      if (c == '-' || is_digit(c)) found = "number";
      break;
  }
  // A malformed scalar is a syntax error first; containers are not walked.
  if (c != '[' && c != '{') {
    if (auto s = skip_scalar(c); !s) return std::move(s).error();
  }
  return error("invalid type: " + found + ", expected " + std::string(expected));
}

// The key is not consumed: true leaves its opening quote next for the caller. On the first call a
// closing brace ends an empty object and no comma is allowed. For {"a":1,} the second call finds
// the closing brace after the comma and reports a trailing comma.
Result<bool> JsonReader::next_member(bool first) {
  int c = peek_after_whitespace();
  if (c == '}') {
    bump();
    return false;
  }
  if (!first) {
    if (c == kEnd) return error(kEofObject);
    if (c != ',') return error("expected `,` or `}`");
    bump();
    c = peek_after_whitespace();
    if (c == '}') return error("trailing comma");
  }
  if (c == '"') return true;
  if (c == kEnd) return error(kEofObject);
  return error("key must be a string");
}

Status JsonReader::expect_colon() {
  const int c = peek_after_whitespace();
  if (c == ':') {
    bump();
    return {};
  }
  return end_or(kEofObject, "expected `:`");
}

// Only the end of input is checked here; any other bad byte is left for the element's own reader
// to reject.
Result<bool> JsonReader::next_element(bool first) {
  int c = peek_after_whitespace();
  if (c == ']') {
    bump();
    return false;
  }
  if (!first) {
    if (c == kEnd) return error(kEofList);
    if (c != ',') return error("expected `,` or `]`");
    bump();
    c = peek_after_whitespace();
    if (c == ']') return error("trailing comma");
  }
  if (c == kEnd) return error(kEofList);
  return true;
}

// For example, after reading two elements of [1,2,3] it consumes the comma, finds 3 and reports
// trailing characters.
Status JsonReader::end_array() {
  int c = peek_after_whitespace();
  if (c == ']') {
    bump();
    return {};
  }
  if (c == kEnd) return error(kEofList);
  if (c != ',') return error("expected `,` or `]`");
  bump();
  c = peek_after_whitespace();
  if (c == ']') return error("trailing comma");
  return error("trailing characters");
}

// Digits are taken most significant first: 00e9 builds 0x0, 0x0, 0x0 and then 0xE9.
Result<std::uint16_t> JsonReader::read_hex4() {
  std::uint16_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = peek();
    if (c == kEnd) return error(kEofString);
    const int digit = hex_value(c);
    if (digit < 0) return error("invalid \\u escape: expected four hexadecimal digits");
    bump();
    value = static_cast<std::uint16_t>(value << 4 | digit);
  }
  return value;
}

// Expects peek() to show the opening quote. Raw bytes from 0x80 upward are copied unchecked and
// validated as a whole at the end. In skip mode scratch_ is left untouched, so a view from an
// earlier decode stays valid.
Status JsonReader::scan_string(StringMode mode) {
  const bool decode = mode == StringMode::decode;
  if (decode) scratch_.clear();
  bump();  // the opening quote
  for (;;) {
    const int c = peek();
    if (c == kEnd) return error(kEofString);
    bump();
    if (c == '"') break;
    // kEnd was handled above, so only raw bytes 0x00 to 0x1F reach this refusal.
    if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      if (decode) scratch_.push_back(static_cast<char>(c));
      continue;
    }
    const int e = peek();
    if (e == kEnd) return error(kEofString);
    bump();
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return error("invalid escape");
    }
    if (e != 'u') {
      if (decode) scratch_.push_back(simple);
      continue;
    }
    auto unit = read_hex4();
    if (!unit) return std::move(unit).error();
    // Skipped strings keep their escapes' form only: no pairing, no UTF-8.
    if (!decode) continue;
    char32_t cp = *unit;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (peek() != '\\') return end_or(kEofString, "lone leading surrogate in hex escape");
      bump();
      if (peek() != 'u') return end_or(kEofString, "lone leading surrogate in hex escape");
      bump();
      auto low = read_hex4();
      if (!low) return std::move(low).error();
      if (*low < 0xDC00 || *low > 0xDFFF) return error("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(scratch_, cp);
  }
  // Escapes only ever add whole UTF-8 sequences, so checking the decoded
  // bytes at once is the same as checking each raw run.
  if (decode && !is_valid_utf8(scratch_)) return error("invalid UTF-8 in string");
  return {};
}

// The view is valid until the next decode_string call.
Result<std::string_view> JsonReader::decode_string() {
  if (peek_after_whitespace() != '"') return invalid_type("a string");
  if (auto s = scan_string(StringMode::decode); !s) return std::move(s).error();
  return std::string_view(scratch_);
}

// A minus sign is no digit, so a negative number becomes a type error rather than a syntax error.
Result<std::uint64_t> JsonReader::read_u64() {
  int c = peek_after_whitespace();
  if (!is_digit(c)) return invalid_type("u64");
  std::uint64_t value = 0;
  if (c == '0') {
    bump();
    if (is_digit(peek())) return error("invalid number");
  } else {
    while (is_digit(c)) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Refuses a step that would pass 2^64-1. At value 1844674407370955161 the digit 5 passes,
      // giving the maximum, while 6 fails because (max-6)/10 is 1844674407370955160.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return error("number out of range, expected u64");
      }
      value = value * 10 + digit;
      bump();
      c = peek();
    }
  }
  // Any other byte after the digits is left for the caller's separator check.
  c = peek();
  // A whole number written with a fraction or an exponent is still refused.
  if (c == '.' || c == 'e' || c == 'E') return error("invalid type: floating point number, expected u64");
  return value;
}

Status JsonReader::read_null() { return skip_literal("null"); }

// For example, nul at the end of input is an EOF error, while nulx is an invalid literal.
Status JsonReader::skip_literal(std::string_view word) {
  for (const char expected : word) {
    const int c = peek();
    if (c == kEnd) return error(kEofValue);
    if (c != static_cast<unsigned char>(expected)) return error("invalid literal");
    bump();
  }
  return {};
}

// Follows the JSON number grammar. A leading zero ends the integer part, so in 01 the 1 is left
// over, and the caller's separator check refuses it.
Status JsonReader::skip_number() {
  if (peek() == '-') bump();
  int c = peek();
  if (c == '0') {
    bump();
  } else if (is_digit(c)) {
    while (is_digit(peek())) bump();
  } else {
    return end_or(kEofValue, "invalid number");
  }
  if (peek() == '.') {
    bump();
    if (!is_digit(peek())) return end_or(kEofValue, "invalid number");
    while (is_digit(peek())) bump();
  }
  c = peek();
  if (c == 'e' || c == 'E') {
    bump();
    c = peek();
    if (c == '+' || c == '-') bump();
    if (!is_digit(peek())) return end_or(kEofValue, "invalid number");
    while (is_digit(peek())) bump();
  }
  return {};
}

// Chooses by the byte that peek showed; this byte is not consumed beforehand.
Status JsonReader::skip_scalar(int c) {
  switch (c) {
    case '"': return scan_string(StringMode::skip);
    case 't': return skip_literal("true");
    case 'f': return skip_literal("false");
    case 'n': return skip_literal("null");
    case kEnd: return error(kEofValue);
    default:
      if (c == '-' || is_digit(c)) return skip_number();
      return error("expected value");
  }
}

// For example, with [{}] the [ is pushed and { opens an empty object that next_member closes at
// once. The while loop then reads ] through next_element(false), pops the [ and returns once the
// stack is empty.
Status JsonReader::skip_value() {
  // One byte per open container instead of recursion, so that depth costs
  // memory in proportion to the input and never stack.
  std::string open;
  for (;;) {
    const int c = peek_after_whitespace();
    bool value_done = true;
    if (c == '[' || c == '{') {
      bump();
      const bool object = c == '{';
      auto more = object ? next_member(true) : next_element(true);
      if (!more) return std::move(more).error();
      if (*more) {
        open.push_back(static_cast<char>(c));
        if (object) {
          if (auto s = scan_string(StringMode::skip); !s) return s;
          if (auto s = expect_colon(); !s) return s;
        }
        value_done = false;
      }
    } else if (auto s = skip_scalar(c); !s) {
      return s;
    }
    while (value_done) {
      if (open.empty()) return {};
      const bool object = open.back() == '{';
      auto more = object ? next_member(false) : next_element(false);
      if (!more) return std::move(more).error();
      if (!*more) {
        open.pop_back();
        continue;
      }
      if (object) {
        if (auto s = scan_string(StringMode::skip); !s) return s;
        if (auto s = expect_colon(); !s) return s;
      }
      value_done = false;
    }
  }
}

// A failed source looks like an end here, so its failure is returned rather than success.
Status JsonReader::finish_document() {
  if (peek_after_whitespace() == kEnd) {
    if (source_error_) return *source_error_;
    return {};
  }
  return error("trailing characters");
}

}  // namespace vornell
