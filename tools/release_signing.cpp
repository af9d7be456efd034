/*
 * Holds an Ed25519 private key in a shared OpenSSL handle and turns an update manifest into signed
 * JSON. sign_manifest builds the release message from the release tag and the manifest. When there
 * is a stage, it also builds a stage message from the stage tag, the version and the stage. It
 * signs each message and stores the signature as hex text. manifest_json then writes the manifest,
 * signatures included, as text. describe_artifact streams a file through SHA-256 to give the
 * digest and byte count that a manifest records.
 */
#include "release_signing.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/hex_text.h"
#include "support/openssl_error.h"
#include "update/signed_messages.h"

namespace vornell::tools {
namespace {

// The handle frees the key with EVP_PKEY_free when its last copy goes. A null key gives an empty
// handle, which the callers test.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

Result<std::string> sign_hex(const ReleaseSigningKey& key, std::string_view message) {
  auto signature = key.sign(message);
  if (!signature) return std::move(signature).error();
  return encode_hex(*signature);
}

// ordered_json keeps keys in insertion order, so the stage object's fields come out in exactly
// this order.
nlohmann::ordered_json stage_json(const StageBundle& s) {
  nlohmann::ordered_json j;
  j["app_url"] = s.app_url;
  j["app_sha256"] = s.app_sha256;
  j["app_bytes"] = s.app_bytes;
  j["runtime_id"] = s.runtime_id;
  j["runtime_url"] = s.runtime_url;
  j["runtime_sha256"] = s.runtime_sha256;
  j["runtime_bytes"] = s.runtime_bytes;
  j["signature"] = s.signature;
  return j;
}

}  // namespace

// A PEM block that fails to parse and a parsed key of another type both end in the same single
// error text.
Result<ReleaseSigningKey> ReleaseSigningKey::from_pem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  if (!bio) return openssl_error("out of memory");
  auto key = own(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // OpenSSL's decoder texts tell a publisher nothing they can act on.
  ERR_clear_error();
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Error("not a private Ed25519 key in PEM form");
  return ReleaseSigningKey(std::move(key));
}

Result<ReleaseSigningKey> ReleaseSigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  auto key = own(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return openssl_error("the library refused the seed").context("read signing key");
  return ReleaseSigningKey(std::move(key));
}

// The raw Ed25519 public key is 32 bytes, so it fills out exactly.
std::array<std::uint8_t, 32> ReleaseSigningKey::public_key() const {
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len);
  return out;
}

std::string ReleaseSigningKey::public_key_hex() const { return encode_hex(public_key()); }

// Ed25519 signs the whole message in one EVP_DigestSign call, with no digest named (the null
// arguments). Any signature length other than 64 bytes counts as a failure.
Result<std::array<std::uint8_t, 64>> ReleaseSigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<std::uint8_t, 64> signature{};
  std::size_t len = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != signature.size()) {
    return openssl_error("Ed25519 signing failed");
  }
  return signature;
}

Status sign_manifest(UpdateManifest& manifest, const ReleaseSigningKey& key,
                     std::string_view release_tag, std::string_view stage_tag) {
  auto release = sign_hex(key, release_message(release_tag, manifest));
  if (!release) return std::move(release).error().context("sign release message");
  manifest.signature = std::move(*release);
  if (manifest.stage) {
    auto stage = sign_hex(key, stage_message(stage_tag, manifest.version, *manifest.stage));
    if (!stage) return std::move(stage).error().context("sign stage message");
    manifest.stage->signature = std::move(*stage);
  }
  return {};
}

Result<std::string> manifest_json(const UpdateManifest& m) {
  nlohmann::ordered_json j;
  j["version"] = m.version;
  j["notes"] = m.notes;
  j["url"] = m.url;
  j["sha256"] = m.sha256;
  j["bytes"] = m.bytes;
  j["signature"] = m.signature;
  if (m.stage) j["stage"] = stage_json(*m.stage);
  // dump throws, for example on strings that are not valid UTF-8, so the exception is turned into
  // an Error instead of escaping.
  try {
    return j.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what()).context("write manifest JSON");
  }
}

Result<ArtifactFacts> describe_artifact(const std::filesystem::path& file) {
  // errno is cleared first, so an open failure that sets no errno is reported as EIO rather than
  // as a leftover value.
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::from_errno(errno ? errno : EIO).context("open " + file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return openssl_error("cannot start SHA-256");
  }
  ArtifactFacts facts;
  char buffer[65536];
  // Each read asks for 64 KiB. The last read returns fewer bytes and leaves the stream failed, so
  // that partial chunk is hashed before the state is tested. For example, a 100000-byte file is
  // hashed as 65536 and then 34464 bytes, and bytes ends at 100000.
  for (;;) {
    in.read(buffer, sizeof buffer);
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n > 0) {
      EVP_DigestUpdate(ctx.get(), buffer, n);
      facts.bytes += n;
    }
    if (!in) {
      // Only badbit means a read error. End of file with failbit set is the normal way out of the
      // loop.
      if (in.bad()) return Error::from_errno(errno ? errno : EIO).context("read " + file.string());
      break;
    }
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) return openssl_error("SHA-256 failed");
  facts.sha256_hex = encode_hex(digest);
  return facts;
}

}  // namespace vornell::tools
