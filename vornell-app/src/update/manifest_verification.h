// Deciding whether a decoded update manifest may be used.
//
// Pure checks: no state, no locks, nothing written; safe on any thread. A
// failure's outermost text is what the update state shows, so the texts below
// are part of the program's behaviour and must stay exactly as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_config.h"
#include "core/update_manifest.h"
#include "support/result.h"

namespace vornell {

// What a manifest is checked against. The program uses from_config(built-in);
// tests and the release signer bring their own key and tags.
struct UpdateTrust {
  // Every download URL must begin with these bytes (no parsing, no case folding).
  std::string update_base_url;
  // The update signer's Ed25519 public key, 64 hexadecimal digits; decoded at
  // every verification.
  std::string public_key_hex;
  // The lines opening the release and stage messages, each with its line feed.
  std::string release_tag;
  std::string stage_tag;

  static UpdateTrust from_config(const AppConfig& config);
};

// Every artifact holds at least 1 byte and at most this many (512 MiB).
inline constexpr std::uint64_t kMaxArtifactBytes = 536870912;

// URL prefix, canonical version, installer size, then the release signature;
// then the stage, when there is one, through verify_stage_bundle.
[[nodiscard]] Status verify_manifest(const UpdateManifest& manifest, const UpdateTrust& trust);

// The stage bundle of the manifest with this version.
[[nodiscard]] Status verify_stage_bundle(std::string_view version, const StageBundle& stage,
                                         const UpdateTrust& trust);

// True when url begins with the update base URL, byte for byte.
bool has_allowed_prefix(std::string_view url, std::string_view update_base_url);

Error pubkey_len_error();
Error stage_sig_len_error();
Error manifest_sig_len_error();

}  // namespace vornell
