/*
 * Validates, repairs and trims UTF-8 by decoding one sequence at a time. decode_first reads from
 * the front with strict range checks; decode_last steps back over continuation bytes to find a
 * sequence ending exactly at the back. Validation and repair walk forward with decode_first, and
 * trimming strips White_Space from each end until a non-space or undecodable sequence stops it.
 */
#include "support/unicode_text.h"

#include <cstdint>
#include <optional>

namespace vornell {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes one strict UTF-8 sequence at the start of bytes.
std::optional<Decoded> decode_first(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t length;
  char32_t cp;
  char32_t min;
  // Lead bytes C0 and C1 could only start overlong two-byte forms, so the range starts at C2; F4
  // is the highest lead that can stay at or below U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) { length = 2; cp = b0 & 0x1F; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { length = 3; cp = b0 & 0x0F; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { length = 4; cp = b0 & 0x07; min = 0x10000; }
  else return std::nullopt;
  if (bytes.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF. E0 80 80 decodes to 0, below min
  // 0x800, and F4 90 80 80 decodes to 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, length};
}

// Decodes the last sequence of bytes, if it is a whole valid one.
std::optional<Decoded> decode_last(std::string_view bytes) {
  const std::size_t max_back = bytes.size() < 4 ? bytes.size() : 4;
  for (std::size_t back = 1; back <= max_back; ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    auto d = decode_first(bytes.substr(bytes.size() - back));
    // The sequence must end at the last byte: for C3 A9 80, decoding from C3 gives length 2, not
    // 3, so nothing is returned and trimming stops.
    if (d && d->length == back) return d;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    auto d = decode_first(bytes);
    if (!d) return false;
    bytes.remove_prefix(d->length);
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (auto d = decode_first(bytes)) {
      out.append(bytes.substr(0, d->length));
      bytes.remove_prefix(d->length);
    } else {
      out.append("\xEF\xBF\xBD");  // U+FFFD
      // One byte per replacement: a cut-off sequence E2 82 becomes two U+FFFD.
      bytes.remove_prefix(1);
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space_start(std::string_view text) {
  while (auto d = decode_first(text)) {
    if (!is_unicode_white_space(d->code_point)) break;
    text.remove_prefix(d->length);
  }
  return text;
}

std::string_view trim_white_space_end(std::string_view text) {
  while (auto d = decode_last(text)) {
    if (!is_unicode_white_space(d->code_point)) break;
    text.remove_suffix(d->length);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

}  // namespace vornell
