// An Ed25519 public key and signature verification (OpenSSL).
//
// Verification is the plain RFC 8032 check without the cofactor: s must be
// below the group order, and [s]B - [k]A must encode to exactly R. Small-order
// keys and R values are not refused. Thread-safe: keys are immutable values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "support/result.h"

namespace vornell {

class Ed25519PublicKey {
 public:
  // Refuses 32 bytes that are no encoding of a point on the curve (y at or
  // above 2^255-19, no square root for x, or x = 0 with its sign bit set).
  [[nodiscard]] static Result<Ed25519PublicKey> from_bytes(std::span<const std::uint8_t, 32> bytes);

  // Succeeds when signature (R then s, 64 bytes) signs message under this key.
  [[nodiscard]] Status verify(std::string_view message,
                              std::span<const std::uint8_t, 64> signature) const;

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  explicit Ed25519PublicKey(std::span<const std::uint8_t, 32> bytes);
  std::array<std::uint8_t, 32> bytes_{};
};

// True when the 32 little-endian bytes of s are below the group order
// 2^252 + 27742317777372353535851937790883648493.
bool is_canonical_ed25519_scalar(std::span<const std::uint8_t, 32> s);

}  // namespace vornell
