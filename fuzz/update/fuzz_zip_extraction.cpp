// Feeds arbitrary bytes, as an archive file, to the update bundle extraction.
//
// Beyond crashes and sanitizer reports it checks what extraction promises
// whatever the archive holds: nothing appears beside the staging folder, and
// below it only plain files and folders. Each input is written to a private
// temporary folder of its own, removed before the next input.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "update/zip_extraction.h"

namespace {

namespace fs = std::filesystem;

fs::path make_work_dir() {
  std::string pattern = (fs::temp_directory_path() / "vornell-fuzz-zip-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

void expect_only_archive_and_staging(const fs::path& root, const fs::path& archive, const fs::path& staging) {
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path() != archive && entry.path() != staging) std::abort();
  }
  std::error_code ec;
  if (!fs::exists(staging, ec)) return;
  if (fs::is_symlink(fs::symlink_status(staging))) std::abort();
  for (const auto& entry : fs::recursive_directory_iterator(staging)) {
    const auto status = entry.symlink_status();
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) std::abort();
  }
}

}  // namespace

// Every run frees a few buffers of 64 KiB and more; with the default 256 MiB
// quarantine each run faults in fresh pages and runs three times slower. A
// smaller one still catches a use after free within the last few runs.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = make_work_dir();
  const fs::path archive = root / "bundle.zip.tmp";
  const fs::path staging = root / "app.staging";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  // Small limits keep each run quick; the limits themselves are tested elsewhere.
  vornell::ZipExtractOptions options;
  options.max_entries = 512;
  options.max_total_bytes = 1 << 20;
  (void)vornell::extract_zip_safely(archive, staging, options);
  expect_only_archive_and_staging(root, archive, staging);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
