/*
 * Converts between bytes and hexadecimal text. decode_hex reads digit pairs and reports the first
 * bad character by its position in the text; encode_hex writes two small digits per byte.
 */
#include "support/hex_text.h"

namespace vornell {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string shown(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Printable ASCII is shown as itself and any other byte as \x and two digits, so a tab (0x09)
  // becomes \x09.
  if (byte >= 0x20 && byte < 0x7F) return std::string(1, c);
  constexpr char kDigits[] = "0123456789abcdef";
  return std::string("\\x") + kDigits[byte >> 4] + kDigits[byte & 0xF];
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  // Checked first, so an odd-length text fails before any digit is looked at, even an invalid one.
  if (text.size() % 2 != 0) return Error("odd number of digits");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit_value(text[i]);
    if (high < 0) return Error("invalid character '" + shown(text[i]) + "' at position " + std::to_string(i));
    const int low = digit_value(text[i + 1]);
    if (low < 0) {
      return Error("invalid character '" + shown(text[i + 1]) + "' at position " + std::to_string(i + 1));
    }
    // The high digit is shifted four bits, so "7f" gives 7 << 4 | 15 = 127.
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
}

}  // namespace vornell
