/*
 * Checks a decoded manifest against an UpdateTrust and returns at the first broken rule, so each
 * call reports one error text. verify_manifest checks the installer URL prefix, version and size,
 * then the Ed25519 signature over release_message. When the signature holds and a stage is
 * present, it passes the manifest's version and stage to verify_stage_bundle. That function runs
 * its own prefix, runtime id and size checks, then verifies a second signature over stage_message.
 * Nothing is cached between calls; the public key is decoded from its text on every signature
 * check.
 */
#include "update/manifest_verification.h"

#include <array>
#include <optional>
#include <span>

#include "install/version_text.h"
#include "support/hex_text.h"
#include "support/unicode_text.h"
#include "update/ed25519_public_key.h"
#include "update/signed_messages.h"

namespace vornell {
namespace {

// Both ends are inclusive: 0 fails, 1 passes, kMaxArtifactBytes passes, and kMaxArtifactBytes + 1
// fails.
bool within_size_bound(std::uint64_t bytes) { return bytes >= 1 && bytes <= kMaxArtifactBytes; }

// Decoded from its text at every call, so a bad built-in key shows as a
// verification failure, never as a crash at start.
Result<Ed25519PublicKey> decode_public_key(const UpdateTrust& trust) {
  auto bytes = decode_hex(trust.public_key_hex);
  if (!bytes) return std::move(bytes).error().context("decode pubkey hex");
  // The length is checked first because the span below has a fixed extent of 32 and must cover
  // exactly 32 decoded bytes.
  if (bytes->size() != 32) return pubkey_len_error();
  auto key = Ed25519PublicKey::from_bytes(std::span<const std::uint8_t, 32>(bytes->data(), 32));
  if (!key) return std::move(key).error().context("invalid Ed25519 verifying key");
  return key;
}

// White space trimmed, then exactly 64 bytes of hexadecimal.
Result<std::array<std::uint8_t, 64>> decode_signature(std::string_view text,
                                                      std::string_view decode_context,
                                                      Error (*length_error)()) {
  auto bytes = decode_hex(trim_white_space(text));
  if (!bytes) return std::move(bytes).error().context(std::string(decode_context));
  if (bytes->size() != 64) return length_error();
  std::array<std::uint8_t, 64> signature;
  // The size check above guarantees exactly 64 bytes, so this copy fills the whole array.
  std::copy(bytes->begin(), bytes->end(), signature.begin());
  return signature;
}

}  // namespace

UpdateTrust UpdateTrust::from_config(const AppConfig& config) {
  return UpdateTrust{config.update_base_url, config.update_public_key_hex, config.release_tag,
                     config.stage_tag};
}

bool has_allowed_prefix(std::string_view url, std::string_view update_base_url) {
  return url.size() >= update_base_url.size() && url.substr(0, update_base_url.size()) == update_base_url;
}

Error pubkey_len_error() { return Error("pubkey must be 32 bytes"); }
Error stage_sig_len_error() { return Error("stage signature must be 64 bytes"); }
Error manifest_sig_len_error() { return Error("signature must be 64 bytes"); }

// The order of the checks decides which text a manifest that breaks several
// rules reports; keep it.
Status verify_manifest(const UpdateManifest& manifest, const UpdateTrust& trust) {
  if (!has_allowed_prefix(manifest.url, trust.update_base_url)) {
    return Error("update URL outside allowed origin prefix");
  }
  if (!parse_semver(manifest.version)) {
    return Error("invalid canonical semver in manifest: " + manifest.version);
  }
  if (!within_size_bound(manifest.bytes)) {
    return Error("invalid installer size in manifest: " + std::to_string(manifest.bytes));
  }
  // The key is decoded only after the cheap field checks pass, so a bad built-in key is reported
  // only for a manifest that is otherwise well formed.
  auto key = decode_public_key(trust);
  if (!key) return std::move(key).error();
  auto signature = decode_signature(manifest.signature, "decode signature hex", manifest_sig_len_error);
  if (!signature) return std::move(signature).error();
  // verify gets the exact bytes that the signer signed, built from the trust's release tag and the
  // manifest's fields.
  if (auto s = key->verify(release_message(trust.release_tag, manifest), *signature); !s) {
    return std::move(s).error().context("Ed25519 signature verification failed");
  }
  // The stage is reached only after the release signature holds, and it gets the manifest's own
  // version, which its signed message also covers.
  if (manifest.stage) return verify_stage_bundle(manifest.version, *manifest.stage, trust);
  return {};
}

Status verify_stage_bundle(std::string_view version, const StageBundle& stage,
                           const UpdateTrust& trust) {
  // The version is checked again because this function is public and can be called without
  // verify_manifest.
  if (!parse_semver(version)) {
    return Error("invalid canonical semver for stage bundle: " + std::string(version));
  }
  // Both the app and the runtime URL must match the prefix; a failure of either gives the same
  // text.
  if (!has_allowed_prefix(stage.app_url, trust.update_base_url) ||
      !has_allowed_prefix(stage.runtime_url, trust.update_base_url)) {
    return Error("stage URL outside allowed origin prefix");
  }
  if (!is_valid_runtime_id(stage.runtime_id)) {
    return Error("invalid runtime_id in stage bundle: " + stage.runtime_id);
  }
  if (!within_size_bound(stage.app_bytes)) {
    return Error("invalid app bundle size: " + std::to_string(stage.app_bytes));
  }
  if (!within_size_bound(stage.runtime_bytes)) {
    return Error("invalid runtime bundle size: " + std::to_string(stage.runtime_bytes));
  }
  // When called from verify_manifest, the key is decoded a second time here.
  auto key = decode_public_key(trust);
  if (!key) return std::move(key).error();
  auto signature = decode_signature(stage.signature, "decode stage signature hex", stage_sig_len_error);
  if (!signature) return std::move(signature).error();
  if (auto s = key->verify(stage_message(trust.stage_tag, version, stage), *signature); !s) {
    return std::move(s).error().context("stage Ed25519 signature verification failed");
  }
  return {};
}

}  // namespace vornell
