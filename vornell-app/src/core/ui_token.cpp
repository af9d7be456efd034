/*
 * Makes the UI token from 16 bytes of OpenSSL's RAND_bytes, each written as two lowercase
 * hexadecimal digits.
 */
#include "core/ui_token.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

namespace vornell {

Result<std::string> new_ui_token() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    ERR_clear_error();
    return Error("the random source failed").context("making the UI token");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (unsigned char b : bytes) {
    // High nibble first: byte 0xA7 gives "a7".
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 0xf]);
  }
  return token;
}

}  // namespace vornell
