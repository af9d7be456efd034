#include "process_list.h"

#include <cstdio>
#include <filesystem>

namespace vornell::testing {
namespace {

// With stdio: a stream would throw when the process ends while we read.
std::string read_cmdline(const std::filesystem::path& file) {
  std::string bytes;
  if (FILE* in = std::fopen(file.c_str(), "rb")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
    std::fclose(in);
  }
  return bytes;
}

}  // namespace

std::set<int> processes_mentioning(const std::string& text) {
  namespace fs = std::filesystem;
  std::set<int> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended meanwhile reads as empty.
    if (read_cmdline(it->path() / "cmdline").find(text) != std::string::npos) pids.insert(std::stoi(name));
  }
  return pids;
}

}  // namespace vornell::testing
