/*
 * Runs download_artifact against a local HTTPS test host that serves a fixed 300,000-byte bundle
 * and can be told through query parameters to redirect, stall, drip or drop. Each test checks the
 * returned error text, the progress reports, and what is left at the target path. The fixture
 * builds DownloadOptions from an AppConfig whose update base URL limits where downloads may come
 * from.
 */
#include "update/artifact_download.h"

#include <openssl/evp.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "https_host.h"
#include "file_size_limit.h"
#include "scratch_dir.h"
#include "test_files.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Reports = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Gives the lower-case hex SHA-256 of the input, high nibble first, so a digest byte 0xa5 becomes
// "a5".
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned char b : digest) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

// Lets the tests check that the digest comparison ignores letter case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Builds deterministic content. The i / 251 term shifts the pattern every 251 bytes; for example,
// byte 251 is (1757 + 1) & 0xff = 222.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

class DownloadArtifactTest : public ::testing::Test {
 protected:
  DownloadArtifactTest() {
    AppConfig config;
    config.version = "0.1.3";
    // Downloads are accepted only from URLs under this prefix on the test host.
    config.update_base_url = host_.url("drops/vornell/");
    config.ca_bundle_pem = host_.ca_pem();
    options_ = download_options(config);
    // Bounds that only catch a hang: on a busy machine the host's interpreter
    // may take seconds over a handshake or a reply. Tests of a time-out set
    // their own, against a host that stalls far longer.
    options_.https.read_timeout = 60s;
    options_.https.connect_timeout = 60s;
    host_.put("drops/vornell/bundle.zip", bytes_);
  }

  // Wraps download_artifact with a progress callback that records the largest target size seen
  // during the download and, optionally, every (done, total) report.
  Status download(const std::string& url, std::string_view sha, std::uint64_t size,
                  Reports* reports = nullptr) {
    return download_artifact(url, target_, sha, size,
                             [&](std::uint64_t done, std::uint64_t total) {
                               // The file never holds more than was promised.
                               std::error_code ec;
                               max_seen_ = std::max<std::uint64_t>(max_seen_, fs::file_size(target_, ec));
                               if (reports) reports->emplace_back(done, total);
                             },
                             options_);
  }

  testing::ScratchDir dir_;
  testing::HttpsHost host_{dir_.path()};
  DownloadOptions options_;
  // 300,000 bytes cross the 128 KiB progress steps twice, at 131,072 and 262,144, before the end.
  const std::string bytes_ = pattern_bytes(300'000);
  const std::string sha_ = sha256_hex(bytes_);
  const fs::path target_ = dir_.path() / "bundle.zip.tmp";
  std::uint64_t max_seen_ = 0;
};

TEST_F(DownloadArtifactTest, AcceptsTheFileAndReportsProgressAtTheStartEvery128KiBAndTheEnd) {
  Reports reports;
  Status s = download(host_.url("drops/vornell/bundle.zip"), sha_, 300'000, &reports);
  ASSERT_TRUE(s.ok()) << s.error().render();
  // Reports come at 0, after each whole 131,072 bytes, and once at the full size. No duplicate
  // report appears at the end.
  EXPECT_EQ(reports, (Reports{{0, 300'000}, {131'072, 300'000}, {262'144, 300'000}, {300'000, 300'000}}));
  EXPECT_EQ(testing::read_file(target_), bytes_);
  // The host logs each request's path and agent string. The agent string carries config.version,
  // and a single entry shows there was one request with no retry.
  EXPECT_EQ(host_.requests(), std::vector<std::string>{"/drops/vornell/bundle.zip Vornell/0.1.3"});
}

TEST_F(DownloadArtifactTest, MatchesTheDigestWhateverItsCaseAndSurroundingWhiteSpace) {
  // Upper case, a trailing newline, and leading spaces or tabs with CRLF must all match the same
  // digest.
  for (const std::string& sha : {upper(sha_), sha_ + "\n", " \t" + upper(sha_) + "\r\n"}) {
    SCOPED_TRACE(sha);
    Status s = download(host_.url("drops/vornell/bundle.zip"), sha, 300'000);
    EXPECT_TRUE(s.ok()) << s.error().render();
  }
}

TEST_F(DownloadArtifactTest, AnEmptyArtifactIsReportedOnceAtZero) {
  host_.put("drops/vornell/empty", "");
  Reports reports;
  // The SHA-256 of empty input with a size of 0. The target must still exist afterwards as an
  // empty regular file.
  Status s = download(host_.url("drops/vornell/empty"), sha256_hex(""), 0, &reports);
  ASSERT_TRUE(s.ok()) << s.error().render();
  EXPECT_EQ(reports, (Reports{{0, 0}}));
  EXPECT_TRUE(fs::is_regular_file(target_));
}

TEST_F(DownloadArtifactTest, EachFailureHasItsTextAndLeavesTheTargetAsDocumented) {
  const std::string port = std::to_string(host_.port());
  const std::string good = host_.url("drops/vornell/bundle.zip");
  const std::string wrong_sha(64, '0');
  // untouched means the URL was refused before any request. absent means the target was removed.
  // partial means exactly the received prefix remains.
  enum class Left { untouched, absent, partial };
  struct Case {
    std::string name;
    std::string url;
    std::string sha;
    std::uint64_t size;
    std::string error;
    Left left;
    std::uint64_t partial_bytes = 0;
    // Most cases keep the fixture's 60 s bound. Only the stall cases shorten it.
    std::chrono::milliseconds read_timeout = 60s;
  };
  const Case cases[] = {
      {"another host", "https://localhost:" + port + "/drops/vornell/bundle.zip", sha_, 300'000,
       "download URL outside allowed origin prefix", Left::untouched},
      {"plain http", "http://127.0.0.1:" + port + "/drops/vornell/bundle.zip", sha_, 300'000,
       "download URL outside allowed origin prefix", Left::untouched},
      {"outside the drops folder", host_.url("drops/bundle.zip"), sha_, 300'000,
       "download URL outside allowed origin prefix", Left::untouched},
      {"not found", host_.url("drops/vornell/missing.zip"), sha_, 300'000,
       "download update artifact: HTTP status 404", Left::absent},
      {"redirect loop", good + "?hops=50", sha_, 300'000,
       "download update artifact: Number of redirects hit maximum amount", Left::absent},
      {"302 to 404", good + "?redirect=/drops/vornell/missing.zip", sha_, 300'000,
       "download update artifact: HTTP status 404", Left::absent},
      {"300 to 404", good + "?redirect=/drops/vornell/missing.zip&redirect_status=300", sha_, 300'000,
       "download update artifact: HTTP status 404", Left::absent},
      {"304 to 404", good + "?redirect=/drops/vornell/missing.zip&redirect_status=304", sha_, 300'000,
       "download update artifact: HTTP status 404", Left::absent},
      {"305 to 404", good + "?redirect=/drops/vornell/missing.zip&redirect_status=305", sha_, 300'000,
       "download update artifact: HTTP status 404", Left::absent},
      {"a loop of 300s", good + "?hops=50&redirect_status=300", sha_, 300'000,
       "download update artifact: Number of redirects hit maximum amount", Left::absent},
      {"redirect to plain http", good + "?redirect=http://127.0.0.1:" + port + "/drops/vornell/bundle.zip",
       sha_, 300'000, "download update artifact: Unsupported protocol", Left::absent},
      // The host stalls far beyond the read time-out, which is left long
      // enough for what comes before the stall on a busy machine.
      {"stall before the head", good + "?stall_head=600", sha_, 300'000,
       "download update artifact: no data received within the read time-out", Left::absent, 0, 4s},
      {"stall in the body", good + "?stall_at=70000&stall=600", sha_, 300'000,
       "read update stream: no data received within the read time-out", Left::partial, 70'000, 4s},
      {"dropped mid-body", good + "?close_at=200000", sha_, 300'000,
       "read update stream: Transferred a partial file", Left::partial, 200'000},
      {"one byte more than the manifest promises", good, sha_, 299'999,
       "downloaded file exceeded expected size (299999 bytes)", Left::absent},
      {"far more than the manifest promises", good, sha_, 1'000,
       "downloaded file exceeded expected size (1000 bytes)", Left::absent},
      {"one byte fewer than the manifest promises", good, sha_, 300'001,
       "artifact integrity mismatch (bytes 300000 vs 300001, sha256 " + sha_ + " vs " + sha_ + ")",
       Left::absent},
      {"another digest", good, " " + upper(wrong_sha) + "\n", 300'000,
       "artifact integrity mismatch (bytes 300000 vs 300000, sha256 " + sha_ + " vs  " +
           upper(wrong_sha) + "\n)",
       Left::absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Each case starts from a three-byte "old" file, so a leftover, a removal and a truncation
      // can each be told apart.
      std::ofstream(target_, std::ios::binary) << "old";
    }
    max_seen_ = 0;
    // Set on every pass, because a stall case's 4 s bound would otherwise carry over to the next
    // case.
    options_.https.read_timeout = c.read_timeout;
    Status s = download(c.url, c.sha, c.size);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().render(), c.error);
    // Whatever the failure, the file never grew beyond the promised size at any progress report.
    EXPECT_LE(max_seen_, c.size);
    switch (c.left) {
      case Left::untouched:
        EXPECT_EQ(testing::read_file(target_), "old");
        break;
      case Left::absent:
        EXPECT_FALSE(fs::exists(target_));
        break;
      case Left::partial:
        EXPECT_EQ(testing::read_file(target_), bytes_.substr(0, c.partial_bytes));
        break;
    }
  }
}

TEST_F(DownloadArtifactTest, AHostThatDripsBytesIsCutOffByTheByteFloor) {
  const std::string good = host_.url("drops/vornell/bundle.zip");
  struct Case {
    std::string name;
    std::string query;
    std::uint64_t min_bytes;
    std::chrono::milliseconds window;
    std::string error;  // empty: the download succeeds
    bool head_arrived;  // a partial file stays
  };
  // The cut-offs hold on any machine: a busy one only drips slower. The
  // windows leave a busy host seconds to answer before its drip starts (the
  // window counts from the connection).
  const Case cases[] = {
      {"a dripping head", "?drip_head=0.2", 1024, 3s,
       "download update artifact: fewer than 1024 bytes received in 3 s", false},
      {"a dripping body", "?drip=0.2", 1024, 10s, "read update stream: fewer than 1024 bytes received in 10 s", true},
      // Every byte counts, the head's too: its 62 bytes, 150 ms apart, last
      // longer than a window, while a window needs only two of them, so a
      // slow host that keeps above the floor is let finish.
      {"a slow head above the floor", "?drip_head=0.15", 2, 8s, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each byte well inside the read time-out (which sees the head a whole line at a time).
    options_.https.read_timeout = 60s;
    options_.https.min_bytes = c.min_bytes;
    options_.https.min_bytes_window = c.window;
    Status s = download(good + c.query, sha_, 300'000);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().render();
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().render(), c.error);
    // A failure before the head removes the target. A failure in the body keeps the bytes already
    // written, and the checks below require them to be fewer than 1024 and a prefix of the bundle.
    EXPECT_EQ(fs::exists(target_), c.head_arrived);
    if (c.head_arrived) {
      const std::string kept = testing::read_file(target_);
      EXPECT_LT(kept.size(), 1024u);
      EXPECT_EQ(kept, bytes_.substr(0, kept.size()));
    }
  }
}

TEST(DownloadOptionsTest, TheProgramCutsOffADownloadBelowOneKiBInThirtySeconds) {
  // Taken from the built-in configuration rather than the fixture. A total time-out of 0 s leaves
  // a download unbounded in overall length while it stays above the byte floor.
  const DownloadOptions options = download_options(AppConfig::built_in());
  EXPECT_EQ(options.https.min_bytes, 1024u);
  EXPECT_EQ(options.https.min_bytes_window, 30s);
  EXPECT_EQ(options.https.connect_timeout, 10s);
  EXPECT_EQ(options.https.read_timeout, 60s);
  EXPECT_EQ(options.https.total_timeout, 0s);
}

TEST_F(DownloadArtifactTest, AnUntrustedCertificateFailsBeforeAnythingIsWritten) {
  // With no PEM given, the client falls back to its embedded roots.
  options_.https.ca_bundle_pem.clear();  // the embedded roots do not know the test CA
  Status s = download(host_.url("drops/vornell/bundle.zip"), sha_, 300'000);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().render(),
            "download update artifact: SSL peer certificate or SSH remote key was not OK");
  // The handshake fails before any body arrives, and no target file is ever created.
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(DownloadArtifactTest, ATargetThatCannotBeCreatedFailsAfterTheRequest) {
  struct Case {
    std::string name;
    fs::path target;
    bool folder_there;  // an empty folder stands at the target and must stay
    std::string error;
  };
  const Case cases[] = {
      {"missing parent", dir_.path() / "no-such-folder" / "bundle.zip.tmp", false,
       "create temp download file: No such file or directory (os error 2)"},
      {"folder at target", dir_.path() / "folder.zip.tmp", true,
       "create temp download file: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty folder at the target path makes file creation fail with EISDIR.
    if (c.folder_there) fs::create_directories(c.target);
    // The callback is empty, and the target differs from the fixture's path.
    Status s = download_artifact(host_.url("drops/vornell/bundle.zip"), c.target, sha_, 300'000, {}, options_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().render(), c.error);
    EXPECT_EQ(fs::is_directory(c.target), c.folder_there);
    // The folder case must leave the folder, while the missing-parent case must create nothing.
    EXPECT_EQ(fs::exists(c.target), c.folder_there);
  }
}

// A write that fails (a full disk, a size limit) takes the partial file with
// it, so the disk is not left full while the program runs.
TEST_F(DownloadArtifactTest, AFailingWriteRemovesTheFile) {
  const Status s = [&] {
    // The 100,000-byte limit lasts only for this lambda's scope, so it is lifted before the
    // assertions run. Writing the 300,000-byte bundle hits it, and the write fails with EFBIG, os
    // error 27.
    const testing::FileSizeLimit limit(100'000);
    return download(host_.url("drops/vornell/bundle.zip"), sha_, 300'000);
  }();

  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().render(), "write update bytes: File too large (os error 27)");
  EXPECT_FALSE(fs::exists(target_));
}

}  // namespace
}  // namespace vornell
