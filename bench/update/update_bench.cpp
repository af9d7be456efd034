// Prints throughput figures; asserts nothing.
//
//   download: download_artifact (HTTPS, SHA-256, write) of a 200 MiB file from
//             the local HTTPS host, against its floor `curl -s -o /dev/null`
//             (the transfer alone: no hash, no file), and against `curl -o`
//             followed by `sha256sum` and by `openssl dgst -sha256` (which,
//             like us, uses the CPU's SHA instructions where there are any).
//             The goal is a ratio of at least 0.9 against the floor. The
//             tests' Python host serves far slower than a client can take, so
//             where `openssl` is installed its s_server -WWW serves the same
//             file with the same certificate, and that host is measured too.
//   extract:  extract_zip_safely of a ~200 MiB archive of mixed files, against
//             `unzip -q -o`.
// The contenders take turns within each round, and the order rotates from
// round to round, so that none profits from always going first or last. The
// run prints the CPUs it may use and the machine's load: the ratios hold only
// while the contenders get the same idle cores (see bench/README.md).
//
//   update_bench [--rounds N] [--only download|extract] [--cpus LIST]   (7 rounds unless told, at least 7)
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cpu_setting.h"
#include "free_port.h"
#include "https_host.h"
#include "scratch_dir.h"
#include "spawn_process.h"
#include "wait_until.h"
#include "update/artifact_download.h"
#include "update/zip_extraction.h"

namespace fs = std::filesystem;
using namespace vornell;

namespace {

struct Contender {
  Contender(std::string name_, std::function<void()> run_) : name(std::move(name_)), run(std::move(run_)) {}
  std::string name;
  std::function<void()> run;
  std::vector<double> seconds;  // one per round

  double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double median() const {
    std::vector<double> v = seconds;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
};

// Enough for a median that one disturbed round cannot move.
constexpr int kMinRounds = 7;
int g_rounds = kMinRounds;

// Round r runs the contenders starting from the r-th, wrapping around.
void take_turns(std::vector<Contender>& contenders) {
  for (int round = 0; round < g_rounds; ++round) {
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      Contender& c = contenders[(k + static_cast<std::size_t>(round)) % contenders.size()];
      const auto start = std::chrono::steady_clock::now();
      c.run();
      c.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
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

// The first contender is ours; the ratios compare medians.
void print_rows(const char* what, double mib, const std::vector<Contender>& contenders) {
  const Contender& ours = contenders.front();
  for (const Contender& c : contenders) {
    std::printf("%-9s %7.1f MiB  %-32s median %8.1f MiB/s  best %8.1f MiB/s", what, mib, c.name.c_str(),
                mib / c.median(), mib / c.best());
    if (&c != &ours) std::printf("  ratio %.2f", c.median() / ours.median());
    std::printf("\n");
  }
}

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// `openssl s_server -WWW` serving root over HTTPS with the test host's
// certificate; none when it does not come up.
struct OpensslHost {
  pid_t pid = -1;
  std::uint16_t port = 0;
  ~OpensslHost() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::unique_ptr<OpensslHost> start_openssl_host(const fs::path& root, const fs::path& certs) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) return nullptr;
  auto host = std::make_unique<OpensslHost>();
  host->port = testing::free_port();
  host->pid = testing::spawn_process(
      {"/bin/sh", "-c", "cd \"$0\" && exec openssl s_server -quiet -WWW -accept 127.0.0.1:$1 -cert \"$2\" -key \"$3\"",
       root.string(), std::to_string(host->port), (certs / "server.pem").string(), (certs / "server.key").string()},
      [&] {
        testing::SpawnOptions o;
        o.output = root.parent_path() / "s_server.log";
        return o;
      }());
  const std::uint16_t port = host->port;
  if (host->pid <= 0 || !testing::wait_until([port] { return accepts_connections(port); })) return nullptr;
  return host;
}

void bench_download_from(const char* what, const std::string& url, const std::string& prefix, const fs::path& ca,
                         const std::string& ca_pem, const std::string& sha, std::size_t bytes, const fs::path& work) {
  DownloadOptions options;
  options.allowed_prefix = prefix;
  options.https.ca_bundle_pem = ca_pem;
  options.https.user_agent = "Vornell/bench";
  const fs::path target = work / "big.zip.tmp";
  const fs::path curl_out = work / "curl.bin";
  const std::string curl_to = "curl -sS --cacert '" + ca.string() + "' -o ";
  const std::string curl = curl_to + "'" + curl_out.string() + "' '" + url + "'";
  std::vector<Contender> contenders = {
      {"vornell", [&] {
         Status s = download_artifact(url, target, sha, bytes, {}, options);
         if (!s) {
           std::fprintf(stderr, "download failed: %s\n", s.error().render().c_str());
           std::exit(1);
         }
       }},
      {"curl -s -o /dev/null (floor)", [&] { run_or_die(curl_to + "/dev/null '" + url + "'"); }},
      {"curl -o + sha256sum", [&] { run_or_die(curl + " && sha256sum '" + curl_out.string() + "' >/dev/null"); }},
      {"curl -o + openssl dgst -sha256",
       [&] { run_or_die(curl + " && openssl dgst -sha256 '" + curl_out.string() + "' >/dev/null"); }},
  };
  take_turns(contenders);
  print_rows(what, bytes / 1048576.0, contenders);
}

void bench_download(const fs::path& work) {
  testing::HttpsHost host(work / "host");
  constexpr std::size_t kBytes = 200u << 20;
  std::mt19937_64 rng(1);
  const fs::path file = host.put("drops/vornell/big.bin", random_bytes(kBytes, rng));
  const std::string sha = sha256_of_file(file);
  const fs::path certs = host.tls_dir();
  const fs::path ca = certs / "ca.pem";
  bench_download_from("download", host.url("drops/vornell/big.bin"), host.url("drops/vornell/"), ca, host.ca_pem(),
                      sha, kBytes, work);
  if (auto fast = start_openssl_host(host.root(), certs)) {
    const std::string base = "https://127.0.0.1:" + std::to_string(fast->port) + "/drops/vornell/";
    bench_download_from("dl-openssl", base + "big.bin", base, ca, host.ca_pem(), sha, kBytes, work);
  } else {
    std::printf("dl-openssl: openssl s_server did not come up; skipped\n");
  }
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
  const fs::path out = work / "unzip-out";
  std::vector<Contender> contenders = {
      {"vornell", [&] {
         Status s = extract_zip_safely(zip, staging);
         if (!s) {
           std::fprintf(stderr, "extract failed: %s\n", s.error().render().c_str());
           std::exit(1);
         }
       }},
      {"unzip -q -o", [&] {
         fs::remove_all(out);
         run_or_die("unzip -q -o '" + zip.string() + "' -d '" + out.string() + "'");
       }},
  };
  take_turns(contenders);
  std::printf("archive   %7.1f MiB compressed, %.1f MiB in %zu files\n", zip_mib, total / 1048576.0,
              static_cast<std::size_t>(4124));
  print_rows("extract", total / 1048576.0, contenders);
}

}  // namespace

void print_usage(std::FILE* to) {
  std::fprintf(to,
               "usage: update_bench [--rounds N] [--only download|extract] [--cpus LIST]\n"
               "  --rounds N    rounds of turns, at least %d (default %d)\n"
               "  --only WHAT   only the download or only the extraction figures\n"
               "%s",
               kMinRounds, kMinRounds, vornell::bench::kCpusHelp);
}

int main(int argc, char** argv) {
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      g_rounds = std::atoi(argv[++i]);
      if (g_rounds < kMinRounds) {
        std::fprintf(stderr, "--rounds: at least %d\n", kMinRounds);
        return 2;
      }
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (vornell::bench::take_cpus_option(argc, argv, i)) {
    } else if (arg == "--help") {
      print_usage(stdout);
      return 0;
    } else {
      print_usage(stderr);
      return 2;
    }
  }
  std::printf("update: %d rounds, contenders taking turns in a rotating order; %s\n", g_rounds,
              vornell::bench::cpu_setting().c_str());
  testing::ScratchDir work;
  if (only.empty() || only == "download") bench_download(work.path() / "download");
  if (only.empty() || only == "extract") bench_extract(work.path() / "extract");
  std::printf("ratio = median tool time / median vornell time (above 1: vornell is faster)\n");
  std::printf("ended on %s\n", vornell::bench::cpu_setting().c_str());
  return 0;
}
