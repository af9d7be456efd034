// Prints how long extract_zip_safely takes against tools that produce the
// same tree in the same run; asserts nothing.
//
//   big:   ~200 MiB in four deflated files
//   small: 20,000 deflated files of 1-8 KiB in 200 folders
//
// Floors: `cp -r` of the extracted tree (no inflating at all) and `bsdtar -xf`
// of the same archive, when bsdtar is installed. For the big archive also
// extract_zip_safely of an archive that holds only its largest file: entries
// are inflated in parallel but each on one core, so with a few big files the
// whole can never take less than that one. Every contender writes into a
// folder that was removed before its clock starts, and the contenders take
// turns within each round in an order that rotates from round to round.
// The figure that counts is "vornell / floor": the median time of ours divided
// by the floor's median time (below 1: ours is faster). The run prints the
// CPUs it may use and the machine's load: the ratios hold only while the
// contenders get the same idle cores (see bench/README.md).
//
//   extract_bench [--rounds N] [--only big|small] [--cpus LIST]   (7 rounds unless told, at least 7)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cpu_setting.h"
#include "platform/thread.h"
#include "scratch_dir.h"
#include "update/zip_extraction.h"

namespace fs = std::filesystem;
using namespace vornell;

namespace {

struct Contender {
  std::string name;
  std::function<void()> prepare;  // untimed
  std::function<void()> run;
  std::vector<double> seconds;

  double median() const {
    std::vector<double> v = seconds;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
};

// Enough for a median that one disturbed round cannot move.
constexpr int kMinRounds = 7;
int g_rounds = kMinRounds;

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

bool have_tool(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// Text-like bytes that deflate about as well as source code and libraries do.
std::string compressible_bytes(std::size_t n, std::mt19937_64& rng) {
  static const char* words[] = {"update ", "vornell ", "runtime ", "staging ", "python ", "bundle ",
                                "archive\n", "the ", "of ", "and ", "0x", "{", "}", ";\n"};
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    const std::uint64_t r = rng();
    if (r % 4 == 0) {
      for (int i = 0; i < 6; ++i) s += static_cast<char>('a' + (r >> (8 + 5 * i)) % 26);
    } else {
      s += words[(r >> 8) % 14];
    }
  }
  s.resize(n);
  return s;
}

void take_turns(std::vector<Contender>& contenders) {
  for (int round = 0; round < g_rounds; ++round) {
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      Contender& c = contenders[(k + static_cast<std::size_t>(round)) % contenders.size()];
      c.prepare();
      run_or_die("sync");  // no contender pays for the previous one's dirty pages
      const auto start = std::chrono::steady_clock::now();
      c.run();
      c.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
}

// The path below tree of its largest file.
fs::path largest_file(const fs::path& tree) {
  fs::path largest;
  std::uintmax_t size = 0;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_regular_file() && e.file_size() > size) {
      size = e.file_size();
      largest = fs::relative(e.path(), tree);
    }
  }
  return largest;
}

Contender extraction(std::string name, const fs::path& zip, const fs::path& staging) {
  return {std::move(name), [staging] { fs::remove_all(staging); }, [zip, staging] {
            Status s = extract_zip_safely(zip, staging);
            if (!s) {
              std::fprintf(stderr, "extract failed: %s\n", s.error().render().c_str());
              std::exit(1);
            }
          }, {}};
}

void bench_archive(const char* what, const fs::path& work, const std::function<std::uint64_t(const fs::path&)>& fill,
           bool with_largest_alone) {
  const fs::path tree = work / "tree";
  const std::uint64_t bytes = fill(tree);
  const fs::path zip = work / "bundle.zip";
  run_or_die("cd '" + tree.string() + "' && zip -q -r -6 '" + zip.string() + "' .");
  const fs::path largest_zip = work / "largest.zip";
  if (with_largest_alone) {
    run_or_die("cd '" + tree.string() + "' && zip -q -6 '" + largest_zip.string() + "' '" +
               largest_file(tree).string() + "'");
  }
  std::printf("%-5s %.1f MiB in files, %.1f MiB zipped\n", what, bytes / 1048576.0,
              static_cast<double>(fs::file_size(zip)) / 1048576.0);

  const fs::path ours = work / "app.staging";
  const fs::path copy = work / "copy";
  const fs::path untar = work / "bsdtar";
  auto clear = [](const fs::path& p) { return [p] { fs::remove_all(p); }; };
  std::vector<Contender> contenders;
  contenders.push_back(extraction("vornell extract_zip_safely", zip, ours));
  contenders.push_back({"cp -r of the tree", clear(copy), [&] {
                          run_or_die("cp -r '" + tree.string() + "' '" + copy.string() + "'");
                        }, {}});
  if (have_tool("bsdtar")) {
    contenders.push_back({"bsdtar -xf", [&] { fs::remove_all(untar); fs::create_directories(untar); }, [&] {
                            run_or_die("bsdtar -xf '" + zip.string() + "' -C '" + untar.string() + "'");
                          }, {}});
  } else {
    std::printf("%-5s bsdtar not installed: that floor is left out\n", what);
  }
  if (with_largest_alone) contenders.push_back(extraction("vornell, largest file alone", largest_zip, work / "alone"));
  take_turns(contenders);

  const Contender& vornell = contenders.front();
  for (const Contender& c : contenders) {
    std::printf("%-5s %-28s median %7.3f s  best %7.3f s  (%d rounds)", what, c.name.c_str(), c.median(), c.best(),
                g_rounds);
    if (&c != &vornell) std::printf("  vornell / floor %.2f", vornell.median() / c.median());
    std::printf("\n");
  }
  std::fflush(stdout);
  fs::remove_all(work);
}

std::uint64_t fill_big(const fs::path& tree) {
  std::mt19937_64 rng(7);
  std::uint64_t total = 0;
  fs::create_directories(tree / "data");
  for (int i = 0; i < 4; ++i) {
    const std::string bytes = compressible_bytes(50u << 20, rng);
    std::ofstream(tree / "data" / ("blob" + std::to_string(i) + ".dat"), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    total += bytes.size();
  }
  return total;
}

std::uint64_t fill_small(const fs::path& tree) {
  std::mt19937_64 rng(8);
  std::uint64_t total = 0;
  for (int i = 0; i < 20'000; ++i) {
    const fs::path folder = tree / "lib" / ("pkg" + std::to_string(i % 200));
    if (i < 200) fs::create_directories(folder);
    const std::string bytes = compressible_bytes(1'024 + rng() % 7'168, rng);
    std::ofstream(folder / ("mod" + std::to_string(i) + ".py"), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    total += bytes.size();
  }
  return total;
}

}  // namespace

void print_usage(std::FILE* to) {
  std::fprintf(to,
               "usage: extract_bench [--rounds N] [--only big|small] [--cpus LIST]\n"
               "  --rounds N    rounds of turns, at least %d (default %d)\n"
               "  --only WHAT   only the big-file or only the small-file archive\n"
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
  std::printf("extract: %d rounds, contenders taking turns in a rotating order; %s; %u CPUs for extraction\n",
              g_rounds, vornell::bench::cpu_setting().c_str(), vornell::platform::usable_cpu_count());
  testing::ScratchDir work;
  if (only.empty() || only == "big") bench_archive("big", work.path() / "big", fill_big, true);
  if (only.empty() || only == "small") bench_archive("small", work.path() / "small", fill_small, false);
  std::printf("ended on %s\n", vornell::bench::cpu_setting().c_str());
  return 0;
}
