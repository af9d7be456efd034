/*
 * Reports and sets which CPUs the process runs on. cpu_setting turns the calling thread's affinity
 * and the load average into one line. take_cpus_option handles a --cpus argument through
 * pin_to_cpus and parse_cpu_list, exiting with 2 on any problem. parse_cpu_list reads the same
 * "a-b,c" format that cpu_list writes.
 */
#include "cpu_setting.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vornell::bench {
namespace {

// "0-3,6" for the CPUs in `set`.
std::string cpu_list(const cpu_set_t& set) {
  std::string text;
  // Each run of consecutive CPUs collapses to a range. For example, {0,1,2,3,6} gives "0-3,6", and
  // a lone 5 stays "5".
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!text.empty()) text += ',';
    text += std::to_string(cpu);
    if (last > cpu) text += '-' + std::to_string(last);
    cpu = last;
  }
  return text;
}

// Parses "a", "a-b" and comma-separated lists of them.
bool parse_cpu_list(const std::string& list, cpu_set_t& set) {
  CPU_ZERO(&set);
  std::size_t at = 0;
  // The <= lets the item after the last comma be parsed. An empty list, or a trailing comma, gives
  // an empty item, which strtol rejects.
  while (at <= list.size()) {
    const std::size_t end = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, end - at);
    char* rest = nullptr;
    const long first = std::strtol(item.c_str(), &rest, 10);
    long last = first;
    if (rest == item.c_str()) return false;
    if (*rest == '-') {
      const char* second = rest + 1;
      last = std::strtol(second, &rest, 10);
      if (rest == second) return false;
    }
    // Rejects trailing text, negative numbers, reversed ranges such as "3-1" and CPUs at or beyond
    // CPU_SETSIZE.
    if (*rest != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
    at = end + 1;
  }
  return CPU_COUNT(&set) > 0;
}

}  // namespace

std::string cpu_setting() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string text;
  // pid 0 asks for the calling thread's affinity.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    text = "CPUs " + cpu_list(set) + " (" + std::to_string(CPU_COUNT(&set)) + " of " +
           std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " online)";
  } else {
    text = std::string("CPUs unknown (") + std::strerror(errno) + ")";
  }
  double load[1];
  // Only the one-minute average is read. It is left out of the text when getloadavg fails.
  if (::getloadavg(load, 1) == 1) {
    char figure[32];
    std::snprintf(figure, sizeof figure, ", load %.2f", load[0]);
    text += figure;
  }
  return text;
}

std::string pin_to_cpus(const std::string& list) {
  cpu_set_t set;
  if (!parse_cpu_list(list, set)) return "not a list of CPUs: \"" + list + "\"";
  if (::sched_setaffinity(0, sizeof set, &set) != 0) {
    return "cannot run on CPUs " + list + ": " + std::strerror(errno);
  }
  return {};
}

bool take_cpus_option(int argc, char** argv, int& i) {
  // Returns false without touching i, so the caller can try its other options.
  if (std::strcmp(argv[i], "--cpus") != 0) return false;
  if (i + 1 >= argc) {
    std::fprintf(stderr, "--cpus needs a list of CPUs (e.g. 2,3)\n");
    std::exit(2);
  }
  const std::string problem = pin_to_cpus(argv[++i]);
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::exit(2);
  }
  return true;
}

}  // namespace vornell::bench
