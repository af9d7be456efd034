/*
 * Tests Ed25519 key handling against published RFC 8032 vectors, the rules for decoding a public
 * key, and the checks that verify_manifest and verify_stage_bundle run on an update manifest. The
 * fixture signs one manifest with a stage bundle under a key made from the first vector's seed.
 * Each table case then changes a copy of that manifest or trust, optionally signs it again, and
 * compares the first error text. Other tests pin down the exact bytes of the signed messages, the
 * fixed length-error texts, and the trust built from the built-in configuration.
 */
#include "update/manifest_verification.h"

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "release_signing.h"
#include "support/hex_text.h"
#include "update/ed25519_public_key.h"
#include "update/signed_messages.h"

namespace vornell {
namespace {

using tools::ReleaseSigningKey;

// Decodes a hex literal. A bad literal is reported as a test failure and yields an empty vector,
// so the test keeps running.
std::vector<std::uint8_t> hex(std::string_view text) {
  auto bytes = decode_hex(text);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::vector<std::uint8_t>{};
}

// Copies at most N decoded bytes into a zero-filled array. Short input keeps zeros at the end,
// long input is cut off, and either mismatch also fails the size expectation.
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  const auto bytes = hex(text);
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// RFC 8032, section 7.1, TEST 1 to TEST 3.
struct Rfc8032Vector {
  // Every field holds hex digits. message is decoded to raw bytes before it is signed.
  std::string secret;
  std::string public_key;
  std::string message;
  std::string signature;
};
const Rfc8032Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Copies the bytes one for one into a std::string, because the signer and verifier take text.
std::string bytes_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// s + L: the same point equation, but no longer a canonical scalar.
std::array<std::uint8_t, 64> with_s_plus_order(std::array<std::uint8_t, 64> signature) {
  // Adds the 32 order bytes to bytes 32..63, the s half, as little-endian numbers with a running
  // carry. A carry out of the last byte is dropped.
  const auto order = hex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return signature;
}

// Signing is deterministic, so a key rebuilt from each seed must reproduce the vector's public key
// and signature exactly. The checks after that show three separate results: acceptance, a mismatch
// after one byte is appended, and a refusal of s + L with its own text, although s + L satisfies
// the same point equation.
TEST(Ed25519Test, SignerAndVerifierAgreeWithRfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.public_key);
    auto key = ReleaseSigningKey::from_seed(hex_array<32>(v.secret));
    ASSERT_TRUE(key.ok()) << key.error().render();
    EXPECT_EQ(key->public_key_hex(), v.public_key);
    const std::string message = bytes_text(hex(v.message));
    auto signature = key->sign(message);
    ASSERT_TRUE(signature.ok());
    EXPECT_EQ(encode_hex(*signature), v.signature);

    auto public_key = Ed25519PublicKey::from_bytes(hex_array<32>(v.public_key));
    ASSERT_TRUE(public_key.ok()) << public_key.error().render();
    const auto expected = hex_array<64>(v.signature);
    EXPECT_TRUE(public_key->verify(message, expected).ok());
    EXPECT_EQ(public_key->verify(message + "x", expected).error().render(),
              "signature does not match the message and key");
    EXPECT_EQ(public_key->verify(message, with_s_plus_order(expected)).error().render(),
              "signature scalar s is not below the group order");
  }
}

// Each case decodes 32 bytes and compares the rendered error, or an empty string on success, so
// both accepted and refused encodings are covered.
TEST(Ed25519Test, DecodesOnlyCurvePoints) {
  struct Case {
    std::string label;
    std::string key_hex;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"RFC 8032 key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", ""},
      {"identity, small order", "0100000000000000000000000000000000000000000000000000000000000000", ""},
      {"y = 3 is on the curve", "0300000000000000000000000000000000000000000000000000000000000000", ""},
      {"y = 2 has no x", "0200000000000000000000000000000000000000000000000000000000000000",
       "not a point on the Ed25519 curve"},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "point encoding is not canonical (y >= p)"},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "point encoding is not canonical (y >= p)"},
      {"x = 0 with the sign bit", "0100000000000000000000000000000000000000000000000000000000000080",
       "point encoding has x = 0 with the sign bit set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto key = Ed25519PublicKey::from_bytes(hex_array<32>(c.key_hex));
    EXPECT_EQ(key.ok() ? std::string() : key.error().render(), c.error);
  }
}

// Shows that decoding keeps small-order keys. With the identity as key, this one signature passes
// for any message, so refusing such keys is left to the trust configuration.
TEST(Ed25519Test, SmallOrderKeysAreNotRefused) {
  // With the identity as key, [s]B alone must equal R: s = 1 and R = B verify any message.
  auto key = Ed25519PublicKey::from_bytes(
      hex_array<32>("0100000000000000000000000000000000000000000000000000000000000000"));
  ASSERT_TRUE(key.ok());
  // The second 32 bytes are s = 1 in little-endian order.
  const auto signature = hex_array<64>(
      "5866666666666666666666666666666666666666666666666666666666666666"
      "0100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_TRUE(key->verify("any message", signature).ok());
}

// A signed manifest with a stage, and the trust that accepts it.
class ManifestVerificationTest : public ::testing::Test {
 protected:
  // Both tags end with a newline and differ from each other. The stage URLs lie under the base URL
  // so that only the case under test fails. The last stage field starts empty, and later cases
  // shorten and edit a non-empty stage signature after sign runs.
  void SetUp() override {
    auto key = ReleaseSigningKey::from_seed(hex_array<32>(kRfc8032[0].secret));
    ASSERT_TRUE(key.ok());
    key_.emplace(std::move(*key));
    trust_.update_base_url = "https://updates.example.test/drops/vornell/";
    trust_.public_key_hex = key_->public_key_hex();
    trust_.release_tag = "vornell-test-rel-1\n";
    trust_.stage_tag = "vornell-test-stg\n";

    manifest_.version = "0.2.0";
    manifest_.notes = "Faster start.";
    manifest_.url = trust_.update_base_url + "Vornell-020-Setup";
    manifest_.sha256 = std::string(64, 'a');
    manifest_.bytes = 123456;
    manifest_.stage = StageBundle{trust_.update_base_url + "app-0.2.0.zip",
                                  std::string(64, 'b'),
                                  2048,
                                  "runtime-0123456789ab",
                                  trust_.update_base_url + "runtime-0123456789ab.zip",
                                  std::string(64, 'c'),
                                  4096,
                                  ""};
    sign(manifest_);
  }

  // Because ASSERT_TRUE inside a void helper only returns from the helper, a failed signing is
  // still reported but the calling test keeps going.
  void sign(UpdateManifest& m) {
    ASSERT_TRUE(tools::sign_manifest(m, *key_, trust_.release_tag, trust_.stage_tag).ok());
  }

  // Turns success into an empty string so that every table case compares a single string.
  std::string render(const UpdateManifest& m, const UpdateTrust& trust) {
    auto status = verify_manifest(m, trust);
    return status.ok() ? std::string() : status.error().render();
  }

  // Filled in SetUp only after from_seed succeeds.
  std::optional<ReleaseSigningKey> key_;
  UpdateTrust trust_;
  UpdateManifest manifest_;
};

// Text for a release signature that does not match. kBadStage is the same text with a "stage"
// prefix.
constexpr const char* kBadRelease =
    "Ed25519 signature verification failed: signature does not match the message and key";
constexpr const char* kBadStage =
    "stage Ed25519 signature verification failed: signature does not match the message and key";

// The cases fix the order of the checks: URL prefix, then version, size, key, signature decoding
// and release signature, then the stage URLs, runtime id, sizes and stage signature. Where one
// case breaks two things, only the first error is reported. Cases with resign set sign again after
// the change, so that a size or runtime-id check is reached instead of a signature mismatch. The
// cases for notes and for URLs under the base still verify without signing again, because neither
// enters the signed message.
TEST_F(ManifestVerificationTest, ChecksInOrderWithExactTexts) {
  using Change = std::function<void(UpdateManifest&, UpdateTrust&)>;
  struct Case {
    std::string label;
    Change change;
    bool resign;        // sign again after the change
    std::string error;  // empty: verified
  };
  // A local copy of the base, so the lambdas can build URLs by capturing it.
  const std::string base = "https://updates.example.test/drops/vornell/";
  // Dereferences the stage without checking. It is used only in cases where the fixture's stage is
  // still present.
  auto stage = [](UpdateManifest& m) -> StageBundle& { return *m.stage; };
  const Case cases[] = {
      {"as signed", [](auto&, auto&) {}, false, ""},
      {"url equal to the base", [&](auto& m, auto&) { m.url = base; }, false, ""},
      {"url elsewhere under the base", [&](auto& m, auto&) { m.url = base + "x/y?z"; }, false, ""},
      {"notes changed", [](auto& m, auto&) { m.notes = "other"; }, false, ""},
      {"url with one capital letter", [](auto& m, auto&) { m.url = "https://updates.example.test/drops/Vornell/S"; }, false,
       "update URL outside allowed origin prefix"},
      {"url over plain HTTP", [](auto& m, auto&) { m.url = "http://updates.example.test/drops/vornell/S"; }, false,
       "update URL outside allowed origin prefix"},
      {"url shorter than the base", [&](auto& m, auto&) { m.url = base.substr(0, base.size() - 1); }, false,
       "update URL outside allowed origin prefix"},
      {"bad url and bad version", [](auto& m, auto&) { m.url = "https://evil.test/"; m.version = "v1"; }, false,
       "update URL outside allowed origin prefix"},
      {"leading v", [](auto& m, auto&) { m.version = "v0.2.0"; }, false, "invalid canonical semver in manifest: v0.2.0"},
      {"bad version and size 0", [](auto& m, auto&) { m.version = "0.2"; m.bytes = 0; }, false,
       "invalid canonical semver in manifest: 0.2"},
      {"size 0", [](auto& m, auto&) { m.bytes = 0; }, true, "invalid installer size in manifest: 0"},
      {"size 512 MiB", [](auto& m, auto&) { m.bytes = 536870912; }, true, ""},
      {"size above 512 MiB", [](auto& m, auto&) { m.bytes = 536870913; }, true,
       "invalid installer size in manifest: 536870913"},
      {"size 2^64-1", [](auto& m, auto&) { m.bytes = 18446744073709551615u; }, true,
       "invalid installer size in manifest: 18446744073709551615"},
      {"key with a bad digit", [](auto&, auto& t) { t.public_key_hex[5] = 'x'; }, false,
       "decode pubkey hex: invalid character 'x' at position 5"},
      {"key of odd length", [](auto&, auto& t) { t.public_key_hex.pop_back(); }, false,
       "decode pubkey hex: odd number of digits"},
      {"key of 31 bytes", [](auto&, auto& t) { t.public_key_hex.resize(62); }, false, "pubkey must be 32 bytes"},
      {"key of 33 bytes", [](auto&, auto& t) { t.public_key_hex += "00"; }, false, "pubkey must be 32 bytes"},
      {"key off the curve",
       [](auto&, auto& t) { t.public_key_hex = "02" + std::string(62, '0'); }, false,
       "invalid Ed25519 verifying key: not a point on the Ed25519 curve"},
      {"key in capital letters",
       [](auto&, auto& t) { std::transform(t.public_key_hex.begin(), t.public_key_hex.end(), t.public_key_hex.begin(), ::toupper); },
       false, ""},
      {"signature padded with white space",
       [](auto& m, auto&) { m.signature = " \n\t" + m.signature + "\r\n \xE3\x80\x80"; }, false, ""},
      {"signature in capital letters",
       [](auto& m, auto&) { std::transform(m.signature.begin(), m.signature.end(), m.signature.begin(), ::toupper); },
       false, ""},
      {"signature of 127 digits", [](auto& m, auto&) { m.signature.pop_back(); }, false,
       "decode signature hex: odd number of digits"},
      {"signature of 126 digits", [](auto& m, auto&) { m.signature.resize(126); }, false, "signature must be 64 bytes"},
      {"signature of 130 digits", [](auto& m, auto&) { m.signature += "00"; }, false, "signature must be 64 bytes"},
      {"signature with a bad digit", [](auto& m, auto&) { m.signature[0] = 'g'; }, false,
       "decode signature hex: invalid character 'g' at position 0"},
      {"signature with a blank inside", [](auto& m, auto&) { m.signature[64] = ' '; }, false,
       "decode signature hex: invalid character ' ' at position 64"},
      {"digest in capital letters", [](auto& m, auto&) { m.sha256 = std::string(64, 'A'); }, false, ""},
      {"digest with a trailing blank", [](auto& m, auto&) { m.sha256 += " "; }, false, kBadRelease},
      {"digest with a trailing blank, signed so", [](auto& m, auto&) { m.sha256 += " "; }, true, ""},
      {"version changed", [](auto& m, auto&) { m.version = "0.2.1"; }, false, kBadRelease},
      {"digest changed", [](auto& m, auto&) { m.sha256[0] = 'b'; }, false, kBadRelease},
      {"size changed", [](auto& m, auto&) { m.bytes += 1; }, false, kBadRelease},
      {"signed with the tags swapped",
       [](auto&, auto& t) { std::swap(t.release_tag, t.stage_tag); }, false, kBadRelease},
      {"stage signature in the manifest", [](auto& m, auto&) { m.signature = m.stage->signature; }, false, kBadRelease},
      {"release signature in the stage", [](auto& m, auto&) { m.stage->signature = m.signature; }, false, kBadStage},
      {"non-canonical s",
       [](auto& m, auto&) {
         // Keeps the R half, replaces s with s + L and writes the result back as hex, so it
         // reaches the scalar range check rather than a decoding error.
         auto sig = with_s_plus_order(hex_array<64>(m.signature));
         m.signature = encode_hex(sig);
       },
       false, "Ed25519 signature verification failed: signature scalar s is not below the group order"},
      {"no stage", [](auto& m, auto&) { m.stage.reset(); }, false, ""},
      {"stage app url outside", [&](auto& m, auto&) { stage(m).app_url = "https://evil.test/a.zip"; }, false,
       "stage URL outside allowed origin prefix"},
      {"stage runtime url outside", [&](auto& m, auto&) { stage(m).runtime_url = "http://updates.example.test/drops/vornell/r"; },
       false, "stage URL outside allowed origin prefix"},
      {"stage url and runtime id both bad",
       [&](auto& m, auto&) { stage(m).app_url = "x"; stage(m).runtime_id = "runtime-X"; }, false,
       "stage URL outside allowed origin prefix"},
      {"stage runtime id in capitals", [&](auto& m, auto&) { stage(m).runtime_id = "runtime-0123456789AB"; }, true,
       "invalid runtime_id in stage bundle: runtime-0123456789AB"},
      {"stage sizes both 0", [&](auto& m, auto&) { stage(m).app_bytes = 0; stage(m).runtime_bytes = 0; }, true,
       "invalid app bundle size: 0"},
      {"stage runtime size above 512 MiB", [&](auto& m, auto&) { stage(m).runtime_bytes = 536870913; }, true,
       "invalid runtime bundle size: 536870913"},
      {"stage sizes at 512 MiB", [&](auto& m, auto&) { stage(m).app_bytes = stage(m).runtime_bytes = 536870912; }, true, ""},
      {"stage signature of 127 digits", [&](auto& m, auto&) { stage(m).signature.pop_back(); }, false,
       "decode stage signature hex: odd number of digits"},
      {"stage signature of 126 digits", [&](auto& m, auto&) { stage(m).signature.resize(126); }, false,
       "stage signature must be 64 bytes"},
      {"stage signature padded and in capitals",
       [&](auto& m, auto&) {
         // Capital letters and padding together still verify, because hex decoding ignores case
         // and the surrounding whitespace is trimmed.
         auto& s = stage(m).signature;
         std::transform(s.begin(), s.end(), s.begin(), ::toupper);
         s = "\n" + s + " ";
       },
       false, ""},
      {"stage digest in capitals", [&](auto& m, auto&) { stage(m).runtime_sha256 = std::string(64, 'C'); }, false, ""},
      {"stage digest changed", [&](auto& m, auto&) { stage(m).app_sha256[3] = '0'; }, false, kBadStage},
      {"stage runtime id changed", [&](auto& m, auto&) { stage(m).runtime_id = "runtime-0123456789ac"; }, false, kBadStage},
      {"stage urls changed within the base", [&](auto& m, auto&) { stage(m).app_url = base; stage(m).runtime_url = base + "r"; },
       false, ""},
  };
  // Each case changes its own copies of the fixture's manifest and trust, so no change carries
  // over into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UpdateManifest m = manifest_;
    UpdateTrust trust = trust_;
    c.change(m, trust);
    if (c.resign) sign(m);
    EXPECT_EQ(render(m, trust), c.error);
  }
}

// The release signature covers nothing of the stage bundle, so changing only the stage fails on
// the stage check alone.
TEST_F(ManifestVerificationTest, AValidReleaseFailsWithItsStage) {
  // The release signature covers nothing of the stage; only the stage's own check fails.
  UpdateManifest m = manifest_;
  m.stage->app_bytes += 1;
  // The unchanged stage still verifies against the unchanged version, while m's edited copy fails.
  EXPECT_TRUE(verify_stage_bundle(m.version, *manifest_.stage, trust_).ok());
  EXPECT_EQ(render(m, trust_), kBadStage);

  // The stage message carries the manifest's version: a stage moved to another release fails.
  EXPECT_EQ(verify_stage_bundle("0.2.1", *manifest_.stage, trust_).error().render(), kBadStage);
  // The version is validated before the stage signature, so a malformed version gets its own text
  // rather than kBadStage.
  EXPECT_EQ(verify_stage_bundle("0.2", *manifest_.stage, trust_).error().render(),
            "invalid canonical semver for stage bundle: 0.2");
}

// The release message is the tag, then version, digest and size, each followed by a newline. The
// digest is lower-cased but not trimmed, so "AbC " becomes "abc ", and notes and URL are left out.
// The stage message has the tag, version, app digest, app size, runtime id, runtime digest and
// runtime size. URLs and the stage signature are not part of it, and 2^64-1 is printed in full in
// decimal.
TEST_F(ManifestVerificationTest, MessagesHaveTheirExactBytes) {
  UpdateManifest m;
  m.version = "1.2.3";
  m.sha256 = "AbC ";
  m.bytes = 42;
  m.notes = "not covered";
  m.url = "not covered";
  EXPECT_EQ(release_message("T\n", m), "T\n1.2.3\nabc \n42\n");
  const StageBundle s{"u", "DEF", 7, "runtime-0123456789ab", "v", "0A1B", 18446744073709551615u, "sig"};
  EXPECT_EQ(stage_message("S\n", "1.2.3", s),
            "S\n1.2.3\ndef\n7\nruntime-0123456789ab\n0a1b\n18446744073709551615\n");
}

TEST_F(ManifestVerificationTest, LengthErrorsHaveTheirTexts) {
  // These texts must match the ones verify_manifest returns in the table above.
  EXPECT_EQ(pubkey_len_error().render(), "pubkey must be 32 bytes");
  EXPECT_EQ(stage_sig_len_error().render(), "stage signature must be 64 bytes");
  EXPECT_EQ(manifest_sig_len_error().render(), "signature must be 64 bytes");
}

// Both tags from the built-in configuration end in a newline and differ from each other. Counting
// the newline, the release tag has 19 bytes and the stage tag 17.
TEST(UpdateTrustTest, ComesFromTheBuiltInConfiguration) {
  const AppConfig config = AppConfig::built_in();
  const UpdateTrust trust = UpdateTrust::from_config(config);
  EXPECT_EQ(trust.update_base_url, config.update_base_url);
  EXPECT_EQ(trust.public_key_hex, config.update_public_key_hex);
  EXPECT_EQ(trust.release_tag.size(), 19u);
  EXPECT_EQ(trust.stage_tag.size(), 17u);
  EXPECT_EQ(trust.release_tag.back(), '\n');
  EXPECT_NE(trust.release_tag, trust.stage_tag);
  // The built-in key must be usable, or no update could ever verify.
  const auto key = decode_hex(trust.public_key_hex);
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key->size(), 32u);
  // The fixed-extent span is built only after the size check above, so exactly 32 bytes are
  // passed.
  EXPECT_TRUE(Ed25519PublicKey::from_bytes(std::span<const std::uint8_t, 32>(key->data(), 32)).ok());
}

}  // namespace
}  // namespace vornell
