// The tag that every process started in a job carries in its environment
// (VORNELL_JOB=<owner>.<random>), and the ending of tagged processes.
//
// In a process-group job the tag is how a descendant that left its group
// (setsid, a double fork, an orphan handed to init) is still known as the
// job's: it inherits the variable through fork and exec. A process is
// signalled only through a pidfd opened before its environment was read, so a
// number that passed to another process in between is never hit.
//
// Both functions here are async-signal-safe and allocate nothing: the
// watchdog, a fork of a threaded program, calls them too.
#pragma once

#include <cstddef>

namespace vornell::platform {

inline constexpr char kJobTagVariable[] = "VORNELL_JOB";
// Room for a tag's value with its terminating zero; longer ones never match.
inline constexpr std::size_t kJobTagCapacity = 96;

// Which processes a kill takes: those carrying exactly `tag`.
struct JobTagSelection {
  const char* tag = nullptr;
};

// SIGKILLs every process of our user but us whose tag is selected, pass after
// pass until a pass finds none (what a killed one forked shows up in the next
// pass). Returns how many were signalled.
int kill_tagged_processes(const JobTagSelection& selection);

// True when process pid, of our user, carries exactly `tag`.
bool process_carries_tag(int pid, const char* tag);

}  // namespace vornell::platform
