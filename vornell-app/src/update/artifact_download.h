// Fetching one update artifact into a file, checked against the manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/app_config.h"
#include "support/result.h"
#include "update/https_client.h"

namespace vornell {

// No artifact is accepted above this many bytes, whatever the manifest says.
inline constexpr std::uint64_t kArtifactSizeCap = 536'870'912;
// Progress is reported at the start, after every this many bytes, and at the expected end.
inline constexpr std::uint64_t kProgressStepBytes = 131'072;

// How the target file comes to be.
enum class TargetFile {
  // Whatever file stands at the target is removed first; the file is created anew.
  replace,
  // Created only when nothing at all has the target's name (an existing file,
  // folder or link fails "create temp download file"), never through a link,
  // and its owner may run it: a program that is run once it has been checked.
  new_program,
};

struct DownloadOptions {
  // Every url must begin with this text byte for byte (the update base URL).
  std::string allowed_prefix;
  TargetFile target_file = TargetFile::replace;
  // Client settings; the program's (download_options) are connect 10 s,
  // read 60 s, at least 1 KiB in every 30 s, 5 redirects. user_agent should
  // be "Vornell/<running version>".
  HttpsOptions https;
};

// The options the program uses, from its build constants.
DownloadOptions download_options(const AppConfig& config);

// Called with (bytes received so far, expected bytes): once with 0 before the
// first byte, then whenever 128 KiB more arrived, and when the expected size is
// reached. Runs on the downloading thread.
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Downloads url to target and accepts it only when it holds exactly
// expected_bytes bytes whose SHA-256 is expected_sha256 (hex, any case,
// white space around it ignored). With TargetFile::replace an existing target
// is removed first, once url has passed the prefix test. The digest is taken
// of the bytes as they are written to the file this call created. The target
// never holds more than expected_bytes bytes. Blocking.
//
// Failures (outermost text, what stays at target):
//   "download URL outside allowed origin prefix"       target untouched
//   "download update artifact" over the client error   absent
//   "create temp download file" over the OS error      absent
//   "read update stream" over the client error         the bytes written so far
//   "downloaded file exceeded expected size (N bytes)" absent
//   "write update bytes" over the OS error             absent (a full disk is freed)
//   "artifact integrity mismatch (bytes A vs B, sha256 X vs Y)"  absent
[[nodiscard]] Status download_artifact(std::string_view url, const std::filesystem::path& target,
                                       std::string_view expected_sha256,
                                       std::uint64_t expected_bytes,
                                       const DownloadProgress& progress,
                                       const DownloadOptions& options);

}  // namespace vornell
