// Where a benchmark runs: the CPUs it may use, and pinning it to some of them.
// Ratios measured in one run hold only while the contenders get the same
// cores; a benchmark prints this with its figures so a reader can tell.
#pragma once

#include <string>

namespace vornell::bench {

// The CPUs this process may run on, e.g. "CPUs 0-3,6 (5 of 8 online), load 1.20".
[[nodiscard]] std::string cpu_setting();

// Restricts this process, the threads it starts from now on and the programs
// it starts, to the CPUs in `list` ("2,3" or "0-3,6"). Returns an empty text,
// or what was wrong.
[[nodiscard]] std::string pin_to_cpus(const std::string& list);

// The help line of the --cpus option, for each benchmark's --help.
inline constexpr const char* kCpusHelp =
    "  --cpus LIST   run on these CPUs only (e.g. 2,3 or 0-3), as `taskset -c LIST` would; the programs the\n"
    "                benchmark starts are pinned with it. Unpinned, ratios hold only while the machine is idle.\n";

// Handles `--cpus LIST` at argv[i] (advancing i past it): pins, or prints the
// problem and exits with 2. Returns false when argv[i] is something else.
bool take_cpus_option(int argc, char** argv, int& i);

}  // namespace vornell::bench
