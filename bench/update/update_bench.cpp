// Prints throughput figures; asserts nothing.
//
//   download: download_artifact (HTTPS, SHA-256, write) of a 256 MiB file from
//             the local HTTPS host, against `curl -o` followed by `sha256sum`.
//   extract:  extract_zip_safely of a ~200 MiB archive of mixed files, against
//             `unzip -q -o`.
// Each side runs three times; the best run counts.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "https_host.h"
#include "scratch_dir.h"
#include "update/artifact_download.h"
#include "update/zip_extraction.h"

namespace fs = std::filesystem;
using namespace vornell;

namespace {

double best_seconds(const std::function<void()>& run) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string random_bytes(std::size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

std::string text_bytes(std::size_t n, std::mt19937_64& rng) {
  static const char* words[] = {"update ", "vornell ", "runtime ", "staging ", "python ",
                                "bundle ", "archive\n", "the ", "of ", "and "};
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += words[rng() % 10];
  s.resize(n);
  return s;
}

std::string sha256_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string buf(1 << 20, '\0');
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char d[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, d, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned char b : d) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return hex;
}

void print_row(const char* what, double mib, double ours, double theirs, const char* tool) {
  std::printf("%-9s %7.1f MiB  vornell %8.1f MiB/s  %-22s %8.1f MiB/s  ratio %.2f\n", what, mib, mib / ours, tool,
              mib / theirs, theirs / ours);
}

void bench_download(const fs::path& work) {
  testing::HttpsHost host(work / "host");
  constexpr std::size_t kBytes = 256u << 20;
  std::mt19937_64 rng(1);
  const fs::path file = host.put("drops/vornell/big.bin", random_bytes(kBytes, rng));
  const std::string sha = sha256_of_file(file);
  const std::string url = host.url("drops/vornell/big.bin");
  const fs::path ca = work / "host" / "certs" / "ca.pem";

  DownloadOptions options;
  options.allowed_prefix = host.url("drops/vornell/");
  options.https.ca_bundle_pem = host.ca_pem();
  options.https.user_agent = "Vornell/bench";
  const fs::path target = work / "big.zip.tmp";
  const double ours = best_seconds([&] {
    Status s = download_artifact(url, target, sha, kBytes, {}, options);
    if (!s) {
      std::fprintf(stderr, "download failed: %s\n", s.error().render().c_str());
      std::exit(1);
    }
  });
  const fs::path curl_out = work / "curl.bin";
  const double theirs = best_seconds([&] {
    run_or_die("curl -sS --cacert '" + ca.string() + "' -o '" + curl_out.string() + "' '" + url +
               "' && sha256sum '" + curl_out.string() + "' >/dev/null");
  });
  print_row("download", kBytes / 1048576.0, ours, theirs, "curl -o + sha256sum");
}

void bench_extract(const fs::path& work) {
  // Mixed content: many small text files, medium binaries, a few large ones.
  const fs::path tree = work / "tree";
  std::mt19937_64 rng(2);
  std::uint64_t total = 0;
  auto put = [&](const fs::path& rel, const std::string& bytes) {
    fs::create_directories((tree / rel).parent_path());
    std::ofstream(tree / rel, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    total += bytes.size();
  };
  for (int i = 0; i < 4000; ++i) put("lib/pkg" + std::to_string(i % 40) + "/mod" + std::to_string(i) + ".py", text_bytes(6'000 + rng() % 20'000, rng));
  for (int i = 0; i < 120; ++i) put("bin/ext" + std::to_string(i) + ".so", random_bytes(1'000'000 + rng() % 500'000, rng));
  for (int i = 0; i < 4; ++i) put("data/blob" + std::to_string(i) + ".dat", random_bytes(12u << 20, rng));
  const fs::path zip = work / "bundle.zip";
  run_or_die("cd '" + tree.string() + "' && zip -q -r '" + zip.string() + "' .");
  const double zip_mib = static_cast<double>(fs::file_size(zip)) / 1048576.0;

  const fs::path staging = work / "app.staging";
  const double ours = best_seconds([&] {
    Status s = extract_zip_safely(zip, staging);
    if (!s) {
      std::fprintf(stderr, "extract failed: %s\n", s.error().render().c_str());
      std::exit(1);
    }
  });
  const fs::path out = work / "unzip-out";
  const double theirs = best_seconds([&] {
    fs::remove_all(out);
    run_or_die("unzip -q -o '" + zip.string() + "' -d '" + out.string() + "'");
  });
  std::printf("archive   %7.1f MiB compressed, %.1f MiB in %zu files\n", zip_mib, total / 1048576.0,
              static_cast<std::size_t>(4124));
  print_row("extract", total / 1048576.0, ours, theirs, "unzip -q -o");
}

}  // namespace

int main() {
  testing::ScratchDir work;
  bench_download(work.path() / "download");
  bench_extract(work.path() / "extract");
  std::printf("ratio = tool time / vornell time (above 1: vornell is faster)\n");
  return 0;
}
