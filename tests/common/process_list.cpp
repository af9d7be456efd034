#include "process_list.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "wait_until.h"

namespace vornell::testing {
namespace {

// With stdio: a stream would throw when the process ends while we read.
std::string read_proc_file(const std::filesystem::path& file) {
  std::string bytes;
  if (FILE* in = std::fopen(file.c_str(), "rb")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
    std::fclose(in);
  }
  return bytes;
}

// The state letter after the name in /proc/<pid>/stat; the name may hold
// spaces and parentheses, so it is found from the last ')'.
char process_state(const std::filesystem::path& process) {
  const std::string stat = read_proc_file(process / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 'X';
}

// Live processes (zombies left out) whose /proc folder passes the test.
template <typename Test>
std::set<int> live_processes_where(const Test& passes) {
  namespace fs = std::filesystem;
  std::set<int> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended meanwhile reads as empty.
    if (!passes(it->path())) continue;
    const char state = process_state(it->path());
    if (state == 'Z' || state == 'X') continue;
    pids.insert(std::stoi(name));
  }
  return pids;
}

bool is_watchdog(const std::filesystem::path& process) {
  return read_proc_file(process / "comm") == "vornell-job\n";
}

std::set<int> processes_where(const std::string& text, bool watchdogs_only) {
  return live_processes_where([&](const std::filesystem::path& process) {
    return read_proc_file(process / "cmdline").find(text) != std::string::npos &&
           (!watchdogs_only || is_watchdog(process));
  });
}

// The parent's id in /proc/<pid>/stat: the second field after the name.
int parent_id(const std::filesystem::path& process) {
  const std::string stat = read_proc_file(process / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  return std::atoi(stat.c_str() + close + 4);
}

}  // namespace

std::set<int> job_watchdogs_of(int parent) {
  return live_processes_where(
      [&](const std::filesystem::path& process) { return is_watchdog(process) && parent_id(process) == parent; });
}

std::set<int> processes_mentioning(const std::string& text) { return processes_where(text, false); }

void end_processes_mentioning(const std::string& text, std::chrono::milliseconds bound) {
  wait_until([&] { return processes_where(text, true).empty(); }, bound);
  for (int pid : processes_mentioning(text)) ::kill(pid, SIGKILL);
}

}  // namespace vornell::testing
