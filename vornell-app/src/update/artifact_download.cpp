#include "update/artifact_download.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/private_files.h"
#include "platform/thread.h"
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

// Hashes the body and writes it to the file on a thread of its own, so that
// the transfer's thread is left to receive and decrypt: a fixed ring of
// buffers lies between the two, so memory does not grow with the artifact.
// The bytes are hashed and written in the order they arrived.
class PieceSink {
 public:
  explicit PieceSink(std::FILE* file) : file_(file) {
    // Without a thread of its own the sink does its work on the caller's.
    auto worker = platform::start_thread({.name = "vornell-dl-sink"}, [this] { run(); });
    if (worker) worker_.emplace(std::move(*worker));
  }
  ~PieceSink() { static_cast<void>(finish()); }
  PieceSink(const PieceSink&) = delete;
  PieceSink& operator=(const PieceSink&) = delete;

  // Transfer thread: copies piece into the ring, waiting while it is full.
  // Fails with the write error once a write failed.
  Status push(std::span<const std::byte> piece) {
    if (!worker_) return consume(piece);
    while (!piece.empty()) {
      if (open_ == nullptr) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queued_ < kSlots || failure_; });
        if (failure_) return *failure_;
        // The sink reads only queued slots; the one after them is ours until it is queued.
        open_ = &slots_[(first_ + queued_) % kSlots];
        open_->size = 0;
      }
      const std::size_t take = std::min(piece.size(), open_->bytes.size() - open_->size);
      std::memcpy(open_->bytes.data() + open_->size, piece.data(), take);
      open_->size += take;
      piece = piece.subspan(take);
      if (open_->size == open_->bytes.size()) queue_open_slot();
    }
    return {};
  }

  // Waits until every queued piece is hashed and written (or a write failed)
  // and ends the thread. The first write error, if any.
  Status finish() {
    if (worker_) {
      if (open_ != nullptr && open_->size > 0) queue_open_slot();
      {
        std::lock_guard lock(mutex_);
        closing_ = true;
        changed_.notify_all();
      }
      static_cast<void>(worker_->join());
      worker_.reset();
    }
    std::lock_guard lock(mutex_);
    if (failure_) return *failure_;
    return {};
  }

  // After finish: 64 lowercase hexadecimal digits.
  std::string hex_digest() { return sha_.hex_digest(); }

 private:
  // Slots of four pieces, so that the two threads meet once per 256 KiB; the
  // ring of 2 MiB rides out a slow write without stalling the transfer.
  static constexpr std::size_t kSlots = 8;
  struct Slot {
    std::vector<std::byte> bytes = std::vector<std::byte>(4 * kHttpsPieceBytes);
    std::size_t size = 0;
  };

  void queue_open_slot() {
    std::lock_guard lock(mutex_);
    open_ = nullptr;
    ++queued_;
    changed_.notify_all();
  }

  // Hashing comes first, as the file is checked against what was hashed.
  Status consume(std::span<const std::byte> piece) {
    sha_.update(piece);
    if (std::fwrite(piece.data(), 1, piece.size(), file_) != piece.size()) {
      return Error::from_errno(errno ? errno : EIO).context("write update bytes");
    }
    return {};
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return queued_ > 0 || closing_; });
      if (queued_ == 0) return;
      const Slot& slot = slots_[first_];
      lock.unlock();
      Status done = consume(std::span<const std::byte>(slot.bytes.data(), slot.size));
      lock.lock();
      if (!done) {
        // Later pieces are dropped: the file keeps what was written before the failure.
        failure_ = std::move(done).error();
        changed_.notify_all();
        return;
      }
      first_ = (first_ + 1) % kSlots;
      --queued_;
      changed_.notify_all();
    }
  }

  std::FILE* const file_;
  Sha256 sha_;
  std::optional<platform::Thread> worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<Slot, kSlots> slots_;
  std::size_t first_ = 0;   // the oldest queued slot
  std::size_t queued_ = 0;  // slots holding bytes not yet written
  Slot* open_ = nullptr;    // the slot being filled, transfer thread only
  bool closing_ = false;
  std::optional<Error> failure_;
};

// Writes the body to the target while checking and hashing it.
class ArtifactWriter final : public HttpsReceiver {
 public:
  ArtifactWriter(const fs::path& target, TargetFile kind, std::uint64_t expected_bytes,
                 const DownloadProgress& progress)
      : target_(target), kind_(kind), expected_bytes_(expected_bytes), progress_(progress) {}
  ~ArtifactWriter() override { static_cast<void>(close()); }

  Status on_head() override {
    const bool program = kind_ == TargetFile::new_program;
    auto created = platform::create_new_file(target_, {.runnable = program, .replace_existing = !program});
    if (!created) return std::move(created).error().context("create temp download file");
    file_ = *created;
    // Unbuffered: each piece goes to the file as a whole, and a failing
    // write shows up at the piece that caused it.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    sink_.emplace(file_);
    report(0);
    return {};
  }

  Status on_piece(std::span<const std::byte> piece) override {
    downloaded_ += piece.size();
    // Checked before hashing or writing, so the file never grows past the limit.
    if (downloaded_ > kArtifactSizeCap || downloaded_ > expected_bytes_) {
      static_cast<void>(close());
      remove_ignoring_errors(target_);
      return Error("downloaded file exceeded expected size (" + std::to_string(expected_bytes_) +
                   " bytes)");
    }
    if (Status queued = sink_->push(piece); !queued) {
      static_cast<void>(close());
      return queued;
    }
    if (downloaded_ - last_reported_ >= kProgressStepBytes || downloaded_ == expected_bytes_) {
      report(downloaded_);
    }
    return {};
  }

  // Writes out what was queued and closes the file: the first write error,
  // or the close's own when it lost written bytes. A file that could not be
  // written is removed at once: the disk is likely full, and a partial
  // artifact would keep it so while the program runs.
  Status close() {
    if (!file_) return {};
    Status written = sink_->finish();
    const bool closed = std::fclose(file_) == 0;
    const int code = errno ? errno : EIO;
    file_ = nullptr;
    if (written && !closed) written = Error::from_errno(code).context("write update bytes");
    if (!written) remove_ignoring_errors(target_);
    return written;
  }

  std::uint64_t downloaded() const { return downloaded_; }
  // After close.
  std::string hex_digest() { return sink_ ? sink_->hex_digest() : Sha256().hex_digest(); }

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
  std::optional<PieceSink> sink_;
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
  options.https.min_bytes = config.download_min_bytes;
  options.https.min_bytes_window = config.download_min_bytes_window;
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
        // The bytes received before the failure are kept, as far as they could be written.
        if (Status written = writer.close(); !written) return written;
        return std::move(got).error().context("read update stream");
      case HttpsStage::receiver:
        return std::move(got).error();
    }
  }
  if (Status written = writer.close(); !written) return written;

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
