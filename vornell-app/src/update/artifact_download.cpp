#include "update/artifact_download.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/private_files.h"
#include "support/unicode_text.h"

namespace vornell {

namespace fs = std::filesystem;

namespace {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::span<const std::byte> bytes) {
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
  }
  // 64 lowercase hexadecimal digits.
  std::string hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += kDigits[digest[i] >> 4];
      out += kDigits[digest[i] & 15];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Removes a file (or a link); a folder, even an empty one, stays.
void remove_ignoring_errors(const fs::path& path) {
  std::error_code ignored;
  if (fs::is_directory(fs::symlink_status(path, ignored))) return;
  fs::remove(path, ignored);
}

// Writes the body to the target while checking and hashing it.
class ArtifactWriter final : public HttpsReceiver {
 public:
  ArtifactWriter(const fs::path& target, TargetFile kind, std::uint64_t expected_bytes,
                 const DownloadProgress& progress)
      : target_(target), kind_(kind), expected_bytes_(expected_bytes), progress_(progress) {}
  ~ArtifactWriter() override { close(); }

  Status on_head() override {
    if (kind_ == TargetFile::new_program) {
      auto created = platform::create_new_file(target_, {.runnable = true});
      if (!created) return std::move(created).error().context("create temp download file");
      file_ = *created;
    } else {
      file_ = std::fopen(target_.c_str(), "wb");
      if (!file_) return Error::from_errno(errno).context("create temp download file");
    }
    // Unbuffered: each piece goes to the file before the next is read, and a
    // failing write shows up at the piece that caused it.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    report(0);
    return {};
  }

  Status on_piece(std::span<const std::byte> piece) override {
    downloaded_ += piece.size();
    // Checked before hashing or writing, so the file never grows past the limit.
    if (downloaded_ > kArtifactSizeCap || downloaded_ > expected_bytes_) {
      close();
      remove_ignoring_errors(target_);
      return Error("downloaded file exceeded expected size (" + std::to_string(expected_bytes_) +
                   " bytes)");
    }
    sha_.update(piece);
    if (std::fwrite(piece.data(), 1, piece.size(), file_) != piece.size()) {
      const int code = errno ? errno : EIO;
      close();
      return Error::from_errno(code).context("write update bytes");
    }
    if (downloaded_ - last_reported_ >= kProgressStepBytes || downloaded_ == expected_bytes_) {
      report(downloaded_);
    }
    return {};
  }

  // Closes the file; false with errno set when the close lost written bytes.
  bool close() {
    if (!file_) return true;
    const bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    return ok;
  }

  std::uint64_t downloaded() const { return downloaded_; }
  std::string hex_digest() { return sha_.hex_digest(); }

 private:
  void report(std::uint64_t done) {
    last_reported_ = done;
    if (progress_) progress_(done, expected_bytes_);
  }

  const fs::path& target_;
  const TargetFile kind_;
  const std::uint64_t expected_bytes_;
  const DownloadProgress& progress_;
  std::FILE* file_ = nullptr;
  Sha256 sha_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t last_reported_ = 0;
};

}  // namespace

DownloadOptions download_options(const AppConfig& config) {
  DownloadOptions options;
  options.allowed_prefix = config.update_base_url;
  options.https.ca_bundle_pem = config.ca_bundle_pem;
  options.https.user_agent = "Vornell/" + config.version;
  options.https.connect_timeout = config.download_connect_timeout;
  options.https.read_timeout = config.download_read_timeout;
  return options;
}

Status download_artifact(std::string_view url, const fs::path& target, std::string_view expected_sha256,
                         std::uint64_t expected_bytes, const DownloadProgress& progress,
                         const DownloadOptions& options) {
  // Only the URL given is tested; redirects are left to the client.
  if (!url.starts_with(options.allowed_prefix)) {
    return Error("download URL outside allowed origin prefix");
  }
  // A new program's name must be free already; removing what stands there
  // would only make room for whoever planted it to race us.
  if (options.target_file == TargetFile::replace) remove_ignoring_errors(target);

  ArtifactWriter writer(target, options.target_file, expected_bytes, progress);
  HttpsResult got = https_get(url, options.https, writer);
  if (!got) {
    switch (got.stage()) {
      case HttpsStage::request:
        return std::move(got).error().context("download update artifact");
      case HttpsStage::body:
        writer.close();
        return std::move(got).error().context("read update stream");
      case HttpsStage::receiver:
        return std::move(got).error();
    }
  }
  if (!writer.close()) return Error::from_errno(errno ? errno : EIO).context("write update bytes");

  const std::string digest = writer.hex_digest();
  if (writer.downloaded() == expected_bytes &&
      equal_ignoring_ascii_case(digest, trim_white_space(expected_sha256))) {
    return {};
  }
  remove_ignoring_errors(target);
  // The expected digest is shown exactly as the manifest wrote it.
  return Error("artifact integrity mismatch (bytes " + std::to_string(writer.downloaded()) + " vs " +
               std::to_string(expected_bytes) + ", sha256 " + digest + " vs " +
               std::string(expected_sha256) + ")");
}

}  // namespace vornell
