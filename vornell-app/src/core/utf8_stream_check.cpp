/*
 * Validates UTF-8 incrementally and finds character boundaries at the cut edges of a byte slice.
 * feed keeps the count of continuation bytes still due and their allowed range across calls, so a
 * character split between pieces is checked as one. Once broken, later bytes are ignored.
 */
#include "core/utf8_stream_check.h"

namespace vornell {

void Utf8StreamCheck::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (broken_) return;
    const auto b = static_cast<std::uint8_t>(c);
    if (needed_ > 0) {
      if (b < lower_ || b > upper_) {
        broken_ = true;
        return;
      }
      --needed_;
      // After the first continuation byte the range returns to the full 0x80-0xBF; only a
      // sequence's second byte is narrowed.
      lower_ = 0x80;
      upper_ = 0xBF;
      continue;
    }
    // The narrowed second-byte ranges rule out overlong forms, surrogates
    // and code points above U+10FFFF.
    if (b < 0x80) continue;
    if (b >= 0xC2 && b <= 0xDF) {
      needed_ = 1;
    } else if (b == 0xE0) {
      needed_ = 2;
      lower_ = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      needed_ = 2;
    } else if (b == 0xED) {
      needed_ = 2;
      upper_ = 0x9F;
    } else if (b == 0xF0) {
      needed_ = 3;
      lower_ = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      needed_ = 3;
    } else if (b == 0xF4) {
      needed_ = 3;
      upper_ = 0x8F;
    } else {
      // Rejects 0x80-0xC1 as lead bytes (stray continuations and overlong two-byte leads) and
      // 0xF5-0xFF.
      broken_ = true;
    }
  }
}

std::size_t utf8_cut_prefix(std::string_view text) {
  // Example: text starting 0x80 0x80 0x41 skips 2.
  std::size_t skip = 0;
  while (skip < text.size() && skip < 3 && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80) ++skip;
  return skip;
}

std::size_t utf8_complete_prefix(std::string_view text) {
  // Find the lead byte of the last character and see whether it is whole.
  std::size_t i = text.size();
  int continuations = 0;
  while (i > 0 && continuations < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuations;
  }
  // Empty text, or text made only of continuation bytes, has no lead to check and is kept whole.
  if (i == 0) return text.size();
  const auto lead = static_cast<unsigned char>(text[i - 1]);
  const int length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // Example: text ending E2 82 has one continuation after lead E2 (length 3); 1 + 1 < 3, so the
  // result ends just before E2.
  return continuations + 1 < length ? i - 1 : text.size();
}

}  // namespace vornell
