// Signing update manifests: the publisher's side of manifest_verification.h.
//
// Used by the vornell-sign tool and by the tests. The messages come from
// update/signed_messages.h, the same code the verifier uses.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/update_manifest.h"
#include "support/result.h"

struct evp_pkey_st;

namespace vornell::tools {

// An Ed25519 private key. Its bytes are never written anywhere by this code.
class ReleaseSigningKey {
 public:
  // A PEM "PRIVATE KEY" block as `openssl genpkey -algorithm ed25519` writes it.
  // Anything else fails with "not a private Ed25519 key in PEM form".
  [[nodiscard]] static Result<ReleaseSigningKey> from_pem(std::string_view pem);
  // The 32-byte secret seed of RFC 8032.
  [[nodiscard]] static Result<ReleaseSigningKey> from_seed(std::span<const std::uint8_t, 32> seed);

  std::array<std::uint8_t, 32> public_key() const;
  std::string public_key_hex() const;

  // R then s, 64 bytes.
  [[nodiscard]] Result<std::array<std::uint8_t, 64>> sign(std::string_view message) const;

 private:
  explicit ReleaseSigningKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// Sets manifest.signature, and the stage's signature when there is a stage,
// in small hexadecimal letters.
[[nodiscard]] Status sign_manifest(UpdateManifest& manifest, const ReleaseSigningKey& key,
                                   std::string_view release_tag, std::string_view stage_tag);

// latest.json in the object form, keys in declaration order, two-space
// indentation and a final line feed; no "stage" key without a stage.
[[nodiscard]] Result<std::string> manifest_json(const UpdateManifest& manifest);

// What a manifest says about one file: its SHA-256 in small hexadecimal and its size.
struct ArtifactFacts {
  std::string sha256_hex;
  std::uint64_t bytes = 0;
};
[[nodiscard]] Result<ArtifactFacts> describe_artifact(const std::filesystem::path& file);

}  // namespace vornell::tools
