/*
 * Table-driven tests of the UTF-8 helpers. They cover strict validation, repair that replaces
 * invalid bytes with U+FFFD, and trimming Unicode White_Space from either end or both ends.
 */
#include "support/unicode_text.h"

#include <string>

#include <gtest/gtest.h>

namespace vornell {
namespace {

TEST(Utf8Test, AcceptsAndRefusesByTheStrictRules) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The refusals cover code points above the Unicode range, overlong forms, surrogates, a stray
  // byte, a lone continuation byte and a truncated sequence. An empty string and an embedded NUL
  // are both valid.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Starting Vornell\xE2\x80\xA6", true},     // U+2026
      {"\xF0\x9F\x98\x80", true},                 // U+1F600
      {"\xF4\x8F\xBF\xBF", true},                 // U+10FFFF
      {"\xF4\x90\x80\x80", false},                // above U+10FFFF
      {"\xC0\xAF", false},                        // overlong '/'
      {"\xE0\x80\xAF", false},                    // overlong
      {"\xED\xA0\x80", false},                    // surrogate U+D800
      {"\xFF", false},
      {"\x80", false},                            // lone continuation
      {"\xE2\x80", false},                        // truncated
      {std::string("a\0b", 3), true},             // NUL is valid UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(Utf8Test, ReplacesEachByteThatBeginsNoValidSequence) {
  struct Case {
    std::string bytes;
    std::string repaired;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // Each byte that cannot start a valid sequence becomes one replacement, and the next byte is
  // examined afresh. A two-byte overlong therefore gives two replacements and a three-byte
  // surrogate three, and the 'z' after a truncated sequence survives.
  const Case cases[] = {
      {"", ""},
      {"Starting Vornell\xE2\x80\xA6", "Starting Vornell\xE2\x80\xA6"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xC0\xAF/../x", r + r + "/../x"},         // overlong '/'
      {"\xED\xA0\x80", r + r + r},                 // surrogate
      {"x\xE2\x80", "x" + r + r},                   // truncated at the end
      {"\xE2\x80z\xF0\x9F\x98\x80", r + r + "z\xF0\x9F\x98\x80"},
      {"\xFF\x80", r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string repaired = replace_invalid_utf8(c.bytes);
    EXPECT_EQ(repaired, c.repaired);
    // The repaired text must itself always validate.
    EXPECT_TRUE(is_valid_utf8(repaired));
  }
}

TEST(TrimTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string both;
    std::string start;
    std::string end;
  };
  // Each case lists the input, then the result of trimming both ends, the start only, and the end
  // only.
  const Case cases[] = {
      {"  x y  ", "x y", "x y  ", "  x y"},
      {"\t\n\v\f\rid\r\n", "id", "id\r\n", "\t\n\v\f\rid"},
      {"\xC2\x85\xC2\xA0" "a" "\xE3\x80\x80", "a", "a\xE3\x80\x80", "\xC2\x85\xC2\xA0" "a"},
      {"\xE2\x80\x80\xE2\x80\x8A" "b" "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "b",
       "b\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "\xE2\x80\x80\xE2\x80\x8A" "b"},
      {"\xE1\x9A\x80z", "z", "z", "\xE1\x9A\x80z"},
      // U+200B ZERO WIDTH SPACE and U+FEFF are not White_Space.
      {"\xE2\x80\x8Bq\xEF\xBB\xBF", "\xE2\x80\x8Bq\xEF\xBB\xBF", "\xE2\x80\x8Bq\xEF\xBB\xBF",
       "\xE2\x80\x8Bq\xEF\xBB\xBF"},
      {"   ", "", "", ""},
      {"", "", "", ""},
      // Bytes that do not decode stop the trim.
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // All three trims are checked on the same input, so the start and end variants must each leave
    // the opposite side untouched.
    EXPECT_EQ(trim_white_space(c.in), c.both);
    EXPECT_EQ(trim_white_space_start(c.in), c.start);
    EXPECT_EQ(trim_white_space_end(c.in), c.end);
  }
}

}  // namespace
}  // namespace vornell
