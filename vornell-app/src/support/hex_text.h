// Hexadecimal texts: two digits a byte, high digit first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace vornell {

// Digits '0'-'9', 'a'-'f' and 'A'-'F' only; nothing trimmed. Errors:
// "odd number of digits" and "invalid character '<c>' at position <n>"
// (a byte outside printable ASCII is shown as \xNN).
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Small letters.
std::string encode_hex(std::span<const std::uint8_t> bytes);

}  // namespace vornell
