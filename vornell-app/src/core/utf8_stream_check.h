// Checking a byte stream for valid UTF-8 piece by piece, without keeping it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vornell {

// Strict UTF-8, as is_valid_utf8: no overlong forms, no surrogates, nothing
// above U+10FFFF. Feed the bytes in any split; valid() at the end of the
// stream tells whether all of them together were valid.
class Utf8StreamCheck {
 public:
  void feed(std::string_view bytes);
  // True when everything fed so far is valid and no character is left open.
  bool valid() const { return !broken_ && needed_ == 0; }
  bool broken() const { return broken_; }

 private:
  bool broken_ = false;
  int needed_ = 0;              // continuation bytes still due
  std::uint8_t lower_ = 0x80;   // bounds of the next continuation byte
  std::uint8_t upper_ = 0xBF;
};

// Bytes at the start of text to skip so that what follows starts on a
// character (at most 3, the continuation bytes of a cut character).
std::size_t utf8_cut_prefix(std::string_view text);

// Length of the longest start of text that ends on a character boundary: a
// character cut at the end of a valid text is left out.
std::size_t utf8_complete_prefix(std::string_view text);

}  // namespace vornell
