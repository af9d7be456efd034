/*
 * Validates a 32-byte Ed25519 public key with OpenSSL big-number arithmetic before accepting it,
 * then verifies signatures through OpenSSL's one-shot EVP interface. from_bytes runs the
 * curve-point check and a trial key build. The object keeps only the raw bytes, and verify
 * rebuilds the OpenSSL key on each call after checking the signature's scalar against the group
 * order. Every OpenSSL object is held by a unique_ptr with a matching deleter.
 */
#include "update/ed25519_public_key.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>

#include "support/openssl_error.h"

namespace vornell {
namespace {

// These deleters free each OpenSSL object on every early return below.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The group order, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

Bn new_bn() { return Bn(BN_new()); }

// OpenSSL takes raw public keys as they come and only fails later, inside
// verification, so a key that is no curve point must be caught here. RFC 8032
// section 5.1.3: x^2 = (y^2 - 1) / (d y^2 + 1) mod p must have a root.
Status check_curve_point(std::span<const std::uint8_t, 32> encoded) {
  std::array<std::uint8_t, 32> y_bytes;
  std::copy(encoded.begin(), encoded.end(), y_bytes.begin());
  // The top bit of the last byte carries the sign of x; clearing it leaves y as a 255-bit
  // little-endian number.
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p = new_bn(), y = new_bn(), d = new_bn(), t = new_bn(), u = new_bn(), v = new_bn(),
     x2 = new_bn(), e = new_bn(), one = new_bn();
  if (!ctx || !p || !y || !d || !t || !u || !v || !x2 || !e || !one) {
    return openssl_error("out of memory");
  }
  // Builds p = 2^255 - 19 by shifting one left 255 places and subtracting 19.
  bool ok = BN_set_word(one.get(), 1) && BN_lshift(p.get(), one.get(), 255) &&
            BN_sub_word(p.get(), 19) && BN_lebin2bn(y_bytes.data(), 32, y.get()) != nullptr;
  if (!ok) return openssl_error("big number arithmetic failed");
  // A y of p or more would name the same field element as y - p, so such encodings are refused.
  if (BN_cmp(y.get(), p.get()) >= 0) return Error("point encoding is not canonical (y >= p)");

  // d = -121665 / 121666 mod p
  ok = BN_set_word(t.get(), 121666) && BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) &&
       BN_set_word(t.get(), 121665) && BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) &&
       BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()) &&
       // u = y^2 - 1, v = d y^2 + 1
       BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) &&
       BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get()) &&
       BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) &&
       BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) &&
       // v is never 0: -1/d is not a square mod p.
       BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) &&
       BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
  if (!ok) return openssl_error("big number arithmetic failed");

  // x2 = 0 means x = 0, which has no negative. For example, y = 1 gives u = 0, so x2 = 0, and the
  // key is accepted only with the sign bit clear.
  if (BN_is_zero(x2.get())) {
    if (x_sign) return Error("point encoding has x = 0 with the sign bit set");
    return {};
  }
  // Euler's criterion: x^2 is a square exactly when x2^((p-1)/2) = 1.
  ok = BN_sub(e.get(), p.get(), one.get()) && BN_rshift1(e.get(), e.get()) &&
       BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  if (!ok) return openssl_error("big number arithmetic failed");
  if (!BN_is_one(t.get())) return Error("not a point on the Ed25519 curve");
  return {};
}

Result<std::unique_ptr<EVP_PKEY, PkeyFree>> openssl_key(std::span<const std::uint8_t, 32> bytes) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size()));
  if (!key) return openssl_error("the library refused the public key");
  return key;
}

}  // namespace

bool is_canonical_ed25519_scalar(std::span<const std::uint8_t, 32> s) {
  // Compares from the most significant byte, index 31, downward. The first differing byte decides,
  // so a larger top byte rejects s whatever its lower bytes hold.
  for (std::size_t i = 32; i-- > 0;) {
    if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
  }
  return false;  // equal to the order
}

Ed25519PublicKey::Ed25519PublicKey(std::span<const std::uint8_t, 32> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

Result<Ed25519PublicKey> Ed25519PublicKey::from_bytes(std::span<const std::uint8_t, 32> bytes) {
  // The trial OpenSSL key is thrown away; building it here makes any refusal by the library
  // surface when the key is made rather than at verification.
  if (auto s = check_curve_point(bytes); !s) return std::move(s).error();
  if (auto key = openssl_key(bytes); !key) return std::move(key).error();
  return Ed25519PublicKey(bytes);
}

Status Ed25519PublicKey::verify(std::string_view message,
                                std::span<const std::uint8_t, 64> signature) const {
  // Checked here as well so that the rule holds whatever the library version does.
  if (!is_canonical_ed25519_scalar(signature.subspan<32, 32>())) {
    return Error("signature scalar s is not below the group order");
  }
  auto key = openssl_key(bytes_);
  if (!key) return std::move(key).error();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest and engine are null because Ed25519 hashes internally, so the whole message goes to
  // EVP_DigestVerify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return openssl_error("cannot start Ed25519 verification");
  }
  const int verdict =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // Clears whatever a refused signature left on this thread's OpenSSL error queue, so it does not
  // linger into later error reports.
  ERR_clear_error();
  if (verdict != 1) return Error("signature does not match the message and key");
  return {};
}

}  // namespace vornell
